// Service control through /usr/bin/systemctl.
#include "services/services.h"

#include "console/console.h"
#include "shell/privileged.h"
#include "shell/shell.h"

namespace {

// Unit names are fixed words of the tool, so they go into the line as they are.
std::string systemctl_line(std::string_view verb, std::string_view unit) {
  std::string line = "/usr/bin/systemctl ";
  line += verb;
  line += ' ';
  line += unit;
  return line;
}

std::string unit_status(std::string_view unit) {
  return run_shell("bash", systemctl_line("status", unit)).stdout;
}

bool act(std::string_view verb, std::string_view unit) {
  return run_privileged(systemctl_line(verb, unit)).exit_status == 0;
}

}  // namespace

bool status_says_active(std::string_view status_text) {
  return status_text.find("inactive") == std::string_view::npos;
}

bool status_says_enabled(std::string_view status_text) {
  return status_text.find("enabled;") != std::string_view::npos;
}

bool is_unit_active(std::string_view unit) { return status_says_active(unit_status(unit)); }

bool is_unit_enabled(std::string_view unit) { return status_says_enabled(unit_status(unit)); }

bool enable_unit(std::string_view unit) { return act("enable", unit); }
bool disable_unit(std::string_view unit) { return act("disable", unit); }
bool start_unit(std::string_view unit) { return act("start", unit); }
bool stop_unit(std::string_view unit) { return act("stop", unit); }

std::string to_text(const ServiceState& state) {
  const bool active = is_unit_active(state.unit);
  const bool enabled = is_unit_enabled(state.unit);
  std::string text =
      active ? paint("active  ", {Colour::Green, false}) : paint("inactive", {Colour::Red, false});
  text += ' ';
  text += enabled ? paint("(enabled) ", {Colour::Yellow, true})
                  : paint("(disabled)", {Colour::Yellow, false});
  return text;
}
