// The chip's state is read some ten times a second and each open is told at
// once; a wake is put down to the opens seen around it, so the two need not
// come in order.
#include "watch/wake_log.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "nvidia/gpu_holders.h"
#include "text/share.h"
#include "text/visible.h"

namespace {

std::string two_digits(int value) {
  std::string text = std::to_string(value);
  return text.size() < 2 ? "0" + text : text;
}

std::string count_text(int wakes) {
  return std::to_string(wakes) + (wakes == 1 ? " wake" : " wakes");
}

std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

// Counts a wake of WHEN_MS for the cause at INDEX, whose time on it is from
// now on.
void credit(WakeLog& log, size_t index, long long when_ms) {
  WakeCause& cause = log.causes[index];
  if (cause.wakes == 0) cause.first_ms = when_ms;
  cause.last_ms = when_ms;
  ++cause.wakes;
  log.on_cause = index;
}

// The index of the cause in the log's tally, added with no wakes when new.
size_t tally(WakeLog& log, WakeCause::Kind kind, std::string_view name) {
  const auto found = std::find_if(log.causes.begin(), log.causes.end(), [&](const WakeCause& c) {
    return c.kind == kind && c.name == name;
  });
  if (found != log.causes.end()) return static_cast<size_t>(found - log.causes.begin());
  log.causes.push_back(WakeCause{kind, std::string(name), {}, 0});
  return log.causes.size() - 1;
}

std::string unseen_name(Opener::Kind kind) {
  switch (kind) {
    case Opener::Kind::OtherUser: return "a program of another user";
    case Opener::Kind::ClosedAtOnce: return "a program that closed it at once";
    case Opener::Kind::Untraced: return "a program not traced";
    case Opener::Kind::Unnamed:
    case Opener::Kind::Program: break;
  }
  return "a program that could not be named";
}

WakeCause::Kind cause_kind(Opener::Kind kind) {
  switch (kind) {
    case Opener::Kind::OtherUser: return WakeCause::Kind::OtherUser;
    case Opener::Kind::ClosedAtOnce: return WakeCause::Kind::ClosedAtOnce;
    case Opener::Kind::Unnamed: return WakeCause::Kind::Unnamed;
    case Opener::Kind::Untraced: return WakeCause::Kind::Untraced;
    case Opener::Kind::Program: break;
  }
  return WakeCause::Kind::Program;
}

// Counts the wake once, for the opener seen first: the others opened a chip
// it had woken. The same program's other processes join its PIDs.
void count_wake(WakeLog& log, long long when_ms, const std::vector<Opener>& openers) {
  const Opener& first = openers.front();
  const WakeCause::Kind kind = cause_kind(first.kind);
  const size_t index = tally(log, kind, first.name);
  credit(log, index, when_ms);
  WakeCause& cause = log.causes[index];
  if (kind != WakeCause::Kind::Program) return;
  for (const Opener& opener : openers) {
    if (opener.kind == Opener::Kind::Program && opener.name == first.name &&
        std::find(cause.pids.begin(), cause.pids.end(), opener.pid) == cause.pids.end())
      cause.pids.push_back(opener.pid);
  }
}

// "HH:MM:SS on: opened by nvidia-smi (4242), a program of another user"
std::string opened_line(WakeLog& log, const WatchTime& when, const std::vector<Opener>& openers) {
  count_wake(log, when.ms, openers);
  GpuUsers programs;
  std::vector<std::string> unseen;
  for (const Opener& opener : openers) {
    if (opener.kind == Opener::Kind::Program) {
      programs.processes.push_back(GpuHolder{opener.pid, opener.name, ""});
    } else {
      unseen.emplace_back(unseen_name(opener.kind));
    }
  }
  std::string named = programs.empty() ? std::string() : describe_users(programs);
  if (!unseen.empty()) named += (named.empty() ? "" : ", ") + join(unseen);
  return when.clock + " on: opened by " + named;
}

// A span on ended: the watch's, and its cause's where it was a wake's.
void add_time_on(WakeLog& log, long long span) {
  log.on_ms += span;
  if (log.on_cause) log.causes[*log.on_cause].on_ms += span;
  log.on_cause.reset();
}

// Whether an open noticed now may have woken the pending wake: its resume
// not yet seen done, or done no longer than the slack ago.
bool in_window(const WakeLog& log, long long now_ms) {
  return !log.resumed_ms || now_ms <= *log.resumed_ms + kResumeSlackMs;
}

void end_pending(WakeLog& log) {
  log.pending.reset();
  log.resumed_ms.reset();
  log.pending_usb.clear();
  log.pending_switch = SwitchedOn::No;
  log.pending_lost = false;
}

// The line of a wake no open explains, once the window after it is over.
std::string unexplained_line(WakeLog& log, const std::vector<std::string>& usb_now) {
  const WatchTime when = *log.pending;
  std::vector<std::string> usb_devices = std::move(log.pending_usb);
  const SwitchedOn switched = log.pending_switch;
  const bool lost = log.pending_lost;
  end_pending(log);
  if (usb_devices.empty() && usb_now.empty() && switched == SwitchedOn::ControlOn) {
    credit(log, tally(log, WakeCause::Kind::ControlOn, ""), when.ms);
    return when.clock + " on: power/control was set to on";
  }
  if (usb_devices.empty() && usb_now.empty() && switched == SwitchedOn::Bbswitch) {
    credit(log, tally(log, WakeCause::Kind::Bbswitch, ""), when.ms);
    return when.clock + " on: bbswitch turned it on";
  }
  usb_devices.insert(usb_devices.end(), usb_now.begin(), usb_now.end());
  if (usb_devices.empty() && (lost || !log.opens_followed)) {
    credit(log, tally(log, WakeCause::Kind::NotFollowed, ""), when.ms);
    return when.clock + " on: no open seen, but opens cannot all be followed";
  }
  if (usb_devices.empty()) {
    credit(log, tally(log, WakeCause::Kind::Kernel, ""), when.ms);
    return when.clock + " on: no program opened it: the kernel or the firmware woke it";
  }
  // Counted once, for the first device; the line names them all.
  credit(log, tally(log, WakeCause::Kind::UsbDevice, usb_devices.front()), when.ms);
  std::vector<std::string> named;
  for (const std::string& product : usb_devices) {
    // The product is the device's own text: shown as describe_users shows it.
    const std::string name = "USB device " + visible_text(product);
    if (std::find(named.begin(), named.end(), name) == named.end()) named.push_back(name);
  }
  return when.clock + " on: woken by " + join(named);
}

std::string cause_name(const WakeCause& cause) {
  switch (cause.kind) {
    case WakeCause::Kind::Program: {
      if (cause.pids.size() > kMostPidsShown)
        return visible_text(cause.name) + " (" + std::to_string(cause.pids.size()) + " processes)";
      std::vector<pid_t> pids = cause.pids;
      std::sort(pids.begin(), pids.end());
      std::vector<std::string> numbers;
      numbers.reserve(pids.size());
      for (const pid_t pid : pids) numbers.push_back(std::to_string(pid));
      return visible_text(cause.name) + " (" + join(numbers) + ")";
    }
    case WakeCause::Kind::OtherUser: return unseen_name(Opener::Kind::OtherUser);
    case WakeCause::Kind::ClosedAtOnce: return unseen_name(Opener::Kind::ClosedAtOnce);
    case WakeCause::Kind::Unnamed: return unseen_name(Opener::Kind::Unnamed);
    case WakeCause::Kind::Untraced: return unseen_name(Opener::Kind::Untraced);
    case WakeCause::Kind::UsbDevice: return "USB device " + visible_text(cause.name);
    case WakeCause::Kind::NotFollowed: return "no open seen, but opens not all followed";
    case WakeCause::Kind::ControlOn: return "power/control set to on";
    case WakeCause::Kind::Bbswitch: return "bbswitch turned it on";
    case WakeCause::Kind::Kernel: break;
  }
  return "the kernel or the firmware";
}

}  // namespace

