// Power of the discrete NVIDIA GPU through the kernel's runtime power
// management, for machines without bbswitch. Every read is a direct read of a
// file that does not wake the GPU: never its `config`, never the driver's
// `information` file, never a program such as nvidia-smi or lspci.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/udev_rule.h"
#include "nvidia/power.h"
#include "shell/privileged.h"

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

// How long `off` waits for the GPU to suspend: its autosuspend delay (the
// text of power/autosuspend_delay_ms; negative or unreadable counts as 0,
// more than ten minutes as ten minutes) plus 3 s.
std::chrono::milliseconds suspend_wait(std::optional<std::string_view> autosuspend_delay);

// The information message that explains, from the driver's "Runtime D3
// status:", why an idle GPU stays on; nothing when the status does not.
std::optional<std::string> d3_status_hint(std::string_view d3_status);

// The information message for a negative autosuspend delay (the text of
// DIRECTORY/power/autosuspend_delay_ms), the kernel's way of keeping a
// device awake for good; nothing for any other delay.
std::optional<std::string> negative_delay_hint(std::string_view directory,
                                               std::string_view autosuspend_delay);

// Where `nvidia on|off` reads and writes, and how it runs its line as root:
// this machine's by default; a scratch tree and a plain shell in tests.
struct PowerPlaces {
  std::string nvidia_gpus = std::string(kNvidiaGpusDir);
  std::string proc = std::string(kProcDir);
  std::string rule_file = std::string(kNvidiaRuleFile);
  PrivilegedOutput (*run_as_root)(std::string_view line) = run_privileged;
};

// `nvidia on|off` without bbswitch. Says what it does; unless every
// power/control to write, the chip's power and the stored rule already are
// as wanted, runs one line as root that writes "auto" to power/control of
// every function of the chip (for off) or "on" to the GPU's own (for on),
// and stores the choice as the udev rule. Then reads back: the GPU's own
// function active within about a second, or the chip powered off within the
// largest autosuspend delay plus 3 s. False after an error that says why:
// a write failed or sudo refused it, the GPU stayed off, or it stayed on
// (naming what holds it, else with what the driver's Runtime D3 status or
// the delay tells). A rule that could not be stored is an error too, after
// which the read-back still runs.
bool set_runtime_power(const NvidiaGpu& gpu, PowerState wanted, const PowerPlaces& places = {});
