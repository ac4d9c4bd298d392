// The doctor's checks: each a pure function from the facts read to its
// findings, so that a table can try each one without a laptop.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/facts.h"

// What a finding means for the exit status: the GPU kept awake, a system
// sleep that will fail or misbehave, or something said without failing.
enum class Effect { Awake, Sleep, Note };

struct Finding {
  int cost = 0;  // higher first in the report
  Effect effect = Effect::Note;
  std::string what;   // what is wrong
  std::string costs;  // what it costs
  std::string fix;    // a command, or the file and line to change
};

// The driver's Runtime D3 status, and the driver not loaded. Where the
// status is Disabled, every modprobe.d line and the kernel command line
// setting NVreg_DynamicPowerManagement to 0 are named.
std::vector<Finding> check_d3_status(const DoctorFacts& facts);

// A function of the GPU whose power/control is "on", with the udev rule
// lines that set it.
std::optional<Finding> check_power_control(const DoctorFacts& facts);

// A display connected to one of the NVIDIA GPU's connectors.
std::optional<Finding> check_display(const DoctorFacts& facts);

// The offload variables set for every program: each file and line, and
// this process's own environment.
std::optional<Finding> check_offload_variables(const DoctorFacts& facts);

// nvidia-persistenced with --uvm-persistence-mode.
std::optional<Finding> check_persistenced(const DoctorFacts& facts);

// optimus-manager in nvidia mode, or in hybrid with
// dynamic_power_management=no.
std::optional<Finding> check_optimus_manager(const DoctorFacts& facts);

// bbswitch ON with nothing on the GPU, PMMethod=none, KeepUnusedXServer=true.
std::vector<Finding> check_bumblebee(const DoctorFacts& facts);

// Ready for a system sleep: preservation without the units and the
// notifiers, both at once, Wayland without preservation, the saved memory on
// a tmpfs, s2idle without S0ix.
std::vector<Finding> check_sleep(const DoctorFacts& facts);

// The files that could not be read, each with its reason.
std::vector<Finding> check_unreadable(const DoctorFacts& facts);

// Every finding, most costly first.
std::vector<Finding> all_findings(const DoctorFacts& facts);

// The offload variables: the three names, and whether NAME=VALUE sends a
// program to the NVIDIA GPU.
inline constexpr std::array<std::string_view, 3> kOffloadVariables = {
    "__NV_PRIME_RENDER_OFFLOAD", "__GLX_VENDOR_LIBRARY_NAME", "__VK_LAYER_NV_optimus"};
bool is_offload_assignment(std::string_view assignment);

// The word in brackets of /sys/power/mem_sleep ("s2idle [deep]" gives
// "deep"); nothing without one.
std::optional<std::string> mem_sleep_in_use(std::string_view mem_sleep);

// "512 MiB", "1.5 GiB"
std::string size_text(unsigned long long bytes);