std::string clock_text(long long seconds_since_epoch) {
  const time_t seconds = static_cast<time_t>(seconds_since_epoch);
  tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return "--:--:--";
  return two_digits(local.tm_hour) + ":" + two_digits(local.tm_min) + ":" +
         two_digits(local.tm_sec);
}

std::string duration_text(long long milliseconds) {
  milliseconds = std::max(milliseconds, 0LL);
  const long long tenths = (milliseconds + 50) / 100;
  if (tenths < 600) return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
  // Whole units from here on, the smaller left out when it is 0.
  const auto two_units = [](long long count, long long per, const char* unit, const char* small) {
    std::string text = std::to_string(count / per);
    text += unit;
    if (count % per != 0) {
      text += ' ';
      text += std::to_string(count % per);
      text += small;
    }
    return text;
  };
  const long long seconds = (milliseconds + 500) / 1000;
  if (seconds < 3600) return two_units(seconds, 60, " min", " s");
  return two_units((milliseconds + 30000) / 60000, 60, " h", " min");
}

WakeLog begin_wake_log(PowerState state, long long now_ms) {
  WakeLog log;
  log.state = state;
  log.started_ms = now_ms;
  log.changed_ms = now_ms;
  return log;
}

std::string until_text(std::optional<long long> limit_ms, bool at_terminal) {
  // SECONDS as given, however many; a test's limit of a fraction as a span.
  std::string until;
  if (limit_ms && *limit_ms % 1000 == 0) {
    until = "for " + std::to_string(*limit_ms / 1000) + " s";
  } else if (limit_ms) {
    until = "for " + duration_text(*limit_ms);
  } else if (!at_terminal) {
    until = "until stopped";
  }
  // At a terminal the watch may always be ended sooner.
  if (at_terminal) until += "; Ctrl-C to stop";
  return until;
}

