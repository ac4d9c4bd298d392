// Power of the discrete NVIDIA GPU through the kernel's runtime power
// management, for machines without bbswitch. Every read is a direct read of a
// file that does not wake the GPU: never its `config`, never the driver's
// `information` file, never a program such as nvidia-smi or lspci.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "nvidia/power.h"

inline constexpr std::string_view kPciDevicesDir = "/sys/bus/pci/devices";
inline constexpr std::string_view kNvidiaGpusDir = "/proc/driver/nvidia/gpus";
inline constexpr std::string_view kProcDir = "/proc";

// The NVIDIA GPU's PCI function, as found in the PCI devices directory.
struct NvidiaGpu {
  std::string address;                 // "0000:01:00.0"
  std::string directory;               // PCI_DEVICES_DIR/ADDRESS
  std::string driver;                  // the bound driver's name; empty when none
  std::vector<std::string> drm_nodes;  // its entries of drm/: "card1", "renderD128"
};

// Whether the bound driver is NVIDIA's own (render offload needs it).
bool nvidia_driver_bound(const NvidiaGpu& gpu);

// Whether the `vendor` and `class` values (first line, as sysfs has them)
// name an NVIDIA display controller: vendor 0x10de, class 0x0300.. (VGA) or
// 0x0302.. (3D); not its audio function (0x0403..).
bool is_nvidia_gpu(std::string_view vendor, std::string_view pci_class);

// Whether the name has the form of a PCI address, DDDD:BB:DD.F in hex.
bool is_pci_address(std::string_view name);

// The first NVIDIA GPU among the directory's entries in address order
// (symbolic links, as in sysfs, or directories), or nothing.
std::optional<NvidiaGpu> find_nvidia_gpu(std::string_view pci_devices = kPciDevicesDir);

// The GPU's power as the kernel and the driver report it; each value is the
// file's first line, or nothing when it cannot be read.
struct RuntimePower {
  std::optional<std::string> runtime_status;  // power/runtime_status
  std::optional<std::string> control;         // power/control
  std::optional<std::string> d3_status;       // "Runtime D3 status:" of the driver's power file
  std::optional<std::string> video_memory;    // "Video Memory:" of the same file
};

RuntimePower read_runtime_power(const NvidiaGpu& gpu,
                                std::string_view nvidia_gpus = kNvidiaGpusDir);

// The value after "KEY:" on the first line whose key, trimmed, is KEY, as in
// the driver's /proc/driver/nvidia/gpus/ADDRESS/power; trimmed.
std::optional<std::string> driver_power_field(std::string_view power_file, std::string_view key);

// On for "active" and "resuming", Off for "suspended" and "suspending",
// Unknown for anything else ("error", "unsupported", unreadable).
PowerState runtime_power_state(std::string_view runtime_status);

// The state from the GPU's power/runtime_status alone.
PowerState read_runtime_power_state(const NvidiaGpu& gpu);

// How long `off` waits for the GPU to suspend: its autosuspend delay (the
// text of power/autosuspend_delay_ms; negative or unreadable counts as 0,
// more than ten minutes as ten minutes) plus 3 s.
std::chrono::milliseconds suspend_wait(std::optional<std::string_view> autosuspend_delay);

// A process that holds one of the GPU's device files open.
struct GpuHolder {
  pid_t pid = 0;
  std::string name;  // from /proc/PID/comm
};

// The bash line, run as root, that prints "PROC/PID/fd" once for each open
// descriptor of /dev/nvidia* or of the GPU's own /dev/dri nodes.
std::string holder_search_line(const NvidiaGpu& gpu, std::string_view proc = kProcDir);

// The PIDs in the search's output, in order, lines of other forms skipped.
std::vector<pid_t> parse_holder_pids(std::string_view search_output,
                                     std::string_view proc = kProcDir);

// The processes with their names from PROC/PID/comm; one that has ended
// since (no comm to read) is left out, as it holds nothing any more.
std::vector<GpuHolder> name_holders(const std::vector<pid_t>& pids,
                                    std::string_view proc = kProcDir);

// "NAME (PID), NAME (PID)", sorted by PID, each PID once.
std::string describe_holders(std::vector<GpuHolder> holders);

// The information message that explains, from the driver's "Runtime D3
// status:", why an idle GPU stays on; nothing when the status does not.
std::optional<std::string> d3_status_hint(std::string_view d3_status);

// `nvidia on|off` without bbswitch. Says what it does, writes "on" or "auto"
// to the GPU's power/control as root, then reads runtime_status until the
// GPU is active (about a second) or suspended (the autosuspend delay plus
// 3 s). False after an error that says why: the write failed or sudo
// refused it, the GPU stayed off, or it stayed on (naming the processes that
// hold it, else with what the driver's Runtime D3 status tells).
bool set_runtime_power(const NvidiaGpu& gpu, PowerState wanted,
                       std::string_view nvidia_gpus = kNvidiaGpusDir);
