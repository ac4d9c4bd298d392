// What `watch` says: a line for each change of the chip's power, with what
// woke it, and the summary at the end. Pure: the times, states and openers
// are given, the lines (without their line ends) are returned.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nvidia/power_state.h"
#include "nvidia/runtime_times.h"
#include "watch/openers.h"

// A moment of the watch: milliseconds of a steady clock for the spans, and
// the local time of day for the lines.
struct WatchTime {
  long long ms = 0;
  std::string clock;  // "HH:MM:SS"
};

// The local time of day of a time since the epoch, as "HH:MM:SS".
std::string clock_text(long long seconds_since_epoch);

// A span: "0.3 s", "59.9 s", "1 min", "1 min 5 s", "2 h", "2 h 3 min".
std::string duration_text(long long milliseconds);

// The time between two reads of the chip's state: a wake of 200 ms is seen.
inline constexpr long long kReadIntervalMs = 100;

// The least time between two batches of notifications read.
inline constexpr long long kBatchMs = 50;

// An open's notification comes when the open returns, once the resume it
// caused is done: an open noticed after the read that saw the chip asleep
// and before this long after its resume was seen done may have woken it.
// Later, it opened a chip already awake.
inline constexpr long long kResumeSlackMs = kReadIntervalMs + kBatchMs;

// Two reads of the chip's state further apart than this (the watch stopped,
// or starved) leave a gap in which a wake may have gone unseen.
inline constexpr long long kGapMs = 2000;

// A program's PIDs shown in the summary up to this many, then counted.
inline constexpr size_t kMostPidsShown = 5;

// A switch seen on at a wake, which then woke it where no open did.
enum class SwitchedOn { No, ControlOn, Bbswitch };

// What woke the chip, as the summary counts it.
struct WakeCause {
  // NotFollowed: no open was seen, but opens were not all followed.
  enum class Kind {
    Program,
    OtherUser,
    ClosedAtOnce,
    Unnamed,
    Untraced,
    UsbDevice,
    Kernel,
    NotFollowed,
    ControlOn,
    Bbswitch
  };
  Kind kind = Kind::Kernel;
  std::string name;         // a program's comm, or a USB device's product
  std::vector<pid_t> pids;  // a program's, each once
  int wakes = 0;
  long long first_ms = 0;  // its first wake
  long long last_ms = 0;   // its last wake
  long long on_ms = 0;     // the time on after its wakes, to each one's end
};

struct WakeLog {
  PowerState state = PowerState::Unknown;
  long long started_ms = 0;
  long long changed_ms = 0;  // when the state was last seen to change
  long long on_ms = 0;       // time on before the present state began
  int wakes = 0;
  std::vector<WakeCause> causes;  // in the order first seen
  // The cause of the present time on, once told: its span goes to it.
  std::optional<size_t> on_cause;
  // Openers noticed since the last read of the state, each with the time.
  std::vector<std::pair<long long, Opener>> openers;
  // A wake seen with no opener yet, until the window after it ends: its
  // resume seen done, and kResumeSlackMs after.
  std::optional<WatchTime> pending;
  std::optional<long long> resumed_ms;  // when that wake's resume was seen done
  // The USB devices on the GPU's USB controllers when that wake was seen:
  // one pulled out before its line is still what woke it.
  std::vector<std::string> pending_usb;
  SwitchedOn pending_switch = SwitchedOn::No;
  // The kernel dropped notifications while that wake waited, or since the
  // last read: its opens may be among them, so it is not put on the
  // kernel or the firmware.
  bool pending_lost = false;
  bool lost_since_read = false;
  // Whether every open of the GPU's files is seen: else a wake with no
  // open seen is not put down to the kernel or the firmware.
  bool opens_followed = true;
  long long unread_ms = 0;  // the time lost in gaps between reads
  int opens_lost = 0;       // the times the kernel dropped notifications
  int opens_untraced = 0;   // opens whose opener was not searched for
};

// The log of a watch that starts now with the chip in STATE.
WakeLog begin_wake_log(PowerState state, long long now_ms);

