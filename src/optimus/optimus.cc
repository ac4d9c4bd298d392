// optimus-manager runs as the user: its client talks to its own daemon.
#include "optimus/optimus.h"

#include <initializer_list>
#include <string>

#include "console/console.h"
#include "services/services.h"
#include "shell/shell.h"
#include "text/split.h"
#include "text/visible.h"
#include "text/white_space.h"

namespace {

// The first line that starts with one of the prefixes: which one, and the
// text after it.
struct PrefixedLine {
  std::string_view prefix;
  std::string_view rest;
};

std::optional<PrefixedLine> first_prefixed_line(std::string_view answer,
                                                std::initializer_list<std::string_view> prefixes) {
  for (const std::string_view line : split(answer, '\n')) {
    for (const std::string_view prefix : prefixes) {
      if (line.starts_with(prefix)) return PrefixedLine{prefix, line.substr(prefix.size())};
    }
  }
  return std::nullopt;
}

// The text after the prefix on the first line that starts with one of them.
std::optional<std::string_view> after_prefix(std::string_view answer,
                                             std::initializer_list<std::string_view> prefixes) {
  if (const auto line = first_prefixed_line(answer, prefixes)) return line->rest;
  return std::nullopt;
}

constexpr std::string_view kLegacyModeLine = "Current GPU mode :";
constexpr std::string_view kCurrentModeLine = "Current mode:";

// The client's "Log at" line, which says where its own account of a failure is.
std::optional<std::string_view> log_line(std::string_view text) {
  for (std::string_view line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("Log at")) return line;
  }
  return std::nullopt;
}

// Says why the client failed, after `prefix`, and where its log is; false
// when it did not fail.
bool report_client_failure(const ShellOutput& output,
                           std::string_view prefix = "optimus-manager failed: ") {
  if (output.exit_status == 0) return false;
  print_error(std::string(prefix) + client_failure_line(output));
  if (const auto log = log_line(output.stdout)) print_info(visible_text(*log));
  return true;
}

// Starts optimus-manager when it is not running, saying so first, as the
// start may ask for a password. Today's client, started inside a running
// session, waits for an X start that does not come and refuses every switch
// ("Xorg post-start hook did not run"): its answer right after the start
// says whether it can switch, and when it cannot, no switch is asked of it.
// A daemon that is not running keeps no state, so no switch it was waiting
// to make is lost by the start; one that runs is not started again.
bool start_for_switch() {
  const UnitStatus now = query_unit("optimus-manager");
  if (now.answer == UnitStatus::Answer::Known && now.running) return true;
  print_info("Starting optimus-manager");
  if (!succeeded(start_unit("optimus-manager", now))) return false;
  return !report_client_failure(run_shell("bash", "optimus-manager --print-mode"),
                                "optimus-manager started, but cannot switch: ");
}

ModeReading read_answer(const ShellOutput& answer, std::optional<std::string_view> word) {
  ModeReading reading;
  // A mode line with no word in it tells no more than no line at all.
  if (word && trim_white_space(*word).empty()) word.reset();
  if (word) {
    reading.mode = mode_word(*word);
    reading.stated = true;
  } else if (answer.exit_status == 0) {
    reading.mode = std::string(to_text(parse_gpu_mode(answer.stdout)));
  } else {
    reading.failure = client_failure_line(answer);
  }
  return reading;
}

void print_next_login(std::string_view mode) {
  print_info("optimus-manager switches to " + std::string(mode) + " at the next login");
}

std::string client_line(std::string_view option, GpuMode mode) {
  std::string line = "optimus-manager ";
  line += option;
  line += ' ';
  line += to_text(mode);
  return line;
}

}  // namespace

std::string_view to_text(GpuMode mode) {
  switch (mode) {
    case GpuMode::Nvidia: return "nvidia";
    case GpuMode::Hybrid: return "hybrid";
    case GpuMode::Intel: break;
  }
  return "intel";
}

GpuMode parse_gpu_mode(std::string_view text) {
  return text.find("nvidia") != std::string_view::npos ? GpuMode::Nvidia : GpuMode::Intel;
}

std::string mode_word(std::string_view client_word) {
  const std::string_view word = trim_white_space(client_word);
  return word == "integrated" ? "intel" : visible_text(word);
}

ModeReading parse_mode_answer(const ShellOutput& answer) {
  const auto mode_line = first_prefixed_line(answer.stdout, {kCurrentModeLine, kLegacyModeLine});
  ModeReading reading =
      read_answer(answer, mode_line ? std::optional(mode_line->rest) : std::nullopt);
  if (mode_line)
    reading.client =
        mode_line->prefix == kLegacyModeLine ? OptimusClient::Legacy : OptimusClient::Current;
  if (const auto pending = after_prefix(answer.stdout, {"GPU switch pending for next login:"})) {
    const size_t arrow = pending->find("->");
    if (arrow != std::string_view::npos) reading.pending = mode_word(pending->substr(arrow + 2));
  }
  return reading;
}

