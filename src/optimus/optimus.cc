// optimus-manager runs as the user: its client talks to its own daemon.
#include "optimus/optimus.h"

#include <string>

#include "console/console.h"
#include "services/services.h"
#include "shell/shell.h"

std::string_view to_text(GpuMode mode) { return mode == GpuMode::Nvidia ? "nvidia" : "intel"; }

GpuMode parse_gpu_mode(std::string_view text) {
  return text.find("nvidia") != std::string_view::npos ? GpuMode::Nvidia : GpuMode::Intel;
}

GpuMode query_optimus_mode() {
  return parse_gpu_mode(run_shell("bash", "optimus-manager --print-mode").stdout);
}

GpuMode query_startup_mode() {
  return parse_gpu_mode(run_shell("bash", "optimus-manager --print-startup").stdout);
}

void switch_optimus_mode(GpuMode mode) {
  std::string message = "Switching to ";
  message += to_text(mode);
  print_info(message);
  stop_unit("bumblebeed");
  start_unit("optimus-manager");
  std::string line = "optimus-manager --switch ";
  line += to_text(mode);
  line += " --no-confirm";
  run_shell("bash", line);
}

void set_startup_mode(GpuMode mode) {
  std::string message = "Setting default startup to ";
  message += to_text(mode);
  print_info(message);
  // The client needs its daemon; start it for the change and put it back.
  const bool was_active = is_unit_active("optimus-manager");
  start_unit("optimus-manager");
  std::string line = "optimus-manager --set-startup ";
  line += to_text(mode);
  run_shell("bash", line);
  if (!was_active) stop_unit("optimus-manager");
}
