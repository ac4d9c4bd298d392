// What `kelpo doctor` reads of the machine, as plain values: the readers
// (read_facts.cc) fill it, the checks (checks.cc) judge it, so that every
// check can be tried on facts made up in a table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nvidia/gpu_displays.h"

// A file as read: its text, or why it could not be read. A file that does
// not exist is usually left out altogether rather than kept with a reason.
struct FileText {
  std::string path;
  std::optional<std::string> text;
  std::string reason;  // "Permission denied (os error 13)" when text is nothing
};

// One process's name and arguments, from /proc/PID/comm and cmdline.
struct ProcessFacts {
  int pid = 0;
  std::string name;
  std::vector<std::string> argv;
};

// One PCI function of the GPU's chip as far as the doctor needs it.
struct FunctionFacts {
  std::string address;
  std::string kind;  // "VGA controller", "audio function", ...
  std::optional<std::string> control;
};

struct DoctorFacts {
  // The GPU: found in sysfs, or at least behind bbswitch.
  bool gpu_found = false;
  std::string address;                  // "0000:02:00.0"
  std::string device_id;                // "10de:2191"
  std::string driver;                   // bound driver, empty when none
  std::optional<std::string> bbswitch;  // the bbswitch file's state word ("ON", "OFF")
  // /proc/driver/nvidia/version's first line; nothing without the module.
  std::optional<std::string> driver_version_line;
  // "Runtime D3 status:" of the driver's power file; nothing when unreadable.
  std::optional<std::string> d3_status;
  // /proc/driver/nvidia/params's text; nothing without the module.
  std::optional<std::string> params;
  std::vector<FunctionFacts> functions;
  std::vector<DrmConnector> connectors;  // of the NVIDIA GPU's DRM card

  // Where module options come from: the modprobe.d files that modprobe
  // reads, in its order (same-named files in later directories left out),
  // and the kernel command line.
  std::vector<FileText> modprobe_files;
  std::optional<std::string> kernel_command_line;
  // udev rules files, in udev's order, likewise.
  std::vector<FileText> udev_rules;

  // Files that may set the offload variables for every program, and the
  // variables of this process's own environment ("NAME=VALUE").
  std::vector<FileText> environment_files;
  std::vector<std::string> own_environment;

  std::vector<ProcessFacts> persistenced;  // nvidia-persistenced processes

  // optimus-manager: installed, its present mode ("hybrid", ...) and its
  // configuration (the /etc file over the packaged one).
  bool optimus_installed = false;
  std::optional<std::string> optimus_mode;
  std::vector<FileText> optimus_config;  // packaged first, then /etc's

  // Bumblebee: its configuration, and whether a process this user can see
  // holds the NVIDIA device files.
  std::optional<FileText> bumblebee_config;
  bool gpu_held = false;
  bool holders_unreadable = false;  // some processes' files could not be looked at

  // A system sleep: the nvidia-suspend, -resume and -hibernate units'
  // enablement (nothing: not installed or no answer), the temporary
  // directory's filesystem, /sys/power/mem_sleep.
  std::optional<bool> suspend_unit_enabled;
  std::optional<bool> resume_unit_enabled;
  std::optional<bool> hibernate_unit_enabled;
  bool temporary_dir_is_tmpfs = false;
  std::optional<unsigned long long> temporary_dir_free;  // bytes
  std::optional<std::string> mem_sleep;
  bool wayland_session = false;
};
