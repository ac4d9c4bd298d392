// The doctor's report in words: the line naming the GPU and its driver,
// each finding's three lines, and the one line where all is well.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/checks.h"
#include "doctor/facts.h"

// The version and the kind of modules in /proc/driver/nvidia/version's
// first line: "570.133.07" and whether it says "Open Kernel Module".
struct DriverBuild {
  std::string version;
  bool open = false;
  bool operator==(const DriverBuild&) const = default;
};
std::optional<DriverBuild> parse_driver_build(std::string_view version_line);

// "NVIDIA GPU 0000:02:00.0 (10de:2191), driver 570.133.07, open kernel modules"
std::string gpu_line(const DoctorFacts& facts);

// The finding as printed: a warning (a note: an information line) saying
// what is wrong, then "    Costs: ..." and "    Fix:   ...".
std::string finding_text(const Finding& finding);

inline constexpr std::string_view kAllWell =
    "Nothing keeps the NVIDIA GPU awake, and a system sleep is ready";

// The whole report; the exit status: 1 when a finding keeps the GPU awake
// or a system sleep from working, else 0.
struct Report {
  std::string text;
  int exit_status = 0;
};
Report doctor_report(const DoctorFacts& facts);
