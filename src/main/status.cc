// Each line is written as soon as its value is known.
#include "main/status.h"

#include <string>

#include "config/config.h"
#include "console/console.h"
#include "nvidia/power.h"
#include "optimus/optimus.h"
#include "services/services.h"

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

}  // namespace

void print_status(std::string_view invocation_name) {
  // Read first, so that a missing setting is announced before the report.
  const std::string default_service = read_default_service(invocation_name);
  print_line("Optimus", to_text(ServiceState{"optimus-manager"}));
  print_line("Bumblebee", to_text(ServiceState{"bumblebeed"}));
  print_line("NVIDIA GPU", to_text(read_gpu_power()));
  print_line("Default service", default_service);
  print_line("Optimus mode", to_text(query_optimus_mode()));
  print_line("Optimus startup", to_text(query_startup_mode()));
}
