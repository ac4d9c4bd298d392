// What `watch` says, from given times, states and openers: each change's
// line and what it puts a wake down to, and the summary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

#include "text/share.h"
#include "watch/wake_log.h"

namespace {

using Lines = std::vector<std::string>;

// Second S of the watch, as the steady clock and the time of day give it.
WatchTime at(long long ms) {
  const long long s = ms / 1000;
  const std::string seconds = std::to_string(s % 60);
  return WatchTime{
      ms, "12:0" + std::to_string(s / 60) + ":" + (seconds.size() < 2 ? "0" + seconds : seconds)};
}

Opener program(pid_t pid, const char* name) { return Opener{Opener::Kind::Program, pid, name}; }
const Opener kOtherUser{Opener::Kind::OtherUser, 0, ""};
const Opener kClosedAtOnce{Opener::Kind::ClosedAtOnce, 0, ""};

constexpr PowerState kOn = PowerState::On;
constexpr PowerState kOff = PowerState::Off;

// Everything the log says to the end, the summary included.
Lines ended(WakeLog& log, long long ms, const Lines& usb = {}) {
  Lines lines = end_wake_log(log, at(ms), usb);
  lines.push_back(summary_line(log, ms));
  for (const std::string& cause : cause_lines(log)) lines.push_back("  " + cause);
  return lines;
}

TEST(WakeLog, APollerWithANewProcessEachTime) {
  WakeLog log = begin_wake_log(kOff, 0);
  EXPECT_EQ(start_line(at(0), "off"), "12:00:00 NVIDIA GPU is off");
  // Its control file first, which does not wake the GPU, then the GPU.
  EXPECT_EQ(note_openers(log, at(1000), {program(4242, "nvidia-smi")}), Lines{});
  EXPECT_EQ(note_state(log, kOff, at(1000)), Lines{});
  EXPECT_EQ(note_openers(log, at(1050), {program(4242, "nvidia-smi")}), Lines{});
  EXPECT_EQ(note_state(log, kOn, at(1100)), Lines{"12:00:01 on: opened by nvidia-smi (4242)"});
  EXPECT_EQ(note_state(log, kOn, at(1200)), Lines{});
  EXPECT_EQ(note_state(log, kOff, at(6100)), Lines{"12:00:06 off: on for 5.0 s"});
  EXPECT_EQ(note_openers(log, at(9000), {program(4250, "nvidia-smi")}), Lines{});
  EXPECT_EQ(note_state(log, kOn, at(9100)), Lines{"12:00:09 on: opened by nvidia-smi (4250)"});
  // Opened again while on: no wake.
  EXPECT_EQ(note_openers(log, at(10000), {program(4251, "nvidia-smi")}), Lines{});
  EXPECT_EQ(note_state(log, kOff, at(16100)), Lines{"12:00:16 off: on for 7.0 s"});
  EXPECT_EQ(ended(log, 24000),
            (Lines{"Watched for 24.0 s: 2 wakes, the NVIDIA GPU on 50% of the time",
                   "  nvidia-smi (4242, 4250): 2 wakes, every 8.0 s, 6.0 s each"}));
}

TEST(WakeLog, NoOpenerInTheWindowIsTheKernelOrTheFirmware) {
  WakeLog log = begin_wake_log(kOff, 0);
  // Opened while off, long before, and without waking it: a read after
  // the open saw it asleep.
  EXPECT_EQ(note_openers(log, at(500), {program(300, "nvtop")}), Lines{});
  EXPECT_EQ(note_state(log, kOff, at(600)), Lines{});
  EXPECT_EQ(note_state(log, kOn, at(5000)), Lines{});
  EXPECT_TRUE(wake_pending(log));
  // Told once the window after the wake is over, with the wake's own time.
  EXPECT_EQ(note_state(log, kOn, at(5100)), Lines{});
  EXPECT_EQ(note_state(log, kOn, at(5000 + kResumeSlackMs)),
            Lines{"12:00:05 on: no program opened it: the kernel or the firmware woke it"});
  EXPECT_FALSE(wake_pending(log));
  EXPECT_EQ(note_state(log, kOff, at(10000)), Lines{"12:00:10 off: on for 5.0 s"});
  // A short wake: told as soon as it is over.
  EXPECT_EQ(note_state(log, kOn, at(20000)), Lines{});
  EXPECT_EQ(note_state(log, kOff, at(20200)),
            (Lines{"12:00:20 on: no program opened it: the kernel or the firmware woke it",
                   "12:00:20 off: on for 0.2 s"}));
  EXPECT_EQ(ended(log, 40000),
            (Lines{"Watched for 40.0 s: 2 wakes, the NVIDIA GPU on 13% of the time",
                   "  the kernel or the firmware: 2 wakes, every 15.0 s, 2.6 s each"}));
}

TEST(WakeLog, AnOpenSeenJustAfterTheWakeExplainsIt) {
  WakeLog log = begin_wake_log(kOff, 0);
  EXPECT_EQ(note_state(log, kOn, at(1000)), Lines{});
  EXPECT_EQ(note_openers(log, at(1100), {program(77, "glxgears"), kOtherUser}),
            Lines{"12:00:01 on: opened by glxgears (77), a program of another user"});
  EXPECT_EQ(note_state(log, kOn, at(4000)), Lines{});
  // The opens of the last moment on do not explain the next wake.
  EXPECT_EQ(note_openers(log, at(4500), {program(78, "glxgears")}), Lines{});
  EXPECT_EQ(note_state(log, kOff, at(4600)), Lines{"12:00:04 off: on for 3.6 s"});
  EXPECT_EQ(note_state(log, kOn, at(5000)), Lines{});
  // Too late: the window after the wake is over.
  EXPECT_EQ(note_openers(log, at(7100), {program(79, "glxgears")}), Lines{});
  EXPECT_EQ(note_state(log, kOn, at(7100)),
            Lines{"12:00:05 on: no program opened it: the kernel or the firmware woke it"});
  // The wake counted once, for the opener seen first.
  EXPECT_EQ(cause_lines(log),
            (Lines{"glxgears (77): 1 wake, 3.6 s", "the kernel or the firmware: 1 wake, 0.0 s"}));
}

// The window around a wake, at its edges: it opens with the read that saw
// the chip asleep, and closes kResumeSlackMs after the read that sees the
// resume done (at once for a quick one), so that an open noticed at the end
// of a slow resume explains it and one of a chip already awake does not.
TEST(WakeLog, TheWindowAroundAWakeAtItsEdges) {
  const long long kSlack = kResumeSlackMs;
  struct Row {
    const char* what;
    long long resumed_ms;  // when the resume is seen done, after the wake at 1000
    long long opened_ms;   // when the open is noticed
    bool explains;
  };
  const Row rows[] = {
      {"a quick resume, at the window's end", 1000, 1000 + kSlack, true},
      {"a quick resume, just after", 1000, 1000 + kSlack + 1, false},
      {"an open of an awake chip 1 s after", 1000, 2000, false},
      {"a resume of 1.5 s, the open at its end", 2500, 2500, true},
      {"a resume of 1.5 s, at the window's end", 2500, 2500 + kSlack, true},
      {"a resume of 1.5 s, just after", 2500, 2500 + kSlack + 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WakeLog log = begin_wake_log(kOff, 0);
    EXPECT_EQ(note_state(log, kOn, at(1000), {}, SwitchedOn::No, row.resumed_ms > 1000), Lines{});
    // The reads every 100 ms, resuming until it is done.
    Lines said;
    bool opened = false;
    for (long long t = 1100; t <= 4000 && wake_pending(log); t += 100) {
      if (!opened && row.opened_ms <= t) {
        said = note_openers(log, at(row.opened_ms), {program(77, "glxgears")});
        opened = true;
      }
      if (!said.empty()) break;
      const Lines read = note_state(log, kOn, at(t), {}, SwitchedOn::No, t < row.resumed_ms);
      said.insert(said.end(), read.begin(), read.end());
    }
    EXPECT_EQ(said, Lines{row.explains ? "12:00:01 on: opened by glxgears (77)"
                                       : "12:00:01 on: no program opened it: the kernel or the "
                                         "firmware woke it"});
  }
  // Before the wake: an open noticed before the read that saw the chip
  // asleep did not wake it; one noticed after that read did.
  WakeLog log = begin_wake_log(kOff, 0);
  note_openers(log, at(1000), {program(77, "glxgears")});
  note_state(log, kOff, at(1000));
  EXPECT_EQ(note_state(log, kOn, at(1100)), Lines{});
  EXPECT_EQ(note_state(log, kOff, at(2000)),
            (Lines{"12:00:01 on: no program opened it: the kernel or the firmware woke it",
                   "12:00:02 off: on for 0.9 s"}));
  note_openers(log, at(2001), {program(78, "glxgears")});
  EXPECT_EQ(note_state(log, kOn, at(2100)), Lines{"12:00:02 on: opened by glxgears (78)"});
}

TEST(WakeLog, EveryOpenerOfTheMomentIsNamedAndCountedOnce) {
  WakeLog log = begin_wake_log(kOff, 0);
  note_openers(log, at(100), {program(20, "app"), program(10, "app")});
  note_openers(log, at(150), {program(10, "app"), kClosedAtOnce, kClosedAtOnce});
  EXPECT_EQ(note_state(log, kOn, at(200)),
            Lines{"12:00:00 on: opened by app (10), app (20), a program that closed it at once"});
  EXPECT_EQ(log.wakes, 1);
  // Counted once, for the first seen; the same program's PIDs all shown.
  EXPECT_EQ(cause_lines(log), Lines{"app (10, 20): 1 wake, 0.0 s"});
}

// An opener no look found is said as what is known of it, and counted so.
TEST(WakeLog, WhatIsKnownOfAnOpenerNotFound) {
  const std::pair<Opener::Kind, const char*> rows[] = {
      {Opener::Kind::OtherUser, "a program of another user"},
      {Opener::Kind::ClosedAtOnce, "a program that closed it at once"},
      {Opener::Kind::Unnamed, "a program that could not be named"},
  };
  for (const auto& [kind, said] : rows) {
    WakeLog log = begin_wake_log(kOff, 0);
    note_openers(log, at(100), {Opener{kind, 0, ""}});
    EXPECT_EQ(note_state(log, kOn, at(200)), Lines{std::string("12:00:00 on: opened by ") + said});
    EXPECT_EQ(cause_lines(log), Lines{std::string(said) + ": 1 wake, 0.0 s"});
  }
}

TEST(WakeLog, AUsbDevicePluggedInWakesItsFunction) {
  WakeLog log = begin_wake_log(kOff, 0);
  EXPECT_EQ(note_state(log, kOn, at(3000)), Lines{});
  EXPECT_EQ(note_state(log, kOn, at(5000), {"USB-C Dock", "USB-C Dock", "SSD"}),
            Lines{"12:00:03 on: woken by USB device USB-C Dock, USB device SSD"});
  EXPECT_EQ(cause_lines(log), Lines{"USB device USB-C Dock: 1 wake, 0.0 s"});
  // One plugged in for a moment, gone before the wake's line: still named,
  // once, beside one plugged in since.
  note_state(log, kOff, at(9000));
  EXPECT_EQ(note_state(log, kOn, at(10000), {"Phone"}), Lines{});
  EXPECT_EQ(note_state(log, kOff, at(11000)),
            (Lines{"12:00:10 on: woken by USB device Phone", "12:00:11 off: on for 1.0 s"}));
  note_state(log, kOn, at(12000), {"Phone"});
  EXPECT_EQ(note_state(log, kOn, at(14000), {"Phone", "SSD"}),
            Lines{"12:00:12 on: woken by USB device Phone, USB device SSD"});
  EXPECT_EQ(cause_lines(log), (Lines{"USB device Phone: 2 wakes, every 2.0 s, 0.5 s each",
                                     "USB device USB-C Dock: 1 wake, 6.0 s"}));
}

// Process names and USB products are others' text: a terminal never obeys it.
TEST(WakeLog, NamesOthersChoseAreShownSafely) {
  WakeLog log = begin_wake_log(kOff, 0);
  note_openers(log, at(100), {program(5, "x\x1b[2J")});
  EXPECT_EQ(note_state(log, kOn, at(200)), Lines{"12:00:00 on: opened by x\\x1b[2J (5)"});
  note_state(log, kOff, at(1000));
  note_state(log, kOn, at(2000));
  EXPECT_EQ(
      note_state(log, kOff, at(2100), {"Dock\a\xff"}),
      (Lines{"12:00:02 on: woken by USB device Dock\\x07\\xff", "12:00:02 off: on for 0.1 s"}));
  EXPECT_EQ(cause_lines(log),
            (Lines{"x\\x1b[2J (5): 1 wake, 0.8 s", "USB device Dock\\x07\\xff: 1 wake, 0.1 s"}));
}

// The first line says what is watched and how the watch ends.
TEST(WakeLog, TheFirstLineSaysHowItEnds) {
  const std::tuple<std::optional<long long>, bool, const char*> rows[] = {
      {std::nullopt, true, "; Ctrl-C to stop"},  {std::nullopt, false, "until stopped"},
      {60000, true, "for 60 s; Ctrl-C to stop"}, {60000, false, "for 60 s"},
      {999999999000, false, "for 999999999 s"},  {150, false, "for 0.2 s"},
  };
  for (const auto& [limit_ms, at_terminal, until] : rows)
    EXPECT_EQ(until_text(limit_ms, at_terminal), until);
  EXPECT_EQ(watching_line("0000:01:00.0", "for 60 s"),
            "Watching the NVIDIA GPU (0000:01:00.0) for 60 s");
  EXPECT_EQ(watching_line("0000:01:00.0", "; Ctrl-C to stop"),
            "Watching the NVIDIA GPU (0000:01:00.0); Ctrl-C to stop");
  EXPECT_EQ(watching_line("", "until stopped"), "Watching the NVIDIA GPU until stopped");
}

TEST(WakeLog, HeldThroughoutIsNoWake) {
  WakeLog log = begin_wake_log(kOn, 0);
  EXPECT_EQ(start_line(at(0), "on (used by Xorg (913))"),
            "12:00:00 NVIDIA GPU is on (used by Xorg (913))");
  EXPECT_EQ(note_openers(log, at(100), {program(4242, "nvidia-smi")}), Lines{});
  EXPECT_EQ(note_state(log, kOn, at(100)), Lines{});
  EXPECT_EQ(ended(log, 60000),
            Lines{"Watched for 1 min: 0 wakes, the NVIDIA GPU on 100% of the time"});
}

TEST(WakeLog, UnknownStatesAndTheEndOfAPendingWake) {
  WakeLog log = begin_wake_log(PowerState::Unknown, 0);
  EXPECT_EQ(note_state(log, kOff, at(1000)), Lines{"12:00:01 off"});
  EXPECT_EQ(note_state(log, PowerState::Unknown, at(2000)), Lines{"12:00:02 unknown"});
  EXPECT_EQ(note_state(log, kOn, at(3000)), Lines{});
  EXPECT_EQ(note_state(log, PowerState::Unknown, at(3500)),
            (Lines{"12:00:03 on: no program opened it: the kernel or the firmware woke it",
                   "12:00:03 unknown"}));
  EXPECT_EQ(note_state(log, kOn, at(4000)), Lines{});
  // Ended (SECONDS, a signal) within the window: the wake is told first.
  EXPECT_EQ(
      ended(log, 4100, {"Dock"}),
      (Lines{"12:00:04 on: woken by USB device Dock",
             "Watched for 4.1 s: 2 wakes, the NVIDIA GPU on 15% of the time",
             "  the kernel or the firmware: 1 wake, 0.5 s", "  USB device Dock: 1 wake, 0.1 s"}));
}

TEST(WakeLog, CausesByMostWakesThenFirstSeen) {
  WakeLog log = begin_wake_log(kOff, 0);
  long long t = 0;
  const auto wake = [&](std::vector<Opener> openers) {
    t += 10000;
    note_openers(log, at(t), openers);
    note_state(log, kOn, at(t));
    note_state(log, kOff, at(t + 500));
  };
  wake({kOtherUser});
  wake({program(5, "nvtop")});
  wake({program(6, "nvidia-smi")});
  wake({program(5, "nvtop")});
  wake({program(7, "nvidia-smi")});
  wake({program(8, "nvidia-smi")});
  wake({kOtherUser});
  wake({kClosedAtOnce});
  wake({});
  note_state(log, kOn, at(t + 5000));
  note_state(log, kOff, at(t + 5100));
  EXPECT_EQ(ended(log, 100000),
            (Lines{"Watched for 1 min 40 s: 10 wakes, the NVIDIA GPU on 5% of the time",
                   "  nvidia-smi (6, 7, 8): 3 wakes, every 15.0 s, 0.5 s each",
                   "  a program of another user: 2 wakes, every 1 min, 0.5 s each",
                   "  nvtop (5): 2 wakes, every 20.0 s, 0.5 s each",
                   "  the kernel or the firmware: 2 wakes, every 5.0 s, 0.3 s each",
                   "  a program that closed it at once: 1 wake, 0.5 s"}));
}

// A switch turned on at the wake woke it, where no open did and no USB
// device was there; an opener in the window still comes first.
TEST(WakeLog, ASwitchTurnedOnIsNamed) {
  const std::tuple<SwitchedOn, const char*, const char*> rows[] = {
      {SwitchedOn::ControlOn, "on: power/control was set to on", "power/control set to on"},
      {SwitchedOn::Bbswitch, "on: bbswitch turned it on", "bbswitch turned it on"},
  };
  for (const auto& [switched, said, cause] : rows) {
    WakeLog log = begin_wake_log(kOff, 0);
    EXPECT_EQ(note_state(log, kOn, at(1000), {}, switched), Lines{});
    EXPECT_EQ(note_state(log, kOff, at(1500)),
              (Lines{std::string("12:00:01 ") + said, "12:00:01 off: on for 0.5 s"}));
    EXPECT_EQ(note_state(log, kOn, at(3000), {}, switched), Lines{});
    EXPECT_EQ(note_openers(log, at(3100), {program(9, "optirun")}),
              Lines{"12:00:03 on: opened by optirun (9)"});
    EXPECT_EQ(cause_lines(log),
              (Lines{std::string(cause) + ": 1 wake, 0.5 s", "optirun (9): 1 wake, 0.0 s"}));
  }
}

// A poller that starts a process each time: its PIDs shown up to a few,
// then counted.
TEST(WakeLog, APidListIsBounded) {
  for (const int polls : {5, 6, 529}) {
    WakeLog log = begin_wake_log(kOff, 0);
    std::string pids;
    for (int i = 0; i < polls; ++i) {
      note_openers(log, at(i * 1000), {program(100 + i, "nvidia-smi")});
      note_state(log, kOn, at(i * 1000 + 10));
      note_state(log, kOff, at(i * 1000 + 500));
      pids += (i == 0 ? "" : ", ") + std::to_string(100 + i);
    }
    EXPECT_EQ(cause_lines(log),
              Lines{"nvidia-smi (" + (polls <= 5 ? pids : std::to_string(polls) + " processes") +
                    "): " + std::to_string(polls) + " wakes, every 1.0 s, 0.5 s each"});
  }
}

// A gap in the reading and opens lost: said at once, and the summary's
// figures then say they are at least what they show.
TEST(WakeLog, WhatWasNotSeenIsSaid) {
  WakeLog log = begin_wake_log(kOff, 0);
  EXPECT_EQ(note_gap(log, 1000, at(41200)),
            "12:00:41 not read for 40.2 s: a wake then may be missed");
  EXPECT_EQ(note_opens_lost(log, at(42000)),
            "12:00:42 opens lost: the kernel's queue of notifications overflowed");
  note_openers(log, at(42000), {program(7, "nvtop")});
  note_state(log, kOn, at(42000));
  EXPECT_EQ(ended(log, 50000),
            (Lines{"Watched for 50.0 s: at least 1 wake, the NVIDIA GPU on 16% of the time; "
                   "not read for 40.2 s; opens lost 1 time",
                   "  nvtop (7): 1 wake, 8.0 s"}));
}

// A wake whose opens the kernel dropped is not put on the firmware: the
// overflow read while it waited for its cause, or with the read that saw
// it. One seen at a later read, with nothing lost since, still is.
TEST(WakeLog, AWakeWhoseOpensWereLostIsNotTheFirmwares) {
  const char* const lost = "12:00:01 on: no open seen, but opens cannot all be followed";
  const char* const firmware =
      "12:00:01 on: no program opened it: the kernel or the firmware woke it";
  struct Row {
    const char* what;
    long long lost_at;  // when the overflow is read; the wake is seen at 1000
    const char* line;
  } rows[] = {
      {"lost while the wake waited", 1100, lost},
      {"lost with the read that saw it", 1000, lost},
      {"lost before the read before it", 500, firmware},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WakeLog log = begin_wake_log(kOff, 0);
    if (row.lost_at < 1000) note_opens_lost(log, at(row.lost_at));
    if (row.lost_at < 1000) note_state(log, kOff, at(row.lost_at));
    if (row.lost_at == 1000) note_opens_lost(log, at(1000));
    EXPECT_EQ(note_state(log, kOn, at(1000)), Lines{});
    if (row.lost_at > 1000) note_opens_lost(log, at(row.lost_at));
    EXPECT_EQ(note_state(log, kOff, at(1500)), (Lines{row.line, "12:00:01 off: on for 0.5 s"}));
  }
}

// With the kernel's counts over the watch, the share is theirs and says
// so, through gaps too; the spans of the lines stay as seen.
TEST(WakeLog, TheShareByTheKernelsCount) {
  WakeLog log = begin_wake_log(kOff, 0);
  note_openers(log, at(1000), {program(7, "nvtop")});
  note_state(log, kOn, at(1000));
  EXPECT_EQ(note_state(log, kOff, at(4100)), Lines{"12:00:04 off: on for 3.1 s"});
  end_wake_log(log, at(10000));
  EXPECT_EQ(summary_line(log, 10000),
            "Watched for 10.0 s: 1 wake, the NVIDIA GPU on 31% of the time");
  EXPECT_EQ(summary_line(log, 10000, ChipShare{2600, 10000, 0, false}),
            "Watched for 10.0 s: 1 wake, the NVIDIA GPU on 26% of the time, by the kernel's count");
  EXPECT_EQ(summary_line(log, 10000, ChipShare{2600, 10000, 0, true}),
            "Watched for 10.0 s: 1 wake, the NVIDIA GPU on at least 26% of the time, by the "
            "kernel's count");
  note_gap(log, 4100, at(9000));
  EXPECT_EQ(summary_line(log, 10000, ChipShare{2600, 10000, 1, false}),
            "Watched for 10.0 s: at least 1 wake, the NVIDIA GPU on 26% of the time, by the "
            "kernel's count; not read for 4.9 s");
}

// Where some opens cannot be followed, a wake with no open seen is not put
// on the kernel or the firmware.
TEST(WakeLog, NoOpenSeenWhereOpensAreNotAllFollowed) {
  WakeLog log = begin_wake_log(kOff, 0);
  log.opens_followed = false;
  note_state(log, kOn, at(1000));
  EXPECT_EQ(note_state(log, kOff, at(1500)),
            (Lines{"12:00:01 on: no open seen, but opens cannot all be followed",
                   "12:00:01 off: on for 0.5 s"}));
  EXPECT_EQ(cause_lines(log), Lines{"no open seen, but opens not all followed: 1 wake, 0.5 s"});
}

TEST(DurationText, TenthsThenMinutesThenHours) {
  const std::pair<long long, const char*> rows[] = {
      {0, "0.0 s"},           {49, "0.0 s"},
      {50, "0.1 s"},          {200, "0.2 s"},
      {5049, "5.0 s"},        {59949, "59.9 s"},
      {59950, "1 min"},       {60000, "1 min"},
      {65000, "1 min 5 s"},   {3599499, "59 min 59 s"},
      {3599500, "1 h"},       {3600000, "1 h"},
      {3780000, "1 h 3 min"}, {90000000, "25 h"},
      {-5, "0.0 s"},
  };
  for (const auto& [ms, expected] : rows) EXPECT_EQ(duration_text(ms), expected) << ms;
}

TEST(ShareText, WholePercentsNeverNoneForSome) {
  const std::tuple<long long, long long, const char*> rows[] = {
      {0, 1000, "0%"},
      {0, 0, "0%"},
      {5, 0, "0%"},
      {1, 1000, "under 1%"},
      {4, 1000, "under 1%"},
      {5, 1000, "1%"},
      {270, 1000, "27%"},
      {2745, 10000, "27%"},
      {2750, 10000, "28%"},
      {994, 1000, "99%"},
      {995, 1000, "over 99%"},
      {999, 1000, "over 99%"},
      {1000, 1000, "100%"},
      {1200, 1000, "100%"},
      {3'000'000'000'000, 9'000'000'000'000, "33%"},
  };
  for (const auto& [part, whole, expected] : rows)
    EXPECT_EQ(share_text(part, whole), expected) << part << "/" << whole;
}

TEST(ClockText, TheLocalTimeOfDay) {
  const char* zone = std::getenv("TZ");
  const std::string saved = zone ? zone : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(clock_text(0), "00:00:00");
  EXPECT_EQ(clock_text(86400 * 365 + 3600 * 13 + 60 * 4 + 9), "13:04:09");
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(clock_text(3600 * 3 + 7), "22:00:07");
  if (zone) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace

namespace {

TEST(WakeLog, WhatHeldTheGpuThroughoutNamedAsStatusDoes) {
  EXPECT_EQ(held_line({}), std::nullopt);
  EXPECT_EQ(held_line({GpuHolder{900, "pipewire", "/dev/snd/controlC1"}}),
            "held throughout by pipewire (900)");
  // By PID, each once, a name others chose shown as status shows it.
  EXPECT_EQ(held_line({GpuHolder{913, "Xorg", "/dev/nvidia0"},
                       GpuHolder{900, "pipewire", "/dev/snd/controlC1"},
                       GpuHolder{900, "pipewire", "/dev/snd/pcmC1D3p"},
                       GpuHolder{950, "bad\x1b[2J", "/dev/nvidia0"}}),
            "held throughout by pipewire (900), Xorg (913), bad\\x1b[2J (950)");
}

}  // namespace
