// Where bbswitch is loaded it stays the one judge of the GPU's power.
#include "nvidia/gpu.h"

#include "nvidia/kernel_files.h"

GpuPower find_gpu_power() {
  GpuPower power;
  power.bbswitch = kernel_file_exists("/proc/acpi/bbswitch");
  if (!power.bbswitch) power.gpu = find_nvidia_gpu();
  return power;
}

PowerState read_power(const GpuPower& power) {
  if (power.runtime()) return read_runtime_power_state(*power.gpu);
  return read_gpu_power();
}
