// The three checks: display manager, own unit, optimus already on nvidia.
#include "inspector/inspector.h"

#include "console/console.h"
#include "optimus/optimus.h"
#include "services/services.h"
#include "services/unit_files.h"
#include "shell/shell.h"
#include "text/split.h"
#include "text/white_space.h"

namespace {

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

int count_wayland_lines(std::string_view custom_conf) {
  int count = 0;
  for (const std::string_view piece : split(custom_conf, '\n')) {
    const std::string_view line = trim_white_space(piece);
    if (contains(line, "WaylandEnable") && (contains(line, "#") || contains(line, "true"))) ++count;
  }
  return count;
}

bool check_display_manager() {
  const ShellOutput package = run_shell("bash", "pacman -Qq gdm");
  if (package.exit_status != 0) return false;
  if (!is_unit_enabled("gdm")) return false;
  bool problem = false;
  if (trim_white_space(package.stdout) != "gdm-prime") {
    print_error(
        "Looks like you're using gdm, optimus-manager currently depends on gdm-prime (tweaked "
        "version of gdm available on the AUR).");
    problem = true;
  }
  const int wayland_lines =
      count_wayland_lines(run_shell("bash", "cat /etc/gdm/custom.conf").stdout);
  for (int i = 0; i < wayland_lines; ++i) {
    print_error(
        "gdm is currently using Wayland, disable it in /etc/gdm/custom.conf "
        "(WaylandEnable=false)");
    problem = true;
  }
  return problem;
}

bool check_own_unit() {
  if (is_unit_enabled("kelpo")) return false;
  // Without either service the unit would have nothing to enable.
  if (!any_gpu_service_installed()) return false;
  print_warning("Potential risk, kelpo service is not enabled!");
  return true;
}

bool check_already_nvidia() {
  if (!is_unit_active("optimus-manager")) return false;
  // Only a mode the client states counts; an answer that does not tell is no
  // reason to refuse.
  if (query_optimus_mode().mode != "nvidia") return false;
  print_error("Already using nvidia with optimus!");
  return true;
}
