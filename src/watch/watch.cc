// One poll() waits for the notifications, the signals and the next read, so
// that the watch costs next to nothing while nothing happens.
#include "watch/watch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "console/console.h"
#include "nvidia/gpu.h"
#include "nvidia/gpu_functions.h"
#include "nvidia/gpu_holders.h"
#include "nvidia/kernel_files.h"
#include "power/bbswitch.h"
#include "text/digits.h"
#include "text/visible.h"

namespace {

constexpr long long kMostSeconds = 999999999;

// The chip's state, and whether a function is still resuming (a wake's
// opener is told only once it is done).
struct StateRead {
  PowerState state = PowerState::Unknown;
  bool resuming = false;
};

// The chip's state; nothing where the read failed or found the file empty
// (bbswitch's between two writes, a sysfs file that could not be read for
// a moment), which tells of no change.
std::optional<StateRead> read_state(const Watch& watch) {
  if (watch.bbswitch) {
    const std::optional<std::string> text = read_kernel_file(watch.places.bbswitch);
    if (!text || text->find_first_not_of(" \t\n") == std::string::npos) return std::nullopt;
    return StateRead{bbswitch_file_state(*text), false};
  }
  const std::vector<GpuFunction> functions = read_gpu_functions(*watch.gpu);
  if (functions.empty() || !functions.front().runtime_status ||
      functions.front().runtime_status->empty())
    return std::nullopt;
  const bool resuming =
      std::any_of(functions.begin(), functions.end(),
                  [](const GpuFunction& function) { return function.runtime_status == "resuming"; });
  return StateRead{chip_power_state(functions), resuming};
}

// What was switched on at a wake: bbswitch's state is only ever turned on
// by a write; a function's power/control `on` (as `nvidia on` writes it)
// keeps it awake.
SwitchedOn read_switched_on(const Watch& watch) {
  if (watch.bbswitch) return SwitchedOn::Bbswitch;
  for (const GpuFunction& function : read_gpu_functions(*watch.gpu)) {
    if (function.control == "on") return SwitchedOn::ControlOn;
  }
  return SwitchedOn::No;
}

// The GPU's address as bbswitch's file gives it ("0000:01:00.0 ON"); empty
// where it cannot be read.
std::string bbswitch_address(const WatchPlaces& places) {
  const std::optional<std::string> text = read_kernel_file(places.bbswitch);
  if (!text) return "";
  const size_t start = text->find_first_not_of(" \t\n");
  if (start == std::string::npos) return "";
  return visible_text(text->substr(start, text->find_first_of(" \t\n", start) - start));
}

// Each function's time counters; none with bbswitch.
std::vector<std::optional<RuntimeTimes>> read_times(const Watch& watch) {
  std::vector<std::optional<RuntimeTimes>> times;
  if (watch.bbswitch || !watch.gpu) return times;
  for (const GpuFunction& function : read_gpu_functions(*watch.gpu))
    times.push_back(read_runtime_times(function.directory));
  return times;
}

std::vector<std::string> read_usb_devices(const Watch& watch) {
  if (!watch.gpu) return {};
  return find_users(read_gpu_functions(*watch.gpu), {}).usb_devices;
}

void print_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) write_stdout(line + "\n");
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void add_once(std::vector<std::string>& list, const std::string& item) {
  if (!contains(list, item)) list.push_back(item);
}

// One notification, added to the batch's events.
void add_event(Watch& watch, const inotify_event& event, NodeEvents& events) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    events.overflow = true;
    return;
  }
  const auto found =
      std::find_if(watch.watched.begin(), watch.watched.end(),
                   [&event](const std::pair<int, std::string>& w) { return w.first == event.wd; });
  if (found == watch.watched.end()) return;
  const std::string node = found->second;
  // The file is gone (its driver unloaded): nothing more will come.
  if ((event.mask & IN_IGNORED) != 0) {
    watch.watched.erase(found);
    return;
  }
  if ((event.mask & IN_OPEN) != 0) {
    if (contains(events.closed, node)) add_once(events.reopened, node);
    add_once(events.opened, node);
    ++events.opens;
  }
  if ((event.mask & IN_CLOSE) != 0) {
    if (contains(events.opened, node)) add_once(events.shut, node);
    add_once(events.closed, node);
  }
}

// Everything the kernel has queued, in order.
NodeEvents read_notifications(Watch& watch) {
  NodeEvents events;
  if (watch.notifications.fd < 0) return events;
  alignas(inotify_event) char buffer[4096];
  while (true) {
    const ssize_t got = read(watch.notifications.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // EAGAIN: nothing more waits.
    if (got <= 0) break;
    for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(got);) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      at += sizeof event + event.len;
      add_event(watch, event, events);
    }
  }
  return events;
}

