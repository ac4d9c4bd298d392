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
  const bool resuming = std::any_of(
      functions.begin(), functions.end(),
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

void print_lines(Watch& watch, const std::vector<std::string>& lines, const WatchTime& now) {
  for (const std::string& line : lines) say(watch.output, line + "\n", now);
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void add_once(std::vector<std::string>& list, const std::string& item) {
  if (!contains(list, item)) list.push_back(item);
}

// What a directory's watch is told: its entries made, removed and renamed,
// and their modes changed (a node made is given its mode after).
constexpr uint32_t kDirectoryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;

// Whether RELATIVE was made lately and is still closed to this user.
bool made_unreadable(const Watch& watch, const std::string& relative) {
  return std::any_of(
      watch.made_unreadable.begin(), watch.made_unreadable.end(),
      [&relative](const std::pair<std::string, long long>& m) { return m.first == relative; });
}

void forget_made_unreadable(Watch& watch, const std::string& relative) {
  std::erase_if(watch.made_unreadable, [&relative](const std::pair<std::string, long long>& m) {
    return m.first == relative;
  });
}

// Follows who opens the GPU's file RELATIVE below DEV ("nvidia0",
// "dri/card1") from now on; one that cannot be followed is warned of once.
// JUST_MADE: a file that this user may not read yet is tried again later
// (see Watch::made_unreadable) rather than warned of.
void follow_node(Watch& watch, const std::string& relative, const WatchTime& now,
                 bool just_made = false) {
  const std::string path = watch.places.dev + "/" + relative;
  // Watching needs the right to read the file, not an open of it.
  const int descriptor =
      inotify_add_watch(watch.notifications.fd, path.c_str(), IN_OPEN | IN_CLOSE);
  if (descriptor >= 0) {
    forget_made_unreadable(watch, relative);
    // The same file named again (made between the start's watches and its
    // listing) keeps its one watch.
    const bool known = std::any_of(
        watch.watched.begin(), watch.watched.end(),
        [descriptor](const std::pair<int, std::string>& w) { return w.first == descriptor; });
    if (!known) watch.watched.emplace_back(descriptor, "/dev/" + relative);
    return;
  }
  // Gone again already: nothing to follow.
  if (errno == ENOENT) return;
  const int error = errno;
  if (just_made && (error == EACCES || error == EPERM)) {
    if (!made_unreadable(watch, relative)) watch.made_unreadable.emplace_back(relative, now.ms);
    return;
  }
  forget_made_unreadable(watch, relative);
  watch.log.opens_followed = false;
  if (contains(watch.unfollowable, relative)) return;
  watch.unfollowable.push_back(relative);
  say(watch.output,
      warning_line("Cannot follow who opens /dev/" + relative + ": " + std::strerror(error)), now);
}

// The GPU's file RELATIVE removed: its watch goes with it.
void drop_node(Watch& watch, const std::string& relative) {
  const std::string node = "/dev/" + relative;
  std::erase_if(watch.watched, [&](const std::pair<int, std::string>& w) {
    if (w.second != node) return false;
    inotify_rm_watch(watch.notifications.fd, w.first);
    return true;
  });
}

// Follows the directory PLACE below DEV ("", "dri/", "snd/") for the GPU's
// files made and removed in it, and the GPU's files already there. A
// directory that cannot be followed leaves the files present followed.
void follow_directory(Watch& watch, const std::string& place) {
  const std::string path = place.empty() ? watch.places.dev : watch.places.dev + "/" + place;
  const int descriptor = inotify_add_watch(watch.notifications.fd, path.c_str(), kDirectoryEvents);
  if (descriptor >= 0 && std::none_of(watch.directories.begin(), watch.directories.end(),
                                      [descriptor](const std::pair<int, std::string>& d) {
                                        return d.first == descriptor;
                                      }))
    watch.directories.emplace_back(descriptor, place);
}

// The GPU's files in DEV's directory PLACE ("dri/"; "": all), and their
// watches.
void follow_present_nodes(Watch& watch, const std::string& place, const WatchTime& now) {
  for (const std::string& relative : present_gpu_nodes(watch.openers.nodes, watch.places.dev)) {
    // Made since the start: maybe not given its mode yet.
    if (relative.starts_with(place)) follow_node(watch, relative, now, true);
  }
}

// Whether the GPU's files may be in DEV's subdirectory NAME.
bool holds_gpu_nodes(const GpuNodes& nodes, std::string_view name) {
  return (name == "dri" && !nodes.drm_nodes.empty()) ||
         (name == "snd" && !nodes.sound_cards.empty());
}

// A notification of a followed directory: a file of the GPU made is
// followed, one removed dropped; a dri or snd directory made is followed.
// Any other name costs a comparison.
void add_directory_event(Watch& watch, const std::string& place, const inotify_event& event,
                         std::string_view name, const WatchTime& now) {
  const bool made = (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
  const bool gone = (event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
  const bool moded = (event.mask & IN_ATTRIB) != 0;
  if (name.empty() || (!made && !gone && !moded)) return;
  if ((event.mask & IN_ISDIR) != 0) {
    // A directory removed ends its own watch, which says so.
    if (place.empty() && made && holds_gpu_nodes(watch.openers.nodes, name)) {
      const std::string inner = std::string(name) + "/";
      follow_directory(watch, inner);
      follow_present_nodes(watch, inner, now);
    }
    return;
  }
  const std::string relative = place + std::string(name);
  // A mode changed matters only for a file made closed to this user.
  if (moded && !made && !gone) {
    if (made_unreadable(watch, relative)) follow_node(watch, relative, now, true);
    return;
  }
  if (!is_gpu_node("/dev/" + relative, watch.openers.nodes)) return;
  if (gone) {
    drop_node(watch, relative);
    forget_made_unreadable(watch, relative);
  }
  if (made) follow_node(watch, relative, now, true);
}

// The files made closed to this user that are still closed after
// kModeGraceMs: tried once more, then warned of.
void give_up_on_modes(Watch& watch, const WatchTime& now) {
  std::vector<std::string> late;
  for (const auto& [relative, made_ms] : watch.made_unreadable) {
    if (now.ms - made_ms >= kModeGraceMs) late.push_back(relative);
  }
  for (const std::string& relative : late) follow_node(watch, relative, now);
}

// One notification, added to the batch's events.
void add_event(Watch& watch, const inotify_event& event, std::string_view name, NodeEvents& events,
               const WatchTime& now) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    events.overflow = true;
    return;
  }
  const auto directory =
      std::find_if(watch.directories.begin(), watch.directories.end(),
                   [&event](const std::pair<int, std::string>& d) { return d.first == event.wd; });
  if (directory != watch.directories.end()) {
    if ((event.mask & IN_IGNORED) != 0) {
      watch.directories.erase(directory);
      return;
    }
    const std::string place = directory->second;
    add_directory_event(watch, place, event, name, now);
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
NodeEvents read_notifications(Watch& watch, const WatchTime& now) {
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
      // The name, padded with NULs, of a directory's entry.
      const char* const name_at = buffer + at + sizeof event;
      const size_t room = std::min<size_t>(event.len, static_cast<size_t>(got) - at - sizeof event);
      const std::string_view name(name_at, strnlen(name_at, room));
      at += sizeof event + event.len;
      add_event(watch, event, name, events, now);
    }
  }
  return events;
}

// A stop by SIGINT at a terminal, which shows it as "^C" where the cursor
// is: the summary starts on a line of its own. Another stop (SIGTERM, a
// test's pipe) is read and left at that.
void say_stop(Watch& watch, int stop_fd, const WatchTime& now) {
  signalfd_siginfo signal{};
  if (read(stop_fd, &signal, sizeof signal) == static_cast<ssize_t>(sizeof signal) &&
      signal.ssi_signo == SIGINT && isatty(watch.output.fd) == 1)
    say(watch.output, "\n", now, true);
}

// What ended one wait of the watch's loop.
struct Woken {
  bool notified = false;  // notifications wait
  bool stopped = false;   // the stop descriptor is readable
};

// Waits up to TIMEOUT_MS for notifications (where NOTIFICATIONS), the stop,
// and the output while lines wait for it, which are written as far as it
// takes them.
Woken wait_once(Watch& watch, int stop_fd, bool notifications, long long timeout_ms) {
  const int output = watch.output.waiting.empty() ? -1 : watch.output.fd;
  pollfd waited[] = {{notifications ? watch.notifications.fd : -1, POLLIN, 0},
                     {stop_fd, POLLIN, 0},
                     {output, POLLOUT, 0}};
  if (poll(waited, 3, static_cast<int>(timeout_ms)) < 0 && errno != EINTR)
    stop_with_os_error("cannot wait for the GPU's device files", errno);
  if (waited[2].revents != 0) write_waiting(watch.output, time_now());
  return Woken{waited[0].revents != 0, waited[1].revents != 0};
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
    say(watch.output,
        warning_line(std::string("Cannot follow who opens the GPU's device files: ") +
                     std::strerror(errno) + "; its wakes are told without their openers"),
        now);
    followed = false;
  }
  watch.log = begin_wake_log(state, now.ms);
  watch.log.opens_followed = followed;
  watch.openers.nodes = nodes;
  if (watch.notifications.fd >= 0) {
    // The directories first: a file made while the present ones are listed
    // is followed all the same.
    follow_directory(watch, "");
    for (const std::string_view inner : {"dri", "snd"}) {
      if (holds_gpu_nodes(nodes, inner)) follow_directory(watch, std::string(inner) + "/");
    }
    for (const std::string& relative : present_gpu_nodes(nodes, places.dev))
      follow_node(watch, relative, now);
  }
  watch.openers = track_openers(nodes, places.proc);
  watch.openers.walk_interval_ms = kWalkIntervalMs;
  watch.held_at_start = watch.openers.known;
  say(watch.output,
      info_line(watching_line(watch.gpu ? watch.gpu->address : bbswitch_address(places), until)),
      now);
  say(watch.output, start_line(now, state_text) + "\n", now);
  return watch;
}

void update_watch(Watch& watch, const WatchTime& now) {
  NodeEvents events = read_notifications(watch, now);
  if (!watch.made_unreadable.empty()) give_up_on_modes(watch, now);
  if (events.overflow) {
    print_lines(watch, {note_opens_lost(watch.log, now)}, now);
    // A file of the GPU made meanwhile may be among what was lost.
    follow_present_nodes(watch, "", now);
  }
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
    print_lines(watch, note_openers(watch.log, now, name_openers(watch.openers, events, now.ms)),
                now);
  watch.log.opens_untraced = watch.openers.untraced;
  const std::optional<StateRead> read = read_state(watch);
  if (!read) return;
  const PowerState state = read->state;
  // The USB devices only matter, and are only read, at a wake and while it
  // waits for its cause.
  const bool waking = state == PowerState::On && watch.log.state != PowerState::On;
  print_lines(watch,
              note_state(watch.log, state, now,
                         needs_usb_devices(watch.log, state) ? read_usb_devices(watch)
                                                             : std::vector<std::string>{},
                         waking ? read_switched_on(watch) : SwitchedOn::No, read->resuming),
              now);
}

void end_watch(Watch& watch, const WatchTime& now) {
  const std::vector<std::optional<RuntimeTimes>> times_at_end = read_times(watch);
  print_lines(
      watch,
      end_wake_log(watch.log, now,
                   wake_pending(watch.log) ? read_usb_devices(watch) : std::vector<std::string>{}),
      now);
  // The summary is kept whatever waits before it, and says what was not
  // shown.
  watch.output.ended = true;
  say(watch.output,
      info_line(summary_line(watch.log, now.ms,
                             chip_share(times_between(watch.times_at_start, times_at_end))) +
                not_shown_text(watch.output)),
      now, true);
  for (const std::string& line : cause_lines(watch.log))
    say(watch.output, "  " + line + "\n", now, true);
  // Held throughout: known since the start (a close forgets a holder) and
  // holding it still.
  std::vector<GpuHolder> held;
  for (const GpuHolder& holder : watch.held_at_start) {
    const bool known = std::any_of(
        watch.openers.known.begin(), watch.openers.known.end(),
        [&holder](const GpuHolder& k) { return k.pid == holder.pid && k.node == holder.node; });
    if (known && holds_node(holder.pid, holder.node, watch.places.proc)) held.push_back(holder);
  }
  if (const std::optional<std::string> line = held_line(held))
    say(watch.output, "  " + *line + "\n", now, true);
}

void finish_output(Watch& watch, int stop_fd, bool stopped) {
  while (!write_waiting(watch.output, time_now())) {
    // Stopped: what the output did not take is lost, and said so.
    if (stopped) throw OutputLost{EAGAIN};
    pollfd waited[] = {{watch.output.fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    if (poll(waited, 2, -1) < 0 && errno != EINTR)
      stop_with_os_error("cannot wait for standard output", errno);
    stopped = waited[1].revents != 0;
  }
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
  bool stopped = false;
  while (true) {
    const long long now = steady_ms();
    if (now >= end) break;
    // After a batch of notifications the next waits kBatchMs: a flood of
    // opens is read in batches, each searched once.
    const bool resting = notified && now < last_read + kBatchMs;
    const long long wake = resting ? std::min(next_read, last_read + kBatchMs) : next_read;
    const long long timeout = std::clamp(std::min(wake, end) - now, 0LL, kReadIntervalMs);
    const Woken woken = wait_once(*watch, stop_fd, !resting, timeout);
    if (woken.stopped) {
      say_stop(*watch, stop_fd, time_now());
      stopped = true;
      break;
    }
    if (!resting) notified = woken.notified;
    const WatchTime moment = time_now();
    // A read may be due before its time when the output woke the loop.
    if (!notified && moment.ms < next_read) continue;
    // Stopped (SIGSTOP, a suspended laptop) or starved: said, not hidden.
    if (moment.ms - last_read > kGapMs)
      print_lines(*watch, {note_gap(watch->log, last_read, moment)}, moment);
    last_read = moment.ms;
    update_watch(*watch, moment);
    if (moment.ms >= next_read) next_read = moment.ms + kReadIntervalMs;
  }
  // A wake still waiting for its cause is given the rest of its window, a
  // moment at most, so that an open the kernel is about to tell of names
  // it rather than the firmware.
  const long long settled = steady_ms() + kReadIntervalMs + kResumeSlackMs;
  while (wake_pending(watch->log) && steady_ms() < settled) {
    wait_once(*watch, -1, true, std::min(kBatchMs, settled - steady_ms()));
    update_watch(*watch, time_now());
  }
  end_watch(*watch, time_now());
  finish_output(*watch, stop_fd, stopped);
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
