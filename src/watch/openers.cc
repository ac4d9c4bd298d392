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
// Only the processes in ONLY, where given.
HolderWalk walk_users(const OpenerTracker& tracker, const std::vector<pid_t>* only) {
  HolderWalk walk = only ? walk_holders_of(tracker.nodes, *only, tracker.proc)
                         : walk_holders(tracker.nodes, tracker.proc);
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

bool has_pid(const std::vector<pid_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Remembers PID as a likely opener, the latest last, up to the bound.
void keep_opener(std::vector<pid_t>& openers, pid_t pid) {
  std::erase(openers, pid);
  openers.push_back(pid);
  if (openers.size() > kMostOpenersKept)
    openers.erase(openers.begin(), openers.end() - static_cast<long>(kMostOpenersKept));
}

// What may be said of an opener no look found. Some process of this user's
// may always be closed to it (PID 1 is), so that alone says nothing.
Opener::Kind unseen_kind(const OpenerTracker& tracker, const HolderWalk& walk,
                         const NodeEvents& events) {
  // A process closed to this user that is new, or was new at an open
  // before that no other explained (a poller opening file after file).
  const bool new_closed =
      std::any_of(walk.unreadable_pids.begin(), walk.unreadable_pids.end(), [&tracker](pid_t pid) {
        return !has_pid(tracker.closed_to_us, pid) || has_pid(tracker.closed_openers, pid);
      });
  if (new_closed) return Opener::Kind::OtherUser;
  const bool shut =
      std::any_of(events.opened.begin(), events.opened.end(),
                  [&events](const std::string& node) { return contains(events.shut, node); });
  if (!walk.unreadable || shut) return Opener::Kind::ClosedAtOnce;
  return Opener::Kind::Unnamed;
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
  OpenerTracker tracker;
  tracker.nodes = std::move(nodes);
  tracker.proc = std::move(proc);
  HolderWalk walk = walk_users(tracker, nullptr);
  tracker.known = std::move(walk.holders);
  const std::vector<pid_t> pids = process_ids(tracker.proc);
  if (!pids.empty()) tracker.newest = *std::max_element(pids.begin(), pids.end());
  tracker.closed_to_us = std::move(walk.unreadable_pids);
  return tracker;
}

std::vector<pid_t> likely_openers(const std::vector<pid_t>& pids, const std::vector<pid_t>& openers,
                                  const std::vector<pid_t>& holders, pid_t newest) {
  std::vector<pid_t> likely;
  const auto add = [&](pid_t pid) {
    if (std::find(pids.begin(), pids.end(), pid) != pids.end() &&
        std::find(likely.begin(), likely.end(), pid) == likely.end())
      likely.push_back(pid);
  };
  for (const pid_t pid : openers) add(pid);
  for (const pid_t pid : holders) add(pid);
  for (const pid_t pid : pids) {
    if (pid > newest) add(pid);
  }
  return likely;
}

namespace {

// Whether every opened file has an opener in the look; lost notifications
// may hide any, so that only a walk of all tells.
bool explains(const OpenerTracker& tracker, const NodeEvents& events, const HolderWalk& seen) {
  return !events.overflow &&
         std::all_of(events.opened.begin(), events.opened.end(), [&](const std::string& node) {
           return has_new_holder(tracker, seen.holders, node) ||
                  (contains(events.reopened, node) &&
                   std::any_of(seen.holders.begin(), seen.holders.end(),
                               [&node](const GpuHolder& h) { return h.node == node; }));
         });
}

// Whether a walk of all /proc is allowed now, and if so counts it: each
// costs an interval, kWalkBurst of them may be owed at once.
bool take_walk(OpenerTracker& tracker, long long now_ms) {
  if (now_ms + (kWalkBurst - 1) * tracker.walk_interval_ms < tracker.walks_paid_ms) return false;
  tracker.walked_ms = now_ms;
  tracker.walks_paid_ms = std::max(tracker.walks_paid_ms, now_ms) + tracker.walk_interval_ms;
  return true;
}

// The programs found, and the processes closed to this user taken for
// another user's opener, are looked into first next time.
void remember_openers(OpenerTracker& tracker, const std::vector<Opener>& openers,
                      const HolderWalk& walk, Opener::Kind kind, const std::vector<pid_t>& pids) {
  for (const Opener& opener : openers) {
    if (opener.kind == Opener::Kind::Program) keep_opener(tracker.openers, opener.pid);
  }
  if (kind == Opener::Kind::OtherUser) {
    for (const pid_t pid : walk.unreadable_pids) {
      if (has_pid(tracker.closed_to_us, pid)) continue;
      keep_opener(tracker.openers, pid);
      keep_opener(tracker.closed_openers, pid);
    }
  }
  std::erase_if(tracker.closed_openers, [&pids](pid_t pid) { return !has_pid(pids, pid); });
  if (!pids.empty()) tracker.newest = *std::max_element(pids.begin(), pids.end());
}

// The holders and closed processes of the look kept for the next: all of
// them after a walk of all; else only those of the processes looked into
// are replaced.
void keep_look(OpenerTracker& tracker, HolderWalk walk, bool whole,
               const std::vector<pid_t>& looked_into) {
  if (whole) {
    tracker.known = std::move(walk.holders);
    tracker.closed_to_us = std::move(walk.unreadable_pids);
    return;
  }
  std::erase_if(tracker.known, [&looked_into](const GpuHolder& holder) {
    return has_pid(looked_into, holder.pid);
  });
  tracker.known.insert(tracker.known.end(), walk.holders.begin(), walk.holders.end());
  for (const pid_t pid : walk.unreadable_pids) {
    if (!has_pid(tracker.closed_to_us, pid)) tracker.closed_to_us.push_back(pid);
  }
}

}  // namespace

std::vector<Opener> name_openers(OpenerTracker& tracker, const NodeEvents& events,
                                 long long now_ms) {
  if (events.opened.empty() && !events.overflow) {
    forget_closed(tracker, events.closed);
    return {};
  }
  const std::vector<pid_t> pids = process_ids(tracker.proc);
  std::vector<pid_t> holder_pids;
  for (const GpuHolder& holder : tracker.known) holder_pids.push_back(holder.pid);
  const std::vector<pid_t> likely =
      likely_openers(pids, tracker.openers, holder_pids, tracker.newest);
  HolderWalk walk = walk_users(tracker, &likely);
  const bool whole = !explains(tracker, events, walk) && take_walk(tracker, now_ms);
  if (whole) walk = walk_users(tracker, nullptr);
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
  const Opener::Kind kind = unseen ? unseen_kind(tracker, walk, events) : Opener::Kind::Program;
  // A look at the likely ones alone can tell another user's, not the rest.
  const bool traced = whole || explains(tracker, events, walk) || kind == Opener::Kind::OtherUser;
  if (unseen && traced) add_opener(openers, Opener{kind, 0, ""});
  if (!traced) {
    add_opener(openers, Opener{Opener::Kind::Untraced, 0, ""});
    tracker.untraced += std::max(events.opens, 1);
  }
  remember_openers(tracker, openers, walk, kind, pids);
  keep_look(tracker, std::move(walk), whole, likely);
  return openers;
}
