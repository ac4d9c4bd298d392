// `watch`: follows the NVIDIA GPU's power over time and names what wakes it.
// It never wakes the GPU itself: the chip's state is read from sysfs (or
// bbswitch's file) a few times a second, who opens its device files is
// learnt from the kernel's file-open notifications (inotify, which opens
// nothing) and /proc; no device file is opened and no program started.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nvidia/nvidia_gpu.h"
#include "nvidia/runtime_times.h"
#include "watch/openers.h"
#include "watch/wake_log.h"
#include "watch/watch_output.h"

// Where the watch reads; this machine's by default, scratch trees in tests.
struct WatchPlaces {
  std::string bbswitch = "/proc/acpi/bbswitch";
  std::string pci_devices = std::string(kPciDevicesDir);
  std::string dev = "/dev";
  std::string proc = std::string(kProcDir);
};

// How long a file of the GPU just made may stay closed to this user before
// it is warned of: udev gives a node its mode within milliseconds.
inline constexpr long long kModeGraceMs = 1000;

// A descriptor, closed with its owner.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int descriptor) : fd(descriptor) {}
  OwnedFd(OwnedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
};

// A watch under way.
struct Watch {
  WatchPlaces places;
  bool bbswitch = false;         // the state is bbswitch's
  std::optional<NvidiaGpu> gpu;  // the GPU's functions, where sysfs shows it
  OwnedFd notifications{-1};     // inotify, non-blocking
  // Each watched file's watch descriptor, and the file as a descriptor
  // link names it ("/dev/nvidia0").
  std::vector<std::pair<int, std::string>> watched;
  // The directories followed for the GPU's files coming and going (a
  // driver reloaded), each with its watch descriptor and its place below
  // DEV: "" for DEV itself, "dri/", "snd/".
  std::vector<std::pair<int, std::string>> directories;
  // The files below DEV that could not be followed, each warned of once.
  std::vector<std::string> unfollowable;
  // Files of the GPU just made that this user may not read yet, each with
  // when it was made: a node is made for root alone and given its mode a
  // moment later (udev, nvidia-modprobe), so they are tried again when
  // their mode changes, and warned of only after kModeGraceMs.
  std::vector<std::pair<std::string, long long>> made_unreadable;
  OpenerTracker openers;
  std::vector<GpuHolder> held_at_start;  // the holders seen as it started
  // Each function's time counters as it started; none with bbswitch, whose
  // state is not the functions'.
  std::vector<std::optional<RuntimeTimes>> times_at_start;
  WakeLog log;
  WatchOutput output;  // its lines, written as the output takes them
};

// SECONDS of `watch`: a positive whole number, digits only; more than
// 999999999 counts as that. Nothing for anything else ("0", "-3", "1.5").
std::optional<long long> parse_watch_seconds(std::string_view text);

// Starts a watch: the GPU found (bbswitch's file where it exists, else the
// NVIDIA GPU among the PCI devices), the notifications set on its device
// files present in DEV (a warning for each that cannot be followed) and on
// DEV, DEV/dri and DEV/snd, so that a file of the GPU made later is
// followed from then on and one removed is dropped; the first lines
// printed: what is watched and UNTIL when (until_text), and its state.
// Nothing, after the error, without an NVIDIA GPU.
std::optional<Watch> start_watch(const WatchPlaces& places, const WatchTime& now,
                                 std::string_view until = "until stopped");

// Reads the notifications waiting and the chip's state; prints the lines of
// what changed, and of opens lost. A read of the state that fails or finds
// the file empty changes nothing.
void update_watch(Watch& watch, const WatchTime& now);

// Prints the line of a wake still pending, then the summary, with the share
// of time on by the kernel's counts where they can be read (as far as the
// output takes them: see finish_output).
void end_watch(Watch& watch, const WatchTime& now);

// The lines still waiting for the output after end_watch: waited for until
// it takes them, or until STOP_FD (-1: none) becomes readable; after a stop
// (STOPPED, or one then) the output is not waited for, and what it did not
// take throws OutputLost (EAGAIN), ending the program with status 101.
void finish_output(Watch& watch, int stop_fd, bool stopped);

// Now, by the steady clock and the local time of day.
WatchTime time_now();

// A whole watch: the state read every kReadIntervalMs and at each
// notification, until LIMIT_MS has passed (nothing: no limit) or STOP_FD
// (-1: none) becomes readable; a gap between two reads longer than kGapMs
// is said. Its lines wait for an output that takes none, without holding
// the reads or the stop up. AT_TERMINAL: Ctrl-C stops it, as its first line
// says without a limit. False where there is no GPU to watch.
bool run_watch(const WatchPlaces& places, std::optional<long long> limit_ms, int stop_fd,
               bool at_terminal = false);

// `watch [SECONDS]` on this machine, ended by SECONDS, SIGINT, SIGTERM or
// SIGHUP (taken through a signalfd, so that no handler and no global is
// needed).
bool watch_gpu(std::optional<long long> seconds);