// A stop by SIGINT at a terminal, which shows it as "^C" where the cursor
// is: the summary starts on a line of its own. Another stop (SIGTERM, a
// test's pipe) is read and left at that.
void say_stop(int stop_fd) {
  signalfd_siginfo signal{};
  if (read(stop_fd, &signal, sizeof signal) == static_cast<ssize_t>(sizeof signal) &&
      signal.ssi_signo == SIGINT && isatty(STDOUT_FILENO) == 1)
    write_stdout("\n");
}

long long steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd >= 0) close(fd);
}

std::optional<long long> parse_watch_seconds(std::string_view text) {
  if (!is_decimal_digits(text)) return std::nullopt;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text == "0") return std::nullopt;
  if (text.size() > 9) return kMostSeconds;
  return std::stoll(std::string(text));
}

std::optional<Watch> start_watch(const WatchPlaces& places, const WatchTime& now,
                                 std::string_view until) {
  Watch watch;
  watch.places = places;
  watch.bbswitch = kernel_file_exists(places.bbswitch);
  watch.gpu = find_nvidia_gpu(places.pci_devices);
  if (!watch.bbswitch && !watch.gpu) {
    print_bbswitch_unreadable();
    return std::nullopt;
  }
  // The counters first, with the state: the look through /proc below may
  // take a while, which the share must span too.
  watch.times_at_start = read_times(watch);
  GpuNodes nodes;
  std::string state_text;
  PowerState state = PowerState::Unknown;
  if (watch.gpu) {
    const std::vector<GpuFunction> functions = read_gpu_functions(*watch.gpu);
    nodes = gpu_nodes(*watch.gpu, functions);
    if (!watch.bbswitch) {
      state = chip_power_state(functions);
      state_text = chip_power_text(*watch.gpu, functions, places.proc);
    }
  }
  if (watch.bbswitch) {
    state = read_state(watch).value_or(StateRead{}).state;
    state_text = to_text(state);
  }

  bool followed = true;
  watch.notifications = OwnedFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // No instance left (the user's all in use): the power alone is watched.
  if (watch.notifications.fd < 0) {
    print_warning(std::string("Cannot follow who opens the GPU's device files: ") +
                  std::strerror(errno) + "; its wakes are told without their openers");
    followed = false;
  }
  const std::vector<std::string> present = watch.notifications.fd < 0
                                               ? std::vector<std::string>{}
                                               : present_gpu_nodes(nodes, places.dev);
  for (const std::string& relative : present) {
    const std::string path = places.dev + "/" + relative;
    // Watching needs the right to read the file, not an open of it.
    const int descriptor =
        inotify_add_watch(watch.notifications.fd, path.c_str(), IN_OPEN | IN_CLOSE);
    if (descriptor >= 0) {
      watch.watched.emplace_back(descriptor, "/dev/" + relative);
    } else if (errno != ENOENT) {
      print_warning("Cannot follow who opens /dev/" + relative + ": " + std::strerror(errno));
      followed = false;
    }
  }
  watch.openers = track_openers(nodes, places.proc);
  watch.openers.walk_interval_ms = kWalkIntervalMs;
  watch.held_at_start = watch.openers.known;
  watch.log = begin_wake_log(state, now.ms);
  watch.log.opens_followed = followed;
  print_info(watching_line(watch.gpu ? watch.gpu->address : bbswitch_address(places), until));
  write_stdout(start_line(now, state_text) + "\n");
  return watch;
}

void update_watch(Watch& watch, const WatchTime& now) {
  NodeEvents events = read_notifications(watch);
  if (events.overflow) print_lines({note_opens_lost(watch.log, now)});
  // An open of a GPU already awake, with no wake waiting for its cause,
  // wakes nothing: its opener is not searched for (a monitor that keeps
  // the GPU up reopening it, a flood), only its closes followed.
  if (watch.log.state == PowerState::On && !wake_pending(watch.log)) {
    events.opened.clear();
    events.reopened.clear();
    events.shut.clear();
    events.opens = 0;
  }
  if (!events.opened.empty() || !events.closed.empty() || events.overflow)
    print_lines(note_openers(watch.log, now, name_openers(watch.openers, events, now.ms)));
  watch.log.opens_untraced = watch.openers.untraced;
  const std::optional<StateRead> read = read_state(watch);
  if (!read) return;
  const PowerState state = read->state;
  // The USB devices only matter, and are only read, at a wake and while it
  // waits for its cause.
  const bool waking = state == PowerState::On && watch.log.state != PowerState::On;
  print_lines(note_state(
      watch.log, state, now,
      needs_usb_devices(watch.log, state) ? read_usb_devices(watch) : std::vector<std::string>{},
      waking ? read_switched_on(watch) : SwitchedOn::No, read->resuming));
}

