// The NVIDIA GPU's identity and its kernel files: where it sits among the
// PCI devices, which driver is bound, what the driver's power file and the
// kernel's runtime_status say. Every read leaves the GPU asleep: never its
// `config`, never the driver's `information` file, never a program such as
// nvidia-smi or lspci.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nvidia/power_state.h"

inline constexpr std::string_view kPciDevicesDir = "/sys/bus/pci/devices";
inline constexpr std::string_view kNvidiaGpusDir = "/proc/driver/nvidia/gpus";
inline constexpr std::string_view kProcDir = "/proc";

// The NVIDIA GPU's PCI function, as found in the PCI devices directory.
struct NvidiaGpu {
  std::string address;                 // "0000:01:00.0"
  std::string directory;               // PCI_DEVICES_DIR/ADDRESS
  std::string driver;                  // the bound driver's name; empty when none
  std::vector<std::string> drm_nodes;  // its entries of drm/: "card1", "renderD128"
  std::vector<std::string> siblings;   // addresses of the chip's other functions
};

// The PCI devices directory the GPU was found in, where its siblings are.
std::string pci_devices_dir(const NvidiaGpu& gpu);

// Whether the bound driver is NVIDIA's own (render offload needs it).
bool nvidia_driver_bound(const NvidiaGpu& gpu);

// Whether the `vendor` and `class` values (first line, as sysfs has them)
// name an NVIDIA display controller: vendor 0x10de, class 0x0300.. (VGA) or
// 0x0302.. (3D); not its audio function (0x0403..).
bool is_nvidia_gpu(std::string_view vendor, std::string_view pci_class);

// Whether the name has the form of a PCI address, DDDD:BB:DD.F in hex.
bool is_pci_address(std::string_view name);

// The first NVIDIA GPU among the directory's entries in address order
// (symbolic links, as in sysfs, or directories), or nothing. Its siblings
// are the entries with its domain, bus and device number, in address order.
std::optional<NvidiaGpu> find_nvidia_gpu(std::string_view pci_devices = kPciDevicesDir);

// What the driver's power file says of the GPU; each value nothing when the
// file (no nvidia module) or the field is missing.
struct DriverPower {
  std::optional<std::string> d3_status;     // "Runtime D3 status:"
  std::optional<std::string> video_memory;  // "Video Memory:"
};

DriverPower read_driver_power(const NvidiaGpu& gpu, std::string_view nvidia_gpus = kNvidiaGpusDir);

// The value after "KEY:" on the first line whose key, trimmed, is KEY, as in
// the driver's /proc/driver/nvidia/gpus/ADDRESS/power; trimmed.
std::optional<std::string> driver_power_field(std::string_view power_file, std::string_view key);

// On for "active" and "resuming", Off for "suspended" and "suspending",
// Unknown for anything else ("error", "unsupported", unreadable).
PowerState runtime_power_state(std::string_view runtime_status);
