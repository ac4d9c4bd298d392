// How the tool reads outside programs' output: by substring or exact match.
#include <gtest/gtest.h>

#include "inspector/inspector.h"
#include "nvidia/power.h"
#include "optimus/optimus.h"
#include "services/services.h"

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

TEST(ParsePowerState, OnlyExactWordsCount) {
  const std::pair<const char*, PowerState> cases[] = {
      {"ON", PowerState::On},   {"OFF", PowerState::Off},     {"", PowerState::Unknown},
      {"on", PowerState::Unknown}, {"ON\n", PowerState::Unknown}, {"ON ", PowerState::Unknown},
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
