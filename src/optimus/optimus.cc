// optimus-manager runs as the user: its client talks to its own daemon.
#include "optimus/optimus.h"

#include <initializer_list>
#include <optional>
#include <string>

#include "console/console.h"
#include "services/services.h"
#include "shell/shell.h"
#include "text/split.h"
#include "text/white_space.h"

namespace {

// The text after the prefix on the first line that starts with one of them.
std::optional<std::string_view> after_prefix(std::string_view answer,
                                             std::initializer_list<std::string_view> prefixes) {
  for (const std::string_view line : split(answer, '\n')) {
    for (const std::string_view prefix : prefixes) {
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
  }
  return std::nullopt;
}

GpuMode mode_of_word(std::string_view word) {
  return trim_white_space(word) == "nvidia" ? GpuMode::Nvidia : GpuMode::Intel;
}

// The last line of the text that holds more than white space, without its line end.
std::optional<std::string_view> last_line_with_text(std::string_view text) {
  std::optional<std::string_view> last;
  for (std::string_view line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!trim_white_space(line).empty()) last = line;
  }
  return last;
}

// Says why the client failed and gives that line; nothing when it did not fail.
std::optional<std::string> report_client_failure(const ShellOutput& output) {
  if (output.exit_status == 0) return std::nullopt;
  std::string line = client_failure_line(output);
  print_error("optimus-manager failed: " + line);
  return line;
}

}  // namespace

std::string_view to_text(GpuMode mode) { return mode == GpuMode::Nvidia ? "nvidia" : "intel"; }

GpuMode parse_gpu_mode(std::string_view text) {
  return text.find("nvidia") != std::string_view::npos ? GpuMode::Nvidia : GpuMode::Intel;
}

GpuMode parse_mode_answer(std::string_view answer) {
  if (const auto word = after_prefix(answer, {"Current mode:", "Current GPU mode :"})) {
    return mode_of_word(*word);
  }
  return parse_gpu_mode(answer);
}

GpuMode parse_startup_answer(std::string_view answer) {
  // A kernel parameter wins over the configured mode, whichever line comes first.
  if (const auto word = after_prefix(answer, {"Startup mode overriden by kernel parameter:"})) {
    return mode_of_word(*word);
  }
  if (const auto word = after_prefix(answer, {"Startup mode:", "GPU mode for next startup :"})) {
    return mode_of_word(*word);
  }
  return parse_gpu_mode(answer);
}

GpuMode query_optimus_mode() {
  return parse_mode_answer(run_shell("bash", "optimus-manager --print-mode").stdout);
}

GpuMode query_startup_mode() {
  return parse_startup_answer(run_shell("bash", "optimus-manager --print-startup").stdout);
}

std::string client_failure_line(const ShellOutput& output) {
  if (const auto line = last_line_with_text(output.stderr)) return std::string(*line);
  if (const auto line = last_line_with_text(output.stdout)) return std::string(*line);
  return "exit status " + std::to_string(output.exit_status);
}

bool switch_optimus_mode(GpuMode mode) {
  std::string message = "Switching to ";
  message += to_text(mode);
  print_info(message);
  stop_unit("bumblebeed");
  start_unit("optimus-manager");
  std::string line = "optimus-manager --switch ";
  line += to_text(mode);
  line += " --no-confirm";
  return !report_client_failure(run_shell("bash", line));
}

bool set_startup_mode(GpuMode mode) {
  std::string message = "Setting default startup to ";
  message += to_text(mode);
  print_info(message);
  // The client needs its daemon; start it for the change and put it back.
  const bool was_active = is_unit_active("optimus-manager");
  start_unit("optimus-manager");
  std::string line = "optimus-manager --set-startup ";
  line += to_text(mode);
  const ShellOutput answer = run_shell("bash", line);
  if (!was_active) stop_unit("optimus-manager");
  const std::optional<std::string> failure = report_client_failure(answer);
  if (!failure) return true;
  // Clients since 2021 have no --set-startup: the mode lives in their
  // configuration file, which is the user's to edit.
  if (failure->find("unrecognized arguments") != std::string::npos) {
    print_info(
        "Set startup_mode=" + std::string(mode == GpuMode::Nvidia ? "nvidia" : "integrated") +
        " under [optimus] in /etc/optimus-manager/optimus-manager.conf");
  }
  return false;
}
