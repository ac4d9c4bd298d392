// How the tool reads outside programs' output: by substring or exact match.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "inspector/inspector.h"
#include "nvidia/power_state.h"
#include "optimus/optimus.h"
#include "services/services.h"
#include "shell/privileged.h"
#include "shell/shell.h"

namespace {

TEST(ParseGpuMode, NvidiaAnywhereCaseSensitive) {
  const std::pair<const char*, GpuMode> cases[] = {
      {"", GpuMode::Intel},
      {"Current GPU mode : intel\n", GpuMode::Intel},
      {"Current GPU mode : nvidia\n", GpuMode::Nvidia},
      {"Current GPU mode : hybrid\n", GpuMode::Intel},
      {"NVIDIA", GpuMode::Intel},
      {"ERROR: cannot reach nvidiad", GpuMode::Nvidia},
      {"nvidi", GpuMode::Intel},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(parse_gpu_mode(text), mode) << text;
}

ShellOutput answer_of(const char* out, int status) {
  ShellOutput answer;
  answer.stdout = out;
  answer.exit_status = status;
  return answer;
}

// The mode line decides when there is one; other lines may name nvidia.
// Without one, a client that failed tells nothing; one that exited with 0
// is read as old clients answered, "nvidia" anywhere.
TEST(ParseModeAnswer, ModeLineWordElseUnknownOrSubstring) {
  struct Case {
    const char* out;
    int status;
    std::optional<std::string> mode;
    std::optional<std::string> pending;
  };
  const std::optional<std::string> unknown;
  const Case cases[] = {
      {"Current mode: nvidia\n", 0, "nvidia", {}},
      {"Current mode: integrated\n", 0, "intel", {}},
      {"Current mode: hybrid\n", 0, "hybrid", {}},
      {"Current mode:nvidia \r\n", 0, "nvidia", {}},
      {"Current GPU mode : nvidia\n", 0, "nvidia", {}},
      {"Current GPU mode : intel\n", 0, "intel", {}},
      {"Current GPU mode : hybrid\n", 0, "hybrid", {}},
      {"GPU switch pending for next login: integrated -> nvidia\nCurrent mode: integrated\n", 0,
       "intel", "nvidia"},
      {"GPU switch pending for next login: nvidia -> integrated\nCurrent mode: nvidia\n", 0,
       "nvidia", "intel"},
      {"Current GPU mode : intel\nGPU mode requested for next login : nvidia\n", 0, "intel", {}},
      // A word the tool does not know is shown as the client wrote it.
      {"Current mode: nvidiax\n", 0, "nvidiax", {}},
      {"Current mode: NVIDIA\n", 0, "NVIDIA", {}},
      {"Current mode: \x1b[2Jnvidia\n", 0, "\\x1b[2Jnvidia", {}},
      // The first mode line counts, of either form.
      {"Current GPU mode : intel\nCurrent mode: nvidia\n", 0, "intel", {}},
      // Only at the start of a line.
      {" Current mode: intel\nnvidia\n", 0, "nvidia", {}},
      // No mode line and a failed client: not known, whatever the text names.
      {"No state file\n", 1, unknown, {}},
      {"GPU setup failed: Wrong active card: \"integrated\" vs \"nvidia\"\n"
       "Log at: /var/log/optimus-manager/switch/switch-3.log\n",
       1,
       unknown,
       {}},
      {"", 127, unknown, {}},
      // No mode line from a client that did well: as before.
      {"", 0, "intel", {}},
      {"Current GPU mode : \n", 0, "intel", {}},
      {"Current mode:\n", 1, unknown, {}},
      {"nvidia\n", 0, "nvidia", {}},
  };
  for (const Case& c : cases) {
    const ModeReading reading = parse_mode_answer(answer_of(c.out, c.status));
    EXPECT_EQ(reading.mode, c.mode) << c.out;
    EXPECT_EQ(reading.pending, c.pending) << c.out;
  }
}

// The form of the first mode line tells which client answered: the one
// that switches the session at once, or today's, which switches at the
// next login; an answer without one does not tell.
TEST(ParseModeAnswer, ClientByTheFormOfItsModeLine) {
  const std::pair<ShellOutput, OptimusClient> cases[] = {
      {answer_of("Current GPU mode : intel\n", 0), OptimusClient::Legacy},
      {answer_of("Current GPU mode : \n", 0), OptimusClient::Legacy},
      {answer_of("Current mode: integrated\n", 0), OptimusClient::Current},
      {answer_of("GPU switch pending for next login: integrated -> nvidia\n"
                 "Current mode: integrated\n",
                 0),
       OptimusClient::Current},
      {answer_of("Current mode: nvidia\nCurrent GPU mode : intel\n", 0), OptimusClient::Current},
      {answer_of("Current GPU mode : intel\nCurrent mode: nvidia\n", 0), OptimusClient::Legacy},
      {answer_of("No state file\n", 1), OptimusClient::Unknown},
      {answer_of("GPU setup failed: Xorg post-start hook did not run\n", 1),
       OptimusClient::Unknown},
      {answer_of("nvidia\n", 0), OptimusClient::Unknown},
      {answer_of(" Current GPU mode : intel\n", 0), OptimusClient::Unknown},
      {answer_of("", 127), OptimusClient::Unknown},
  };
  for (const auto& [answer, client] : cases)
    EXPECT_EQ(parse_mode_answer(answer).client, client) << answer.stdout;
}

// A switch is left out only when the client's mode line says it would
// change nothing; a switch waiting for the next login counts as the mode
// to come, unless it goes back to the present one.
TEST(SwitchNeed, FromTheClientsModeLineAndPendingSwitch) {
  struct Case {
    const char* out;
    int status;
    GpuMode wanted;
    SwitchNeed need;
  };
  const char* pending_nvidia =
      "GPU switch pending for next login: integrated -> nvidia\nCurrent mode: integrated\n";
  const char* pending_back =
      "GPU switch pending for next login: integrated -> integrated\nCurrent mode: integrated\n";
  const Case cases[] = {
      {"Current mode: integrated\n", 0, GpuMode::Intel, SwitchNeed::AlreadyIn},
      {"Current mode: integrated\n", 0, GpuMode::Nvidia, SwitchNeed::Switch},
      {"Current mode: hybrid\n", 0, GpuMode::Hybrid, SwitchNeed::AlreadyIn},
      {"Current mode: hybrid\n", 0, GpuMode::Intel, SwitchNeed::Switch},
      {"Current GPU mode : intel\n", 0, GpuMode::Intel, SwitchNeed::AlreadyIn},
      {"Current GPU mode : nvidia\n", 0, GpuMode::Nvidia, SwitchNeed::AlreadyIn},
      {"Current GPU mode : hybrid\n", 0, GpuMode::Hybrid, SwitchNeed::AlreadyIn},
      {pending_nvidia, 0, GpuMode::Nvidia, SwitchNeed::AlreadyPending},
      // In intel with nvidia to come: a switch to intel undoes it.
      {pending_nvidia, 0, GpuMode::Intel, SwitchNeed::Switch},
      {pending_nvidia, 0, GpuMode::Hybrid, SwitchNeed::Switch},
      {pending_back, 0, GpuMode::Intel, SwitchNeed::AlreadyIn},
      {pending_back, 0, GpuMode::Nvidia, SwitchNeed::Switch},
      // No mode line: a guess by substring, or no answer, decides nothing.
      {"", 0, GpuMode::Intel, SwitchNeed::Switch},
      {"nvidia\n", 0, GpuMode::Nvidia, SwitchNeed::Switch},
      {"No state file\n", 1, GpuMode::Intel, SwitchNeed::Switch},
      {"GPU setup failed: Xorg post-start hook did not run\n", 1, GpuMode::Nvidia,
       SwitchNeed::Switch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(switch_need(parse_mode_answer(answer_of(c.out, c.status)), c.wanted), c.need)
        << c.out << " to " << to_text(c.wanted);
  }
}

TEST(ParseStartupAnswer, KernelParameterThenConfiguredModeElseUnknownOrSubstring) {
  struct Case {
    const char* out;
    int status;
    std::optional<std::string> mode;
    bool from_config_copy;
  };
  const std::optional<std::string> unknown;
  const Case cases[] = {
      {"Startup mode: nvidia\n", 0, "nvidia", true},
      {"Startup mode: integrated\n", 0, "intel", true},
      {"Startup mode: auto\n", 0, "auto", true},
      {"Startup mode: auto_nvdisplay\n", 0, "auto_nvdisplay", true},
      {"No state file\nStartup mode: nvidia\n", 0, "nvidia", true},
      {"Startup mode: integrated\nStartup mode overriden by kernel parameter: nvidia\n", 0,
       "nvidia", false},
      {"Startup mode: nvidia\nStartup mode overriden by kernel parameter: integrated\n", 0, "intel",
       false},
      {"GPU mode for next startup : nvidia\n", 0, "nvidia", false},
      {"GPU mode for next startup : intel\n", 0, "intel", false},
      {"GPU at startup : nvidia\n", 0, "nvidia", false},
      {"GPU at startup : intel\n", 0, "intel", false},
      {"", 0, "intel", false},
      {"", 127, unknown, false},
      {"ERROR: the optimus-manager service is not running\n", 1, unknown, false},
  };
  for (const Case& c : cases) {
    const ModeReading reading = parse_startup_answer(answer_of(c.out, c.status));
    EXPECT_EQ(reading.mode, c.mode) << c.out;
    EXPECT_EQ(reading.from_config_copy, c.from_config_copy) << c.out;
  }
}

// As optimus-manager's own configparser reads its file.
TEST(ParseStartupSetting, OptimusSectionIniRules) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"[optimus]\nstartup_mode=integrated\n", "integrated"},
      {"[optimus]\nstartup_mode = nvidia\n", "nvidia"},
      {"[optimus]\n  STARTUP_MODE : hybrid \r\n", "hybrid"},
      {"[optimus]\n#startup_mode=nvidia\n;startup_mode=hybrid\n", std::nullopt},
      {"[optimus]\nswitching=none\n\n[nvidia]\nstartup_mode=nvidia\n", std::nullopt},
      {"[intel]\nstartup_mode=nvidia\n[optimus]\nstartup_mode=auto\n", "auto"},
      {"[optimus]\nstartup_mode=\n", std::nullopt},
      {"[optimus]\nstartup_mode=integrated\nstartup_mode=nvidia\n", "nvidia"},
      {"startup_mode=nvidia\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [conf, value] : cases) EXPECT_EQ(parse_startup_setting(conf), value) << conf;
}

// A command's two streams and exit status, and the line that says why it failed.
struct FailureCase {
  const char* out;
  const char* err;
  int status;
  const char* line;
};

ShellOutput streams_of(const FailureCase& c) {
  ShellOutput output;
  output.stdout = c.out;
  output.stderr = c.err;
  output.exit_status = c.status;
  return output;
}

// The client says why on stdout, between programs' noise on stderr and its
// "Log at" line; argparse and bash speak on stderr.
TEST(ClientFailureLine, LastStdoutLineBesidesLogElseStderr) {
  const FailureCase cases[] = {
      {"", "usage: optimus-manager [-h]\noptimus-manager: error: unrecognized arguments: x\n", 2,
       "optimus-manager: error: unrecognized arguments: x"},
      {"Not started: optimus-manager.service\n", "", 1, "Not started: optimus-manager.service"},
      {"/usr/bin/systemctl\nUnable to switch: Other users are logged in\n",
       "which: no sv in (/usr/bin)\npkill: only one pattern can be provided\n", 1,
       "Unable to switch: Other users are logged in"},
      {"GPU setup failed: Xorg post-start hook did not run\n"
       "Log at: /var/log/optimus-manager/switch/switch-1.log\n",
       "", 1, "GPU setup failed: Xorg post-start hook did not run"},
      {"Failed to start: optimus-manager.service\nLog at /var/log/optimus-manager/daemon/d.log\n",
       "", 1, "Failed to start: optimus-manager.service"},
      {"Log at: /x.log\n", "bash: line 1: x\n", 1, "bash: line 1: x"},
      {" \t\n\n", "kept\n", 1, "kept"},
      {"a\nlast one \r\n  \n", "", 1, "last one "},
      {"", "", 3, "exit status 3"},
      {"\n \n", "\n", 1, "exit status 1"},
      {"no line end", "", 1, "no line end"},
      // Shown, not obeyed.
      {"GPU setup failed: \x1b]2;PWN\x07\x1b[2J\\\n", "", 1,
       "GPU setup failed: \\x1b]2;PWN\\x07\\x1b[2J\\\\"},
      {"", "\x1b[31mTraceback\x1b[0m\n", 1, "\\x1b[31mTraceback\\x1b[0m"},
  };
  for (const FailureCase& c : cases)
    EXPECT_EQ(client_failure_line(streams_of(c)), c.line) << c.out << "|" << c.err;
}

// A unit systemd does not know, in the words of systemctl's actions.
TEST(SaysUnitUnknown, OnlyTheUnitsOwnNotFoundLines) {
  const std::pair<const char*, bool> cases[] = {
      {"Failed to stop bumblebeed.service: Unit bumblebeed.service not loaded.", true},
      {"Failed to start bumblebeed.service: Unit bumblebeed.service not found.", true},
      {"Failed to disable unit: Unit file bumblebeed.service does not exist.", true},
      {"Failed to stop gdm.service: Unit gdm.service not loaded.", false},
      {"Failed to stop bumblebeed.service: Connection timed out", false},
      {"sudo: 3 incorrect password attempts", false},
  };
  for (const auto& [line, unknown] : cases)
    EXPECT_EQ(says_unit_unknown(line, "bumblebeed"), unknown) << line;
}

TEST(FailureLine, LastNonBlankLineOfStderrThenStdout) {
  const FailureCase cases[] = {
      {"", "[sudo] password for lab:\nsudo: 3 incorrect password attempts\n", 1,
       "sudo: 3 incorrect password attempts"},
      {"partial\n", "Job for x.service failed.\nSee \"systemctl status x.service\".\n \n", 1,
       "See \"systemctl status x.service\"."},
      {"only stdout\r\n", "", 1, "only stdout"},
      {"", "", 5, "exit status 5"},
      {"", "sudo: \x1b]2;PWN\x07 a\tb\n", 1, "sudo: \\x1b]2;PWN\\x07 a\\x09b"},
      {"caf\xC3\xA9 \xC2\x9B"
       "2J\n",
       "", 1, "caf\xC3\xA9 \\xc2\\x9b2J"},
  };
  for (const FailureCase& c : cases)
    EXPECT_EQ(failure_line(streams_of(c)), c.line) << c.out << "|" << c.err;
}

TEST(ParsePowerState, OnlyExactWordsCount) {
  const std::pair<const char*, PowerState> cases[] = {
      {"ON", PowerState::On},         {"OFF", PowerState::Off},      {"", PowerState::Unknown},
      {"on", PowerState::Unknown},    {"ON\n", PowerState::Unknown}, {"ON ", PowerState::Unknown},
      {"ONOFF", PowerState::Unknown}, {" OFF", PowerState::Unknown},
  };
  for (const auto& [text, state] : cases) EXPECT_EQ(parse_power_state(text), state) << text;
  EXPECT_EQ(to_text(PowerState::On), "on");
  EXPECT_EQ(to_text(PowerState::Off), "off");
  EXPECT_EQ(to_text(PowerState::Unknown), "unknown");
}

// "running" decides whether a start can be left out: a failed unit is not
// inactive, but starting it is no step that changes nothing.
TEST(UnitStatusText, ActiveUnlessInactiveEnabledOnlyWithSemicolon) {
  struct Case {
    const char* text;
    bool active;
    bool enabled;
    bool running;
  };
  const Case cases[] = {
      {"", true, false, false},
      {"     Loaded: loaded (/usr/lib/systemd/system/x.service; enabled; preset: disabled)\n"
       "     Active: active (running) since Tue 2026-12-15 03:18:15 UTC; 5min ago\n",
       true, true, true},
      {"     Loaded: loaded (/usr/lib/systemd/system/x.service; disabled; preset: enabled)\n"
       "     Active: inactive (dead)\n",
       false, false, false},
      {"     Active: failed (Result: exit-code)\n", true, false, false},
      {"     Active: activating (start) since Tue 2026-12-15 03:18:15 UTC\n", true, false, false},
      {"Dec 15 x[1]: worker inactive; enabled; restarting\n", false, true, false},
      {"enabled)", true, false, false},
      {"Inactive", true, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_says_active(c.text), c.active) << c.text;
    EXPECT_EQ(status_says_enabled(c.text), c.enabled) << c.text;
    EXPECT_EQ(status_says_running(c.text), c.running) << c.text;
  }
}

TEST(WaylandLines, CommentedOrTrueCountsEachLine) {
  const std::pair<const char*, int> cases[] = {
      {"", 0},
      {"[daemon]\nWaylandEnable=false\n", 0},
      {"[daemon]\n#WaylandEnable=false\n", 1},
      {"WaylandEnable=true", 1},
      {"WaylandEnable=false # off\n", 1},
      {"  WaylandEnable=false\t\r\n", 0},
      {"#WaylandEnable=false\nWaylandEnable=true\n", 2},
      {"waylandenable=true\n", 0},
      {"# no wayland key here true\n", 0},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(count_wayland_lines(text), count) << text;
}

}  // namespace
