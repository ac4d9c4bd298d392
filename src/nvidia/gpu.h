// Which way this machine's NVIDIA GPU is powered: through bbswitch where its
// file exists, else through the kernel's runtime power management.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nvidia/gpu_functions.h"
#include "nvidia/nvidia_gpu.h"
#include "nvidia/power_state.h"

struct GpuPower {
  bool bbswitch = false;         // /proc/acpi/bbswitch exists
  std::optional<NvidiaGpu> gpu;  // the NVIDIA GPU, looked for only without bbswitch
  bool runtime() const { return !bbswitch && gpu.has_value(); }
};

GpuPower find_gpu_power();

// The state as `status` shows it: bbswitch's, else the chip's as its PCI
// functions tell, else Unknown.
PowerState read_power(const GpuPower& power);

// The chip's state as a word ("on", "off", "unknown") and, while it is on,
// what this user can see keeping it up: "on (used by Xorg (913), USB device
// X)". PROC is walked only while the chip is on.
std::string runtime_power_text(const NvidiaGpu& gpu, std::string_view proc = kProcDir);

// The same from the functions as already read.
std::string chip_power_text(const NvidiaGpu& gpu, const std::vector<GpuFunction>& functions,
                            std::string_view proc = kProcDir);

// `status`'s NVIDIA GPU value: read_power's word with bbswitch or without a
// GPU, runtime_power_text's on the runtime back end.
std::string power_status_text(const GpuPower& power);