void end_watch(Watch& watch, const WatchTime& now) {
  const std::vector<std::optional<RuntimeTimes>> times_at_end = read_times(watch);
  print_lines(
      end_wake_log(watch.log, now,
                   wake_pending(watch.log) ? read_usb_devices(watch) : std::vector<std::string>{}));
  print_info(summary_line(watch.log, now.ms,
                          chip_share(times_between(watch.times_at_start, times_at_end))));
  for (const std::string& line : cause_lines(watch.log)) write_stdout("  " + line + "\n");
  // Held throughout: known since the start (a close forgets a holder) and
  // holding it still.
  std::vector<GpuHolder> held;
  for (const GpuHolder& holder : watch.held_at_start) {
    const bool known = std::any_of(
        watch.openers.known.begin(), watch.openers.known.end(),
        [&holder](const GpuHolder& k) { return k.pid == holder.pid && k.node == holder.node; });
    if (known && holds_node(holder.pid, holder.node, watch.places.proc)) held.push_back(holder);
  }
  if (const std::optional<std::string> line = held_line(held)) write_stdout("  " + *line + "\n");
}

WatchTime time_now() {
  const long long ms = steady_ms();
  return WatchTime{
      ms, clock_text(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()))};
}

bool run_watch(const WatchPlaces& places, std::optional<long long> limit_ms, int stop_fd,
               bool at_terminal) {
  std::optional<Watch> watch = start_watch(places, time_now(), until_text(limit_ms, at_terminal));
  if (!watch) return false;
  const long long end = limit_ms ? watch->log.started_ms + *limit_ms : LLONG_MAX;
  long long next_read = watch->log.started_ms + kReadIntervalMs;
  // The start's own look through /proc, however slow, is no gap.
  long long last_read = std::max(watch->log.started_ms, steady_ms());
  bool notified = false;
  while (true) {
    const long long now = steady_ms();
    if (now >= end) break;
    // After a batch of notifications the next waits kBatchMs: a flood of
    // opens is read in batches, each searched once.
    const bool resting = notified && now < last_read + kBatchMs;
    pollfd waited[] = {{resting ? -1 : watch->notifications.fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const long long wake = resting ? std::min(next_read, last_read + kBatchMs) : next_read;
    const long long timeout = std::clamp(std::min(wake, end) - now, 0LL, kReadIntervalMs);
    if (poll(waited, 2, static_cast<int>(timeout)) < 0 && errno != EINTR)
      stop_with_os_error("cannot wait for the GPU's device files", errno);
    if (waited[1].revents != 0) {
      say_stop(stop_fd);
      break;
    }
    if (!resting) notified = waited[0].revents != 0;
    const WatchTime moment = time_now();
    // Stopped (SIGSTOP, a suspended laptop) or starved: said, not hidden.
    if (moment.ms - last_read > kGapMs) print_lines({note_gap(watch->log, last_read, moment)});
    last_read = moment.ms;
    update_watch(*watch, moment);
    if (moment.ms >= next_read) next_read = moment.ms + kReadIntervalMs;
  }
  end_watch(*watch, time_now());
  return true;
}

bool watch_gpu(std::optional<long long> seconds) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // A hangup (the terminal closed) ends it as SIGTERM does, with its summary.
  sigaddset(&stops, SIGHUP);
  // Blocked, the three wait in the signalfd for the loop to read; one that
  // is ignored (a background job's SIGINT) stays ignored.
  if (sigprocmask(SIG_BLOCK, &stops, nullptr) != 0)
    stop_with_os_error("cannot take SIGINT, SIGTERM and SIGHUP", errno);
  const OwnedFd signals(signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC));
  if (signals.fd < 0) stop_with_os_error("cannot take SIGINT, SIGTERM and SIGHUP", errno);
  // Ctrl-C comes from the terminal the watch reads from.
  return run_watch(WatchPlaces{},
                   seconds ? std::optional<long long>(*seconds * 1000) : std::nullopt, signals.fd,
                   isatty(STDIN_FILENO) == 1);
}