ModeReading parse_startup_answer(const ShellOutput& answer) {
  // A kernel parameter wins over the configured mode, whichever line comes first.
  if (const auto word =
          after_prefix(answer.stdout, {"Startup mode overriden by kernel parameter:"})) {
    return read_answer(answer, word);
  }
  if (const auto word = after_prefix(answer.stdout, {"Startup mode:"})) {
    ModeReading reading = read_answer(answer, word);
    reading.from_config_copy = true;
    return reading;
  }
  return read_answer(answer, after_prefix(answer.stdout, {"GPU mode for next startup :"}));
}

std::optional<std::string> parse_startup_setting(std::string_view conf) {
  bool in_optimus = false;
  std::optional<std::string> value;
  for (const std::string_view piece : split(conf, '\n')) {
    const std::string_view line = trim_white_space(piece);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    if (line.starts_with('[')) {
      in_optimus = line == "[optimus]";
      continue;
    }
    if (!in_optimus) continue;
    const size_t separator = line.find_first_of("=:");
    if (separator == std::string_view::npos) continue;
    std::string key(trim_white_space(line.substr(0, separator)));
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // configparser keeps the last of repeated keys in a lenient read.
    if (key == "startup_mode") value = std::string(trim_white_space(line.substr(separator + 1)));
  }
  if (value && value->empty()) return std::nullopt;
  return value;
}

ModeReading query_optimus_mode() {
  return parse_mode_answer(run_shell("bash", "optimus-manager --print-mode"));
}

ModeReading query_startup_mode() {
  ModeReading reading = parse_startup_answer(run_shell("bash", "optimus-manager --print-startup"));
  if (!reading.from_config_copy) return reading;
  const std::optional<std::string> configured = parse_startup_setting(
      run_shell("bash", "cat /etc/optimus-manager/optimus-manager.conf").stdout);
  if (configured) reading.mode = mode_word(*configured);
  return reading;
}

std::string client_failure_line(const ShellOutput& output) {
  if (const auto line = last_line_with_text(output.stdout, "Log at")) return visible_text(*line);
  if (const auto line = last_line_with_text(output.stderr)) return visible_text(*line);
  return "exit status " + std::to_string(output.exit_status);
}

SwitchNeed switch_need(const ModeReading& now, GpuMode wanted) {
  if (!now.mode || !now.stated) return SwitchNeed::Switch;
  const std::string_view want = to_text(wanted);
  // A switch back to the present mode waits for nothing.
  if (now.pending && *now.pending != *now.mode)
    return *now.pending == want ? SwitchNeed::AlreadyPending : SwitchNeed::Switch;
  return *now.mode == want ? SwitchNeed::AlreadyIn : SwitchNeed::Switch;
}

bool nothing_to_switch(const ModeReading& now, GpuMode mode) {
  switch (switch_need(now, mode)) {
    case SwitchNeed::AlreadyIn:
      print_info("optimus-manager is already in " + std::string(to_text(mode)) + " mode");
      return true;
    case SwitchNeed::AlreadyPending: print_next_login(to_text(mode)); return true;
    case SwitchNeed::Switch: break;
  }
  return false;
}

bool switch_optimus_mode(GpuMode mode) {
  std::string message = "Switching to ";
  message += to_text(mode);
  print_info(message);
  // The client switches through its daemon, and the two services must not
  // both drive the GPU.
  if (!succeeded(stop_unit("bumblebeed"))) return false;
  if (!start_for_switch()) return false;
  if (report_client_failure(run_shell("bash", client_line("--switch", mode) + " --no-confirm")))
    return false;
  // Today's client only queues the switch; nothing changes until the next
  // login, which its auto_logout may start at once.
  const ModeReading after = query_optimus_mode();
  if (after.pending && after.pending != after.mode) print_next_login(*after.pending);
  return true;
}

bool set_startup_mode(GpuMode mode) {
  std::string message = "Setting default startup to ";
  message += to_text(mode);
  print_info(message);
  // The client needs its daemon; start it for the change and put it back.
  const UnitStatus before = query_unit("optimus-manager");
  if (before.answer == UnitStatus::Answer::None) {
    print_error("Cannot tell whether optimus-manager is running: " + before.failure);
    return false;
  }
  const UnitOutcome started = start_unit("optimus-manager", before);
  if (started == UnitOutcome::Refused) return false;
  std::optional<ShellOutput> answer;
  if (succeeded(started)) answer = run_shell("bash", client_line("--set-startup", mode));
  const bool installed = before.answer == UnitStatus::Answer::Known;
  bool restored = true;
  if (installed && !before.active) restored = succeeded(stop_unit("optimus-manager"));
  if (!answer) return false;
  if (answer->exit_status == 0) return restored;
  // Clients since 2021 have no --set-startup, and argparse's refusal reads
  // like a fault of kelpo's: the mode lives in their configuration file,
  // which is the user's to edit.
  if (client_failure_line(*answer).find("unrecognized arguments") != std::string::npos) {
    print_error("This optimus-manager keeps its startup mode in its configuration file");
    print_info(
        "Set startup_mode=" + std::string(mode == GpuMode::Nvidia ? "nvidia" : "integrated") +
        " under [optimus] in /etc/optimus-manager/optimus-manager.conf");
  } else {
    report_client_failure(*answer);
  }
  return false;
}
