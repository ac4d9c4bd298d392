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

// One opener as the watch names it.
struct Opener {
  enum class Kind { Program, OtherUser, ClosedAtOnce };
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
  bool overflow = false;  // the kernel dropped notifications
};

// The holders seen at the last look, against which an open's new holder
// stands out.
struct OpenerTracker {
  GpuNodes nodes;
  std::string proc = std::string(kProcDir);
  std::vector<GpuHolder> known;
};

// The tracker with the holders of now.
OpenerTracker track_openers(GpuNodes nodes, std::string proc = std::string(kProcDir));

// The openers of the batch's files, each once: every process holding an
// opened file that did not hold it at the last look; for a file opened
// with no such process, `OtherUser` when some process could not be looked
// into, else `ClosedAtOnce`. A batch of closes alone walks no /proc: only
// the known holders of the closed files are looked at again.
std::vector<Opener> name_openers(OpenerTracker& tracker, const NodeEvents& events);