std::string watching_line(std::string_view address, std::string_view until) {
  std::string line = "Watching the NVIDIA GPU";
  if (!address.empty()) line += " (" + std::string(address) + ")";
  if (!until.starts_with(";")) line += " ";
  return line + std::string(until);
}

std::string start_line(const WatchTime& now, std::string_view state_text) {
  return now.clock + " NVIDIA GPU is " + std::string(state_text);
}

std::vector<std::string> note_openers(WakeLog& log, const WatchTime& now,
                                      const std::vector<Opener>& openers) {
  for (const Opener& opener : openers) log.openers.emplace_back(now.ms, opener);
  if (!log.pending || openers.empty() || !in_window(log, now.ms)) return {};
  const WatchTime when = *log.pending;
  end_pending(log);
  return {opened_line(log, when, openers)};
}

bool wake_pending(const WakeLog& log) { return log.pending.has_value(); }

bool needs_usb_devices(const WakeLog& log, PowerState state) {
  return wake_pending(log) || (state == PowerState::On && log.state != PowerState::On);
}

namespace {

// A wake seen now: its line where the openers noticed since the read
// before, which saw the chip asleep, explain it; else it waits for them.
std::optional<std::string> note_wake(WakeLog& log, const WatchTime& now,
                                     const std::vector<std::string>& usb_devices,
                                     SwitchedOn switched, bool resuming) {
  ++log.wakes;
  std::vector<Opener> openers;
  for (const auto& seen : log.openers) {
    if (std::find(openers.begin(), openers.end(), seen.second) == openers.end())
      openers.push_back(seen.second);
  }
  if (!openers.empty()) return opened_line(log, now, openers);
  log.pending = now;
  log.resumed_ms = resuming ? std::nullopt : std::optional<long long>(now.ms);
  log.pending_usb = usb_devices;
  log.pending_switch = switched;
  log.pending_lost = log.lost_since_read;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> note_state(WakeLog& log, PowerState state, const WatchTime& now,
                                    const std::vector<std::string>& usb_devices,
                                    SwitchedOn switched, bool resuming) {
  std::vector<std::string> lines;
  if (log.pending && state == PowerState::On && !resuming && !log.resumed_ms)
    log.resumed_ms = now.ms;
  if (log.pending &&
      (state != PowerState::On || (log.resumed_ms && now.ms >= *log.resumed_ms + kResumeSlackMs)))
    lines.push_back(unexplained_line(log, usb_devices));
  if (state != log.state) {
    const PowerState before = log.state;
    const long long span = now.ms - log.changed_ms;
    if (before == PowerState::On) add_time_on(log, span);
    log.state = state;
    log.changed_ms = now.ms;
    if (state == PowerState::On) {
      if (std::optional<std::string> line = note_wake(log, now, usb_devices, switched, resuming))
        lines.push_back(std::move(*line));
    } else if (state == PowerState::Off) {
      lines.push_back(now.clock + " off" +
                      (before == PowerState::On ? ": on for " + duration_text(span) : ""));
    } else {
      lines.push_back(now.clock + " unknown");
    }
  }
  // Opens noticed before this read either woke what it saw or opened a chip
  // it saw asleep or already awake after them: none woke a later wake.
  log.openers.clear();
  log.lost_since_read = false;
  return lines;
}

std::string note_gap(WakeLog& log, long long last_read_ms, const WatchTime& now) {
  log.unread_ms += now.ms - last_read_ms;
  return now.clock + " not read for " + duration_text(now.ms - last_read_ms) +
         ": a wake then may be missed";
}

std::string note_opens_lost(WakeLog& log, const WatchTime& now) {
  ++log.opens_lost;
  log.lost_since_read = true;
  if (log.pending) log.pending_lost = true;
  return now.clock + " opens lost: the kernel's queue of notifications overflowed";
}

std::vector<std::string> end_wake_log(WakeLog& log, const WatchTime& now,
                                      const std::vector<std::string>& usb_devices) {
  std::vector<std::string> lines;
  if (log.pending) lines.push_back(unexplained_line(log, usb_devices));
  if (log.state == PowerState::On) add_time_on(log, now.ms - log.changed_ms);
  log.changed_ms = now.ms;
  return lines;
}

std::string summary_line(const WakeLog& log, long long now_ms,
                         const std::optional<ChipShare>& counted) {
  const long long watched = now_ms - log.started_ms;
  std::string lost;
  if (log.unread_ms > 0) lost += "; not read for " + duration_text(log.unread_ms);
  if (log.opens_lost > 0)
    lost += "; opens lost " + std::to_string(log.opens_lost) +
            (log.opens_lost == 1 ? " time" : " times");
  // The wakes are all counted; only some openers went unsearched.
  const std::string untraced =
      log.opens_untraced > 0
          ? "; " + std::to_string(log.opens_untraced) +
                (log.opens_untraced == 1 ? " open not traced" : " opens not traced")
          : "";
  // The kernel's counts hold through gaps and lost opens; the wakes do not.
  const std::string share = counted ? std::string(counted->at_least ? "at least " : "") +
                                          share_text(counted->active_ms, counted->whole_ms) +
                                          " of the time, by the kernel's count"
                                    : share_text(log.on_ms, watched) + " of the time";
  return "Watched for " + duration_text(watched) + ": " + (lost.empty() ? "" : "at least ") +
         count_text(log.wakes) + ", the NVIDIA GPU on " + share + lost + untraced;
}

std::vector<std::string> cause_lines(const WakeLog& log) {
  std::vector<WakeCause> causes = log.causes;
  std::stable_sort(causes.begin(), causes.end(),
                   [](const WakeCause& a, const WakeCause& b) { return a.wakes > b.wakes; });
  std::vector<std::string> lines;
  lines.reserve(causes.size());
  for (const WakeCause& cause : causes) {
    std::string line = cause_name(cause) + ": " + count_text(cause.wakes);
    if (cause.wakes >= 2)
      line += ", every " + duration_text((cause.last_ms - cause.first_ms) / (cause.wakes - 1));
    line += ", " + duration_text(cause.on_ms / std::max(cause.wakes, 1));
    if (cause.wakes >= 2) line += " each";
    lines.push_back(std::move(line));
  }
  return lines;
}

std::optional<std::string> held_line(const std::vector<GpuHolder>& holders) {
  if (holders.empty()) return std::nullopt;
  GpuUsers users;
  users.processes = holders;
  return "held throughout by " + describe_users(users);
}
