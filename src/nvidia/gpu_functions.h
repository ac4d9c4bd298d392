// The NVIDIA GPU's PCI functions (its display controller and the audio, USB
// and USB-C controllers beside it on the same chip), each one's power files,
// and the chip's power read from all of them. Every file read leaves the GPU
// asleep: never `config`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nvidia/nvidia_gpu.h"
#include "nvidia/power_state.h"

enum class FunctionKind { Vga, ThreeD, Audio, Usb, UsbC, Other };

// From the class as sysfs has it: 0x0300.. VGA, 0x0302.. 3D, 0x0403..
// audio, 0x0c0330 USB xHCI, 0x0c8000 USB Type-C UCSI, else Other.
FunctionKind function_kind(std::string_view pci_class);

// "VGA controller", "3D controller", "audio function", "USB controller",
// "USB-C controller", "PCI function".
std::string_view kind_name(FunctionKind kind);

struct GpuFunction {
  std::string address;    // "0000:02:00.1"
  std::string directory;  // PCI_DEVICES_DIR/ADDRESS
  std::string pci_class;  // first line of `class`; empty when unreadable
  FunctionKind kind = FunctionKind::Other;
  // First lines of power/runtime_status, power/control and power_state
  // (kernels before 5.19 have no power_state); nothing when unreadable.
  std::optional<std::string> runtime_status;
  std::optional<std::string> control;
  std::optional<std::string> power_state;
};

// The functions of the GPU's chip: the PCI devices beside the GPU's own
// directory with its domain, bus and device number, whatever their function
// number. The GPU's own function comes first, the others follow in address
// order.
std::vector<GpuFunction> read_gpu_functions(const NvidiaGpu& gpu);

// "the audio function at 0000:02:00.1"
std::string function_phrase(const GpuFunction& function);

// The chip's power. Off only when the GPU's own function (the first) is
// suspended and its power_state reads D3cold, or, without a power_state to
// tell, when every function is suspended or suspending: a function
// suspended in D3hot is asleep on a chip that still has power. "suspending"
// and "resuming" of the GPU's own function count as off and on; "error",
// "unsupported" or nothing readable is Unknown.
PowerState chip_power_state(const std::vector<GpuFunction>& functions);

// Whether the function's runtime_status can be read and is neither
// suspended nor suspending: active, resuming, or stuck in error.
bool keeps_chip_up(const GpuFunction& function);

// The first function that keeps the chip powered; nothing when none does.
const GpuFunction* function_keeping_up(const std::vector<GpuFunction>& functions);
