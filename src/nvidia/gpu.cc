// Where bbswitch is loaded it stays the one judge of the GPU's power.
#include "nvidia/gpu.h"

#include "nvidia/gpu_functions.h"
#include "nvidia/gpu_holders.h"
#include "nvidia/kernel_files.h"

// With bbswitch present the search for a GPU is skipped and gpu stays empty, so runtime() is false
// and the callers below turn to read_gpu_power.
GpuPower find_gpu_power() {
  GpuPower power;
  power.bbswitch = kernel_file_exists("/proc/acpi/bbswitch");
  if (!power.bbswitch) power.gpu = find_nvidia_gpu();
  return power;
}

PowerState read_power(const GpuPower& power) {
  // runtime() is true only when gpu holds a value, which is what allows the dereference.
  if (power.runtime()) return chip_power_state(read_gpu_functions(*power.gpu));
  return read_gpu_power();
}

std::string runtime_power_text(const NvidiaGpu& gpu, std::string_view proc) {
  return chip_power_text(gpu, read_gpu_functions(gpu), proc);
}

std::string chip_power_text(const NvidiaGpu& gpu, const std::vector<GpuFunction>& functions,
                            std::string_view proc) {
  const PowerState state = chip_power_state(functions);
  std::string text(to_text(state));
  // Off and unknown return here, before visible_users walks the processes.
  if (state != PowerState::On) return text;
  const GpuUsers users = visible_users(gpu, functions, proc);
  if (!users.empty()) text += " (used by " + describe_users(users) + ")";
  return text;
}

// Unlike read_power, the runtime branch also names the users while the chip is on.
std::string power_status_text(const GpuPower& power) {
  if (power.runtime()) return runtime_power_text(*power.gpu);
  return std::string(to_text(read_gpu_power()));
}
