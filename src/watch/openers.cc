// A process that opens and closes a file between two looks is never seen;
// one that closes and opens it again between two is seen as still holding
// it, which a batch's `reopened` files make up for.
#include "watch/openers.h"

#include <algorithm>
#include <sys/stat.h>

#include "nvidia/kernel_files.h"
#include "text/digits.h"
#include "text/split.h"

namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void add_opener(std::vector<Opener>& openers, Opener opener) {
  if (std::find(openers.begin(), openers.end(), opener) == openers.end())
    openers.push_back(std::move(opener));
}

void add_program(std::vector<Opener>& openers, const GpuHolder& holder) {
  add_opener(openers, Opener{Opener::Kind::Program, holder.pid, holder.name});
}

bool is_known(const OpenerTracker& tracker, const GpuHolder& holder) {
  return std::any_of(tracker.known.begin(), tracker.known.end(), [&holder](const GpuHolder& k) {
    return k.pid == holder.pid && k.node == holder.node;
  });
}

bool has_new_holder(const OpenerTracker& tracker, const std::vector<GpuHolder>& holders,
                    const std::string& node) {
  return std::any_of(holders.begin(), holders.end(), [&](const GpuHolder& holder) {
    return holder.node == node && !is_known(tracker, holder);
  });
}

// A file closed and opened again within the batch: its holders, none new,
// may have opened it. False when nothing holds it.
bool add_reopeners(std::vector<Opener>& openers, const HolderWalk& walk, const NodeEvents& events,
                   const std::string& node) {
  if (!contains(events.reopened, node)) return false;
  bool found = false;
  for (const GpuHolder& holder : walk.holders) {
    if (holder.node != node) continue;
    add_program(openers, holder);
    found = true;
  }
  return found;
}

// A closed file's known holders that no longer hold it are forgotten, so
// that their next open of it is seen as new.
void forget_closed(OpenerTracker& tracker, const std::vector<std::string>& closed) {
  std::erase_if(tracker.known, [&](const GpuHolder& holder) {
    return contains(closed, holder.node) && !holds_node(holder.pid, holder.node, tracker.proc);
  });
}

// The walk of PROC, without what file-access monitors hold, by PID (/proc's
// entries come in no set order).
HolderWalk walk_users(const OpenerTracker& tracker) {
  HolderWalk walk = walk_holders(tracker.nodes, tracker.proc);
  std::erase_if(walk.holders, [&walk](const GpuHolder& holder) {
    return std::find(walk.monitors.begin(), walk.monitors.end(), holder.pid) != walk.monitors.end();
  });
  std::sort(walk.holders.begin(), walk.holders.end(),
            [](const GpuHolder& a, const GpuHolder& b) { return a.pid < b.pid; });
  return walk;
}

// The parent's PID from PROC/PID/stat ("PID (COMM) STATE PPID ..."); 0
// when it cannot be read.
pid_t parent_of(pid_t pid, const std::string& proc) {
  const std::optional<std::string> stat =
      read_kernel_value(proc + "/" + std::to_string(pid) + "/stat");
  // The name may hold spaces and brackets: the fields follow its last ')'.
  const size_t name_end = stat ? stat->rfind(')') : std::string::npos;
  if (name_end == std::string::npos) return 0;
  const std::vector<std::string_view> fields =
      split(std::string_view(*stat).substr(name_end + 1), ' ');
  // "", STATE, PPID
  if (fields.size() < 3 || !is_decimal_digits(fields[2]) || fields[2].size() > 9) return 0;
  return static_cast<pid_t>(std::stol(std::string(fields[2])));
}

// A child started after the open holds the file too, inherited: the opener
// is its parent.
void drop_inheritors(std::vector<Opener>& openers, const std::string& proc) {
  std::vector<pid_t> programs;
  for (const Opener& opener : openers) {
    if (opener.kind == Opener::Kind::Program) programs.push_back(opener.pid);
  }
  std::erase_if(openers, [&](const Opener& opener) {
    return opener.kind == Opener::Kind::Program &&
           std::find(programs.begin(), programs.end(), parent_of(opener.pid, proc)) !=
               programs.end();
  });
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::vector<std::string> present_gpu_nodes(const GpuNodes& nodes, std::string_view dev) {
  std::vector<std::string> present;
  const std::string root(dev);
  for (const std::string_view directory : {"", "dri/", "snd/"}) {
    const std::string path = root + "/" + std::string(directory);
    for (const std::string& name : list_directory(path)) {
      const std::string relative = std::string(directory) + name;
      if (is_gpu_node("/dev/" + relative, nodes) && !is_directory(path + name))
        present.push_back(relative);
    }
  }
  return present;
}

OpenerTracker track_openers(GpuNodes nodes, std::string proc) {
  OpenerTracker tracker{std::move(nodes), std::move(proc), {}};
  tracker.known = walk_users(tracker).holders;
  return tracker;
}

std::vector<Opener> name_openers(OpenerTracker& tracker, const NodeEvents& events) {
  if (events.opened.empty() && !events.overflow) {
    forget_closed(tracker, events.closed);
    return {};
  }
  HolderWalk walk = walk_users(tracker);
  std::vector<Opener> openers;
  for (const GpuHolder& holder : walk.holders) {
    if (!is_known(tracker, holder) && (events.overflow || contains(events.opened, holder.node)))
      add_program(openers, holder);
  }
  bool unseen = false;
  for (const std::string& node : events.opened) {
    if (!has_new_holder(tracker, walk.holders, node) && !add_reopeners(openers, walk, events, node))
      unseen = true;
  }
  drop_inheritors(openers, tracker.proc);
  if (unseen)
    add_opener(
        openers,
        Opener{walk.unreadable ? Opener::Kind::OtherUser : Opener::Kind::ClosedAtOnce, 0, ""});
  tracker.known = std::move(walk.holders);
  return openers;
}
