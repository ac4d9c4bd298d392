// Who opened the GPU's device files: the processes /proc shows holding one
// that did not hold it at the last look. The kernel's file-open
// notifications tell which file and when, never who; the walk of /proc just
// after tells who, when the opener still holds it and this user may see it.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "nvidia/gpu_holders.h"
#include "nvidia/nvidia_gpu.h"

// The GPU's device files present in DEV, as paths below it: "nvidia0",
// "nvidiactl", "dri/card1", "snd/pcmC1D3p". Directories such as
// nvidia-caps are left out.
std::vector<std::string> present_gpu_nodes(const GpuNodes& nodes, std::string_view dev = "/dev");

// One opener as the watch names it. Only what is known is said: a process
// found holding the file; else another user's, when a process this user
// cannot look into started since the last look; else one that closed it at
// once, when every process was looked into or the file's close was seen;
// else one that could not be named.
// Untraced: the search for it was past its bound (a flood of opens).
struct Opener {
  enum class Kind { Program, OtherUser, ClosedAtOnce, Unnamed, Untraced };
  Kind kind = Kind::Program;
  pid_t pid = 0;     // a program's
  std::string name;  // a program's, from /proc/PID/comm

  bool operator==(const Opener&) const = default;
};

// What one batch of notifications told, each file as a descriptor link
// names it ("/dev/nvidia0").
struct NodeEvents {
  std::vector<std::string> opened;
  std::vector<std::string> closed;
  // Closed, then opened again within the batch: a holder seen before may
  // be the one that opened it.
  std::vector<std::string> reopened;
  // Opened, then closed within the batch: whoever opened it may be gone.
  std::vector<std::string> shut;
  bool overflow = false;  // the kernel dropped notifications
  int opens = 0;          // the opens notified, each counted
};

// A walk of all /proc once this often on average, up to kWalkBurst at once
// (a poller's two files, a program's start): past that, an opener that the
// look at the likely ones does not find is not traced, so that a flood of
// opens costs a bounded share of a core.
inline constexpr long long kWalkIntervalMs = 1000;
inline constexpr long long kWalkBurst = 3;

// Programs found opening the GPU remembered, the latest last: a monitor
// reopens it again and again.
inline constexpr size_t kMostOpenersKept = 16;

// The processes looked into first: those known to open or hold the GPU's
// files (OPENERS, HOLDERS) and those newer than NEWEST, the highest PID at
// the last look (a poller starts a new one each time), among PIDS, the
// processes of now. Each once, in that order.
std::vector<pid_t> likely_openers(const std::vector<pid_t>& pids, const std::vector<pid_t>& openers,
                                  const std::vector<pid_t>& holders, pid_t newest);

// The holders seen at the last look, against which an open's new holder
// stands out.
struct OpenerTracker {
  GpuNodes nodes;
  std::string proc = std::string(kProcDir);
  std::vector<GpuHolder> known;
  // The processes closed to this user at the last look: one that is not
  // among them started since, and may be the opener.
  std::vector<pid_t> closed_to_us;
  // The search's memory and its bound: the programs found opening (at most
  // kMostOpenersKept), the highest PID at the last look, when /proc was
  // last walked whole, how often it may be on average (0: at each batch)
  // and the time by which the walks so far are paid for.
  std::vector<pid_t> openers;
  // Processes closed to this user that were new at an open nothing else
  // explained: their next opens are put on another user too.
  std::vector<pid_t> closed_openers;
  pid_t newest = 0;
  long long walked_ms = 0;
  long long walk_interval_ms = 0;
  long long walks_paid_ms = 0;
  int untraced = 0;  // the opens whose search was past its bound
};

// The tracker with the holders of now.
OpenerTracker track_openers(GpuNodes nodes, std::string proc = std::string(kProcDir));

// The openers of the batch's files, each once: every process holding an
// opened file that did not hold it at the last look; for a file opened
// with no such process, one of the other kinds, as Opener says. The likely
// openers are looked into first; all /proc only where they do not explain
// every open (or notifications were lost), and at most once in the
// tracker's walk interval, NOW_MS being the time of the batch; past that
// bound, what was not found is Untraced and its opens counted. A batch of
// closes alone walks no /proc: only the known holders of the closed files
// are looked at again.
std::vector<Opener> name_openers(OpenerTracker& tracker, const NodeEvents& events,
                                 long long now_ms = 0);
