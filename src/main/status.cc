// Each line is written as soon as its value is known.
#include "main/status.h"

#include <string>

#include "config/config.h"
#include "console/console.h"
#include "nvidia/gpu.h"
#include "nvidia/power_state.h"
#include "optimus/optimus.h"
#include "services/services.h"
#include "services/unit_files.h"
#include "text/visible.h"

namespace {

void print_line(std::string_view label, std::string_view value) {
  std::string padded(label);
  padded.resize(16, ' ');
  padded += " :";
  std::string line = paint(padded, {Colour::White, true});
  line += ' ';
  line += value;
  line += '\n';
  write_stdout(line);
}

// Line 4 says so when the stored service's unit is not there to start.
std::string default_service_text(const DefaultService& stored, const UnitStatus& optimus,
                                 const UnitStatus& bumblebee) {
  const bool missing =
      (stored.value == "optimus" && optimus.answer == UnitStatus::Answer::NotInstalled) ||
      (stored.value == "bumblebee" && bumblebee.answer == UnitStatus::Answer::NotInstalled);
  // The file is root's, but anything may have been written into it by hand.
  const std::string shown = visible_text(stored.value);
  return missing ? shown + " (not installed)" : shown;
}

}  // namespace

std::string present_mode_text(const ModeReading& reading) {
  if (!reading.mode) return "unknown";
  std::string text = *reading.mode;
  if (reading.pending && *reading.pending != *reading.mode)
    text += " (" + *reading.pending + " at next login)";
  return text;
}

bool print_status(std::string_view invocation_name) {
  // Read first, so that a missing setting is announced before the report.
  const DefaultService default_service =
      read_default_service(invocation_name, any_gpu_service_installed());
  const UnitStatus optimus = query_unit("optimus-manager");
  print_line("Optimus", to_text(ServiceState{"optimus-manager"}, optimus));
  const UnitStatus bumblebee = query_unit("bumblebeed");
  print_line("Bumblebee", to_text(ServiceState{"bumblebeed"}, bumblebee));
  print_line("NVIDIA GPU", power_status_text(find_gpu_power()));
  print_line("Default service", default_service_text(default_service, optimus, bumblebee));
  print_line("Optimus mode", present_mode_text(query_optimus_mode()));
  print_line("Optimus startup", query_startup_mode().mode.value_or("unknown"));
  return !default_service.creation_failed;
}
