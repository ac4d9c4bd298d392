// Which way this machine's NVIDIA GPU is powered: through bbswitch where its
// file exists, else through the kernel's runtime power management.
#pragma once

#include <optional>

#include "nvidia/power.h"
#include "nvidia/runtime_power.h"

struct GpuPower {
  bool bbswitch = false;         // /proc/acpi/bbswitch exists
  std::optional<NvidiaGpu> gpu;  // the NVIDIA GPU, looked for only without bbswitch
  bool runtime() const { return !bbswitch && gpu.has_value(); }
};

GpuPower find_gpu_power();

// The state as `status` shows it: bbswitch's, else runtime_status's, else
// Unknown.
PowerState read_power(const GpuPower& power);
