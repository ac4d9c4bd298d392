// Service control through /usr/bin/systemctl.
#include "services/services.h"

#include "console/console.h"
#include "shell/privileged.h"
#include "shell/shell.h"

namespace {

// systemctl's exit status for a unit it does not know.
constexpr int kNoSuchUnit = 4;

// Unit names are fixed words of the tool, so they go into the line as they are.
std::string systemctl_line(std::string_view verb, std::string_view unit) {
  std::string line = "/usr/bin/systemctl ";
  line += verb;
  line += ' ';
  line += unit;
  return line;
}

ShellOutput unit_status(std::string_view unit) {
  return run_shell("bash", systemctl_line("status", unit));
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

UnitOutcome act(std::string_view verb, std::string_view unit) {
  const PrivilegedOutput result = run_privileged(systemctl_line(verb, unit));
  if (result.output.exit_status == 0) return UnitOutcome::Done;
  const std::string line = failure_line(result.output);
  // Nothing to stop or disable is no failure; but a refused sudo never
  // reached systemctl, so it cannot have said so.
  const bool undoing = verb == "stop" || verb == "disable";
  if (undoing && !result.refused && says_unit_unknown(line, unit)) return UnitOutcome::NotInstalled;
  std::string message = "Cannot ";
  message += verb;
  message += ' ';
  message += unit;
  message += ": ";
  message += line;
  print_error(message);
  return result.refused ? UnitOutcome::Refused : UnitOutcome::Failed;
}

}  // namespace

bool status_says_active(std::string_view status_text) { return !contains(status_text, "inactive"); }

bool status_says_running(std::string_view status_text) {
  return contains(status_text, "Active: active");
}

bool status_says_enabled(std::string_view status_text) { return contains(status_text, "enabled;"); }

bool says_unit_unknown(std::string_view line, std::string_view unit) {
  const std::string name = std::string(unit) + ".service";
  return contains(line, "Unit " + name + " not loaded.") ||
         contains(line, "Unit " + name + " not found.") ||
         contains(line, "Unit file " + name + " does not exist.");
}

bool is_unit_active(std::string_view unit) { return status_says_active(unit_status(unit).stdout); }

bool is_unit_enabled(std::string_view unit) {
  return status_says_enabled(unit_status(unit).stdout);
}

UnitStatus query_unit(std::string_view unit) {
  const ShellOutput status = unit_status(unit);
  UnitStatus result;
  if (status.exit_status == kNoSuchUnit) {
    result.answer = UnitStatus::Answer::NotInstalled;
  } else if (status.stdout.empty()) {
    result.answer = UnitStatus::Answer::None;
    result.failure = failure_line(status);
  } else {
    result.answer = UnitStatus::Answer::Known;
    result.active = status_says_active(status.stdout);
    result.running = status_says_running(status.stdout);
    result.enabled = status_says_enabled(status.stdout);
  }
  return result;
}

bool succeeded(UnitOutcome outcome) {
  return outcome == UnitOutcome::Done || outcome == UnitOutcome::NotInstalled;
}

UnitOutcome enable_unit(std::string_view unit) { return act("enable", unit); }
UnitOutcome disable_unit(std::string_view unit) { return act("disable", unit); }
// A step that would change nothing is not run: it would only ask for a
// password. Without an answer from systemctl the step runs as it always did.
UnitOutcome start_unit(std::string_view unit) { return start_unit(unit, query_unit(unit)); }

UnitOutcome start_unit(std::string_view unit, const UnitStatus& now) {
  if (now.answer == UnitStatus::Answer::Known && now.running) return UnitOutcome::Done;
  return act("start", unit);
}

UnitOutcome stop_unit(std::string_view unit) { return stop_unit(unit, query_unit(unit)); }

UnitOutcome stop_unit(std::string_view unit, const UnitStatus& now) {
  if (now.answer == UnitStatus::Answer::NotInstalled) return UnitOutcome::NotInstalled;
  if (!stop_would_act(now)) return UnitOutcome::Done;
  return act("stop", unit);
}

bool stop_would_act(const UnitStatus& now) {
  if (now.answer == UnitStatus::Answer::NotInstalled) return false;
  return now.answer == UnitStatus::Answer::None || now.active;
}

std::string to_text(const ServiceState& state) { return to_text(state, query_unit(state.unit)); }

std::string to_text(const ServiceState& state, const UnitStatus& status) {
  if (status.answer == UnitStatus::Answer::NotInstalled)
    return paint("not installed", {Colour::Red, false});
  if (status.answer == UnitStatus::Answer::None) return "unknown";
  // Activity and enablement are asked one at a time, each of a fresh systemctl.
  const bool enabled = is_unit_enabled(state.unit);
  std::string text = status.active ? paint("active  ", {Colour::Green, false})
                                   : paint("inactive", {Colour::Red, false});
  text += ' ';
  text += enabled ? paint("(enabled) ", {Colour::Yellow, true})
                  : paint("(disabled)", {Colour::Yellow, false});
  return text;
}