// How the watch ends, for its first line: "for 60 s" after LIMIT_MS, else
// "until stopped"; where its input is a terminal, "; Ctrl-C to stop"
// after the limit or alone.
std::string until_text(std::optional<long long> limit_ms, bool at_terminal);

// The first line: "Watching the NVIDIA GPU (0000:01:00.0) UNTIL", without
// the parentheses where the address is not known.
std::string watching_line(std::string_view address, std::string_view until);

// The second: "HH:MM:SS NVIDIA GPU is STATE_TEXT", STATE_TEXT as
// `status` says it ("off", "on (used by Xorg (913))").
std::string start_line(const WatchTime& now, std::string_view state_text);

// Notes the openers seen now; the line of a pending wake they explain.
std::vector<std::string> note_openers(WakeLog& log, const WatchTime& now,
                                      const std::vector<Opener>& openers);

// Whether a wake waits for its cause. While it does, the caller passes the
// USB devices on the GPU's USB controllers to note_state and end_wake_log.
bool wake_pending(const WakeLog& log);

// Whether note_state needs the USB devices with STATE, read now: while a
// wake waits for its cause, and at the wake itself.
bool needs_usb_devices(const WakeLog& log, PowerState state);

// Notes the state read now; the lines of what changed: "HH:MM:SS on: CAUSE",
// "HH:MM:SS off: on for SPAN", "HH:MM:SS unknown". A wake is put down to
// the openers noticed since the read before it; with none, it is told once
// an opener comes, or once the window after it ends (RESUMING: a function
// still resuming, so that the window goes on): then as woken by the USB
// devices there were at the wake or are now, when there are any, else by
// the kernel or the firmware. A wake is counted once, for the cause seen
// first (what woke it), however many its line names.
// SWITCHED, read at the wake: a wake no open explains and no USB device
// was there for is put down to it ("on: power/control was set to on",
// "on: bbswitch turned it on").
std::vector<std::string> note_state(WakeLog& log, PowerState state, const WatchTime& now,
                                    const std::vector<std::string>& usb_devices = {},
                                    SwitchedOn switched = SwitchedOn::No, bool resuming = false);

// Notes a gap in the reading since LAST_READ_MS (longer than kGapMs): the
// line that says so.
std::string note_gap(WakeLog& log, long long last_read_ms, const WatchTime& now);

// Notes that the kernel dropped notifications: the line that says so.
std::string note_opens_lost(WakeLog& log, const WatchTime& now);

// The end of the watch: the line of a wake still pending, if any.
std::vector<std::string> end_wake_log(WakeLog& log, const WatchTime& now,
                                      const std::vector<std::string>& usb_devices = {});

// The summary after end_wake_log: "Watched for SPAN: N wakes, the NVIDIA
// GPU on SHARE of the time"; with gaps in the reading or opens lost, "at
// least N wakes" and what was lost after it. SHARE is the time on as seen,
// or, with the kernel's counts over the watch (COUNTED), theirs: "on 26%
// of the time, by the kernel's count" ("on at least 26%" where they
// prove only that)...
std::string summary_line(const WakeLog& log, long long now_ms,
                         const std::optional<ChipShare>& counted = std::nullopt);

// ...and a line for each cause, most wakes first (the first seen first
// among equals), with how often it woke the GPU (the mean time between its
// wakes, from 2 on) and how long it kept it up (the mean span on after its
// wakes, the last one to the end of the watch if still on): "nvidia-smi
// (4242, 4250): 5 wakes, every 2.0 s, 0.4 s each", "a program of another
// user: 1 wake, 0.3 s", "USB device NAME: ...", "the kernel or the
// firmware: ...". Names and products others chose go through visible_text,
// as in describe_users.
std::vector<std::string> cause_lines(const WakeLog& log);

// ...and, where processes held the GPU's files from the start of the watch
// to its end (HOLDERS), the line that names them as `status` does: "held
// throughout by pipewire (900)"; nothing without any. A GPU kept on by
// them shows no wake.
std::optional<std::string> held_line(const std::vector<GpuHolder>& holders);
