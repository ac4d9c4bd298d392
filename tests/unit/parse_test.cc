// How the tool reads outside programs' output: by substring or exact match.
#include <gtest/gtest.h>

#include "inspector/inspector.h"
#include "nvidia/power.h"
#include "optimus/optimus.h"
#include "services/services.h"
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

// The mode line decides when there is one; other lines may name nvidia.
TEST(ParseModeAnswer, ModeLineWordElseSubstring) {
  const std::pair<const char*, GpuMode> cases[] = {
      {"Current mode: nvidia\n", GpuMode::Nvidia},
      {"Current mode: integrated\n", GpuMode::Intel},
      {"Current mode: hybrid\n", GpuMode::Intel},
      {"Current mode:nvidia \r\n", GpuMode::Nvidia},
      {"Current GPU mode : nvidia\n", GpuMode::Nvidia},
      {"Current GPU mode : intel\n", GpuMode::Intel},
      {"GPU switch pending for next login: integrated -> nvidia\nCurrent mode: integrated\n",
       GpuMode::Intel},
      {"Current GPU mode : intel\nGPU mode requested for next login : nvidia\n", GpuMode::Intel},
      {"Current mode: nvidiax\n", GpuMode::Intel},
      {"Current mode: NVIDIA\n", GpuMode::Intel},
      // The first mode line counts, of either form.
      {"Current GPU mode : intel\nCurrent mode: nvidia\n", GpuMode::Intel},
      // Only at the start of a line.
      {" Current mode: intel\nnvidia\n", GpuMode::Nvidia},
      // No mode line: as before, "nvidia" anywhere.
      {"No state file\n", GpuMode::Intel},
      {"GPU setup failed: Wrong active card: \"integrated\" vs \"nvidia\"\n"
       "Log at: /var/log/optimus-manager/switch/switch-3.log\n",
       GpuMode::Nvidia},
      {"", GpuMode::Intel},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(parse_mode_answer(text), mode) << text;
}

TEST(ParseStartupAnswer, KernelParameterThenConfiguredModeElseSubstring) {
  const std::pair<const char*, GpuMode> cases[] = {
      {"Startup mode: nvidia\n", GpuMode::Nvidia},
      {"Startup mode: integrated\n", GpuMode::Intel},
      {"Startup mode: auto\n", GpuMode::Intel},
      {"Startup mode: auto_nvdisplay\n", GpuMode::Intel},
      {"No state file\nStartup mode: nvidia\n", GpuMode::Nvidia},
      {"Startup mode: integrated\nStartup mode overriden by kernel parameter: nvidia\n",
       GpuMode::Nvidia},
      {"Startup mode: nvidia\nStartup mode overriden by kernel parameter: integrated\n",
       GpuMode::Intel},
      {"GPU mode for next startup : nvidia\n", GpuMode::Nvidia},
      {"GPU mode for next startup : intel\n", GpuMode::Intel},
      {"GPU at startup : nvidia\n", GpuMode::Nvidia},
      {"GPU at startup : intel\n", GpuMode::Intel},
      {"", GpuMode::Intel},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(parse_startup_answer(text), mode) << text;
}

TEST(ClientFailureLine, LastNonBlankLineOfStderrThenStdout) {
  struct Case {
    const char* out;
    const char* err;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {"", "usage: optimus-manager [-h]\noptimus-manager: error: unrecognized arguments: x\n", 2,
       "optimus-manager: error: unrecognized arguments: x"},
      {"Not started: optimus-manager.service\n", "", 1, "Not started: optimus-manager.service"},
      {"kept\n", " \t\n\n", 1, "kept"},
      {"a\nlast one \r\n  \n", "", 1, "last one "},
      {"", "", 3, "exit status 3"},
      {"\n \n", "\n", 1, "exit status 1"},
      {"no line end", "", 1, "no line end"},
  };
  for (const Case& c : cases) {
    ShellOutput output;
    output.stdout = c.out;
    output.stderr = c.err;
    output.exit_status = c.status;
    EXPECT_EQ(client_failure_line(output), c.line) << c.out << "|" << c.err;
  }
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

TEST(UnitStatusText, ActiveUnlessInactiveEnabledOnlyWithSemicolon) {
  struct Case {
    const char* text;
    bool active;
    bool enabled;
  };
  const Case cases[] = {
      {"", true, false},
      {"     Loaded: loaded (/usr/lib/systemd/system/x.service; enabled; preset: disabled)\n"
       "     Active: active (running) since Tue 2026-12-15 03:18:15 UTC; 5min ago\n",
       true, true},
      {"     Loaded: loaded (/usr/lib/systemd/system/x.service; disabled; preset: enabled)\n"
       "     Active: inactive (dead)\n",
       false, false},
      {"     Active: failed (Result: exit-code)\n", true, false},
      {"Dec 15 x[1]: worker inactive; enabled; restarting\n", false, true},
      {"enabled)", true, false},
      {"Inactive", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_says_active(c.text), c.active) << c.text;
    EXPECT_EQ(status_says_enabled(c.text), c.enabled) << c.text;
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
