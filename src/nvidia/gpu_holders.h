// Who keeps the NVIDIA GPU powered: processes holding its device files
// (/dev/nvidia*, its DRM nodes, its audio function's sound card), USB
// devices on its USB controller, and functions left active with neither.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "nvidia/gpu_functions.h"
#include "nvidia/nvidia_gpu.h"

// The device files through which a process keeps the GPU's chip awake.
struct GpuNodes {
  std::vector<std::string> drm_nodes;    // of the GPU's own function: "card1", "renderD129"
  std::vector<std::string> sound_cards;  // of its audio functions: "1" for sound/card1
};

// The GPU's DRM nodes, and the card numbers under each audio function's
// sound/ directory (entries named cardN).
GpuNodes gpu_nodes(const NvidiaGpu& gpu, const std::vector<GpuFunction>& functions);

// Whether the path (a descriptor link's text) is one of those files:
// /dev/nvidia*, /dev/dri/NODE, /dev/snd/controlCN, /dev/snd/pcmCND*,
// /dev/snd/hwCND*.
bool is_gpu_node(std::string_view path, const GpuNodes& nodes);

// Whether the path is a sound card node (held through the audio function).
bool is_sound_node(std::string_view path);

// A process holding one of the GPU's device files open.
struct GpuHolder {
  pid_t pid = 0;
  std::string name;  // from /proc/PID/comm, as the process set it
  std::string node;  // the file it holds, e.g. "/dev/snd/pcmC1D3p"
};

// The bash line, run as root, that prints "PROC/PID/fd FILE" once for each
// open descriptor of one of the nodes.
std::string holder_search_line(const GpuNodes& nodes, std::string_view proc = kProcDir);

// A descriptor found by the search: the process and the file.
struct HeldNode {
  pid_t pid = 0;
  std::string node;

  bool operator==(const HeldNode&) const = default;
};

// The search's lines in order; lines of other forms skipped.
std::vector<HeldNode> parse_holder_lines(std::string_view search_output,
                                         std::string_view proc = kProcDir);

// The processes with their names from PROC/PID/comm; one that has ended
// since (no comm to read) is left out, as it holds nothing any more, and so
// is this process, which can only have inherited what it holds.
std::vector<GpuHolder> name_holders(const std::vector<HeldNode>& held,
                                    std::string_view proc = kProcDir);

// Walks PROC itself (readlink of PROC/PID/fd/*): the holders whose
// descriptors this process may read, its user's own processes, or all as
// root. Unreadable processes are passed over.
std::vector<GpuHolder> scan_holders(const GpuNodes& nodes, std::string_view proc = kProcDir);

// What a walk of PROC found: the holders, whether the descriptors of some
// process could not be read (another user's, for a user), so that a holder
// may have been missed, and the file-access monitors among the processes.
struct HolderWalk {
  std::vector<GpuHolder> holders;
  bool unreadable = false;
  std::vector<pid_t> unreadable_pids;  // whose descriptors are closed to this user
  // Processes with a fanotify descriptor: the kernel hands such a monitor
  // (an on-access scanner) a descriptor of each file that others open, for
  // a moment, so that it shows as a holder of what it never opened.
  std::vector<pid_t> monitors;
};

HolderWalk walk_holders(const GpuNodes& nodes, std::string_view proc = kProcDir);

// The PIDs in PROC, in its order: one read of the directory, no process
// looked into.
std::vector<pid_t> process_ids(std::string_view proc = kProcDir);

// The walk of the given processes alone: one gone since is passed over.
HolderWalk walk_holders_of(const GpuNodes& nodes, const std::vector<pid_t>& pids,
                           std::string_view proc = kProcDir);

// Whether the process has the file (a descriptor link's text) open now.
bool holds_node(pid_t pid, std::string_view node, std::string_view proc = kProcDir);

// The product names of the USB devices attached to a USB controller
// function: FUNCTION/usbM/DEVICE/product for each root hub usbM and each
// device directly below it that has one.
std::vector<std::string> usb_devices(const GpuFunction& function);

// Everything found that keeps the chip up.
struct GpuUsers {
  std::vector<GpuHolder> processes;
  std::vector<std::string> usb_devices;  // product names
  std::vector<std::string> functions;    // "the audio function at 0000:02:00.1"
  bool empty() const { return processes.empty() && usb_devices.empty() && functions.empty(); }
};

// The processes and the USB devices on the GPU's USB controllers.
GpuUsers find_users(const std::vector<GpuFunction>& functions, std::vector<GpuHolder> processes);

// What this process sees keeping the chip up without root: the holders
// scan_holders finds and the USB devices.
GpuUsers visible_users(const NvidiaGpu& gpu, const std::vector<GpuFunction>& functions,
                       std::string_view proc = kProcDir);

// Adds each function beside the GPU's own that is active while nothing
// found holds it: an audio function with no sound holder, a USB controller
// with no device, any other kind.
void add_functions_up_alone(const std::vector<GpuFunction>& functions, GpuUsers& users);

// "NAME (PID), ..." sorted by PID, each PID once, then "USB device PRODUCT"
// for each device, then the functions; names and products through
// visible_text.
std::string describe_users(const GpuUsers& users);
