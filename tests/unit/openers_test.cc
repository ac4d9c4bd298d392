// Who opened the GPU's device files, from a /proc-like scratch tree: the
// files followed, a new holder named, one that cannot be seen counted as
// another user's or as closed at once, and the holders remembered between
// two batches of notifications.
#include <gtest/gtest.h>

#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sysfs_fixture.h"
#include "watch/openers.h"

namespace {

const GpuNodes kNodes{{"card1", "renderD129"}, {"1"}};

Opener program(pid_t pid, const char* name) { return Opener{Opener::Kind::Program, pid, name}; }
const Opener kOtherUser{Opener::Kind::OtherUser, 0, ""};
const Opener kClosedAtOnce{Opener::Kind::ClosedAtOnce, 0, ""};

}  // namespace

void PrintTo(const Opener& opener, std::ostream* out) {
  *out << static_cast<int>(opener.kind) << " " << opener.name << " (" << opener.pid << ")";
}

namespace {

TEST(PresentGpuNodes, TheGpusFilesInDev) {
  fixture::ScratchDir scratch;
  const std::string dev = scratch.path() + "/dev";
  for (const char* file :
       {"nvidia0", "nvidiactl", "nvidia-modeset", "null", "dri/card0", "dri/card1",
        "dri/renderD128", "dri/renderD129", "snd/controlC0", "snd/controlC1", "snd/pcmC1D3p",
        "snd/pcmC10D3p", "snd/hwC1D0", "snd/timer"})
    fixture::write_file(dev + "/" + file, "");
  std::filesystem::create_directories(dev + "/nvidia-caps");
  EXPECT_EQ(
      present_gpu_nodes(kNodes, dev),
      (std::vector<std::string>{"nvidia-modeset", "nvidia0", "nvidiactl", "dri/card1",
                                "dri/renderD129", "snd/controlC1", "snd/hwC1D0", "snd/pcmC1D3p"}));
  // Without the GPU's DRM and sound nodes known, /dev/nvidia* alone.
  EXPECT_EQ(present_gpu_nodes(GpuNodes{}, dev),
            (std::vector<std::string>{"nvidia-modeset", "nvidia0", "nvidiactl"}));
  EXPECT_TRUE(present_gpu_nodes(kNodes, scratch.path() + "/absent").empty());
}

// A /proc-like tree whose processes come and go.
class Proc {
 public:
  Proc() : root_(scratch_.path() + "/proc") { std::filesystem::create_directories(root_); }
  const std::string& root() const { return root_; }
  void hold(pid_t pid, const char* name, int fd, const char* node) {
    const std::string dir = root_ + "/" + std::to_string(pid);
    fixture::write_file(dir + "/comm", name + std::string("\n"));
    fixture::make_link(dir + "/fd/" + std::to_string(fd), node);
  }
  void close_fd(pid_t pid, int fd) {
    std::filesystem::remove(root_ + "/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
  }
  void end(pid_t pid) { std::filesystem::remove_all(root_ + "/" + std::to_string(pid)); }
  const ScratchDir& scratch() const { return scratch_; }

 private:
  fixture::ScratchDir scratch_;
  std::string root_;
};

NodeEvents opened(std::vector<std::string> nodes) {
  return NodeEvents{std::move(nodes), {}, {}, {}};
}

TEST(NameOpeners, TheNewHolderOfAnOpenedFile) {
  Proc proc;
  proc.hold(100, "Xorg", 3, "/dev/nvidia0");
  proc.hold(100, "Xorg", 4, "/dev/nvidiactl");
  proc.hold(900, "pipewire", 7, "/dev/snd/controlC1");
  OpenerTracker tracker = track_openers(kNodes, proc.root());
  EXPECT_EQ(tracker.known.size(), 3u);

  // nvidia-smi opens the control file, then the GPU; Xorg held both before.
  proc.hold(4242, "nvidia-smi", 3, "/dev/nvidiactl");
  EXPECT_EQ(name_openers(tracker, opened({"/dev/nvidiactl"})),
            std::vector<Opener>{program(4242, "nvidia-smi")});
  proc.hold(4242, "nvidia-smi", 4, "/dev/nvidia0");
  EXPECT_EQ(name_openers(tracker, opened({"/dev/nvidia0"})),
            std::vector<Opener>{program(4242, "nvidia-smi")});
  // Its files held still, it is no new opener of them.
  proc.hold(4300, "glxgears", 5, "/dev/dri/renderD129");
  proc.hold(4300, "glxgears", 6, "/dev/nvidia0");
  EXPECT_EQ(name_openers(tracker, opened({"/dev/nvidia0", "/dev/dri/renderD129"})),
            std::vector<Opener>{program(4300, "glxgears")});
  // Two openers in one batch, each once, whatever the number of its files.
  proc.end(4242);
  proc.hold(4250, "nvidia-smi", 3, "/dev/nvidiactl");
  proc.hold(4250, "nvidia-smi", 4, "/dev/nvidia0");
  proc.hold(4260, "aplay", 3, "/dev/snd/pcmC1D3p");
  EXPECT_EQ(name_openers(tracker, opened({"/dev/nvidiactl", "/dev/nvidia0", "/dev/snd/pcmC1D3p"})),
            (std::vector<Opener>{program(4250, "nvidia-smi"), program(4260, "aplay")}));
}

TEST(NameOpeners, AnOpenerGoneBeforeTheLookClosedItAtOnce) {
  Proc proc;
  proc.hold(100, "Xorg", 3, "/dev/nvidia0");
  OpenerTracker tracker = track_openers(kNodes, proc.root());
  // Every process may be looked into here: the opener can only have ended.
  EXPECT_EQ(name_openers(tracker, opened({"/dev/nvidia0"})), std::vector<Opener>{kClosedAtOnce});
  proc.hold(4242, "nvidia-smi", 3, "/dev/nvidiactl");
  // One file's opener seen, the other's not.
  EXPECT_EQ(name_openers(tracker, opened({"/dev/nvidiactl", "/dev/dri/card1"})),
            (std::vector<Opener>{program(4242, "nvidia-smi"), kClosedAtOnce}));
}

// The kinds name_openers gives for an open of /dev/nvidia0 that no process
// newly holds, in base 4 (0 Program, 1 OtherUser, 2 ClosedAtOnce, 3
// Unnamed), so that an exit status holds them: with no process closed to
// this user at the last look (777 is new since); with 777 closed to it
// then; the same with the file's close seen in the batch.
int unseen_kinds(const std::string& proc) {
  const auto kind = [&proc](std::vector<pid_t> closed_before, const NodeEvents& events) {
    OpenerTracker tracker;
    tracker.nodes = kNodes;
    tracker.proc = proc;
    tracker.closed_to_us = std::move(closed_before);
    const std::vector<Opener> openers = name_openers(tracker, events);
    return openers.size() == 1 ? static_cast<int>(openers.front().kind) : 3;
  };
  const NodeEvents shut{{"/dev/nvidia0"}, {"/dev/nvidia0"}, {}, {"/dev/nvidia0"}};
  return (kind({}, opened({"/dev/nvidia0"})) * 4 + kind({777}, opened({"/dev/nvidia0"}))) * 4 +
         kind({777}, shut);
}

int kinds(Opener::Kind a, Opener::Kind b, Opener::Kind c) {
  return (static_cast<int>(a) * 4 + static_cast<int>(b)) * 4 + static_cast<int>(c);
}

// As a user, another user's process cannot be looked into, nor PID 1: an
// opener not seen is another user's only where such a process is new since
// the last look; the user's own, gone before the look, is not put on
// another user. As root, every process can be looked into.
TEST(NameOpeners, AnOpenerNotSeenWhereAProcessIsClosedToThisUser) {
  using Kind = Opener::Kind;
  Proc proc;
  proc.hold(100, "Xorg", 3, "/dev/dri/card0");
  proc.hold(777, "nvidia-smi", 3, "/dev/nvidia0");
  // Mode 0: closed to every user but root, as another user's is to a user.
  ASSERT_EQ(chmod((proc.root() + "/777/fd").c_str(), 0), 0);
  const int as_user = kinds(Kind::OtherUser, Kind::Unnamed, Kind::ClosedAtOnce);
  if (geteuid() != 0) {
    EXPECT_EQ(unseen_kinds(proc.root()), as_user);
    return;
  }
  EXPECT_EQ(unseen_kinds(proc.root()), kinds(Kind::Program, Kind::Program, Kind::Program));
  // Held by nobody new, every process looked into: closed at once.
  proc.end(777);
  EXPECT_EQ(unseen_kinds(proc.root()),
            kinds(Kind::ClosedAtOnce, Kind::ClosedAtOnce, Kind::ClosedAtOnce));
  proc.hold(777, "nvidia-smi", 3, "/dev/nvidia0");
  ASSERT_EQ(chmod((proc.root() + "/777/fd").c_str(), 0), 0);
  // The same as a user, in a child that is one.
  ASSERT_EQ(chmod(proc.scratch().path().c_str(), 0755), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(255);
    _exit(unseen_kinds(proc.root()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), as_user);
}

TEST(NameOpeners, AHolderThatClosedAndOpenedAgainIsNamedAgain) {
  Proc proc;
  proc.hold(300, "nvtop", 3, "/dev/nvidiactl");
  proc.hold(300, "nvtop", 4, "/dev/nvidia0");
  proc.hold(100, "Xorg", 3, "/dev/dri/card1");
  OpenerTracker tracker = track_openers(kNodes, proc.root());

  // A long-lived monitor closes the GPU between its looks: a close alone
  // reads its descriptors again, not the whole /proc.
  proc.close_fd(300, 4);
  EXPECT_EQ(name_openers(tracker, NodeEvents{{}, {"/dev/nvidia0", "/dev/dri/card1"}, {}, {}}),
            std::vector<Opener>{});
  EXPECT_EQ(tracker.known.size(), 2u);
  proc.hold(300, "nvtop", 4, "/dev/nvidia0");
  EXPECT_EQ(name_openers(tracker, opened({"/dev/nvidia0"})),
            std::vector<Opener>{program(300, "nvtop")});

  // Closed and opened again within one batch: it still holds the file, and
  // is the one that opened it.
  EXPECT_EQ(
      name_openers(tracker, NodeEvents{{"/dev/nvidia0"}, {"/dev/nvidia0"}, {"/dev/nvidia0"}, {}}),
      std::vector<Opener>{program(300, "nvtop")});
  // Opened, then closed within one batch by a program gone since.
  EXPECT_EQ(
      name_openers(tracker, NodeEvents{{"/dev/nvidia0"}, {"/dev/nvidia0"}, {}, {"/dev/nvidia0"}}),
      std::vector<Opener>{kClosedAtOnce});
}

// Neither a file-access monitor, which the kernel hands a descriptor of each
// file opened, nor a child that inherited the file from the opener opened it.
TEST(NameOpeners, TheOpenerNotAMonitorOrAnInheritor) {
  Proc proc;
  proc.hold(2, "lab-gpu", 3, "anon_inode:[fanotify]");
  OpenerTracker tracker = track_openers(kNodes, proc.root());
  proc.hold(2, "lab-gpu", 9, "/dev/nvidia0");
  proc.hold(4, "bash", 3, "/dev/nvidia0");
  fixture::write_file(proc.root() + "/4/stat", "4 (bash) S 1 4 4 0 -1\n");
  proc.hold(18, "sleep", 3, "/dev/nvidia0");
  fixture::write_file(proc.root() + "/18/stat", "18 (sleep) S 4 4 4 0 -1\n");
  // A name with a bracket and a space: the parent is read after the last ')'.
  proc.hold(19, "we) 7 (ird", 3, "/dev/nvidia0");
  fixture::write_file(proc.root() + "/19/stat", "19 (we) 7 (ird) S 4 4 4 0 -1\n");
  // Its parent holds nothing: an opener of its own.
  proc.hold(20, "nvidia-smi", 3, "/dev/nvidia0");
  fixture::write_file(proc.root() + "/20/stat", "20 (nvidia-smi) S 1 4 4 0 -1\n");
  EXPECT_EQ(name_openers(tracker, opened({"/dev/nvidia0"})),
            (std::vector<Opener>{program(4, "bash"), program(20, "nvidia-smi")}));
  // The monitor's descriptor of the file is no holding to remember either.
  EXPECT_EQ(tracker.known.size(), 4u);
}

TEST(NameOpeners, LostNotificationsNameEveryNewHolder) {
  Proc proc;
  proc.hold(100, "Xorg", 3, "/dev/nvidia0");
  OpenerTracker tracker = track_openers(kNodes, proc.root());
  proc.hold(4242, "nvidia-smi", 3, "/dev/nvidiactl");
  proc.hold(4300, "glxgears", 3, "/dev/dri/renderD129");
  NodeEvents events;
  events.overflow = true;
  EXPECT_EQ(name_openers(tracker, events),
            (std::vector<Opener>{program(4242, "nvidia-smi"), program(4300, "glxgears")}));
}

}  // namespace

namespace {

TEST(LikelyOpeners, KnownOpenersAndHoldersThenTheNewest) {
  struct Row {
    const char* what;
    std::vector<pid_t> pids, openers, holders;
    pid_t newest;
    std::vector<pid_t> likely;
  };
  const std::vector<Row> rows{
      {"nothing known, nothing new", {1, 100, 300}, {}, {}, 300, {}},
      {"the newer than the last look", {1, 100, 300, 301, 450}, {}, {}, 300, {301, 450}},
      {"openers, then holders, then new", {1, 100, 250, 300, 310}, {250}, {100}, 300,
       {250, 100, 310}},
      {"one known twice is looked into once", {100, 250}, {250, 100}, {100, 250}, 300, {250, 100}},
      {"the ended are left out", {1, 100}, {250}, {90}, 100, {}},
      {"nothing seen yet: all are new", {1, 2, 3}, {}, {}, 0, {1, 2, 3}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(likely_openers(row.pids, row.openers, row.holders, row.newest), row.likely)
        << row.what;
}

NodeEvents opens_of(const char* node, int opens) {
  NodeEvents events;
  events.opened = {node};
  events.opens = opens;
  return events;
}

// The search looks into the likely openers first and walks all of /proc
// only where they do not explain the opens, at most a few at once and one
// a walk interval on average; past that, the opens are counted as not
// traced and named so.
TEST(NameOpeners, AllOfProcWalkedOnlyWhereNeededAndAtMostOnceAnInterval) {
  const Opener untraced{Opener::Kind::Untraced, 0, ""};
  Proc proc;
  proc.hold(100, "Xorg", 3, "/dev/dri/card1");
  proc.hold(200, "nvtop", 5, "/dev/null");
  OpenerTracker tracker = track_openers(kNodes, proc.root());
  tracker.walk_interval_ms = 1000;
  EXPECT_EQ(tracker.newest, 200);

  // A poller's new process: found among the newest, no walk.
  proc.hold(4242, "nvidia-smi", 3, "/dev/nvidia0");
  EXPECT_EQ(name_openers(tracker, opens_of("/dev/nvidia0", 1), 5000),
            std::vector<Opener>{program(4242, "nvidia-smi")});
  EXPECT_EQ(tracker.walked_ms, 0);
  EXPECT_EQ(tracker.newest, 4242);
  proc.end(4242);
  EXPECT_EQ(name_openers(tracker, NodeEvents{{}, {"/dev/nvidia0"}, {}, {}}, 5100),
            std::vector<Opener>{});

  // An older process opening for the first time is in none of the likely:
  // all /proc is walked for it.
  proc.hold(200, "nvtop", 6, "/dev/nvidia0");
  EXPECT_EQ(name_openers(tracker, opens_of("/dev/nvidia0", 1), 5200),
            std::vector<Opener>{program(200, "nvtop")});
  EXPECT_EQ(tracker.walked_ms, 5200);
  // Closed and opened again: a known opener, found with no walk.
  proc.close_fd(200, 6);
  EXPECT_EQ(name_openers(tracker, NodeEvents{{}, {"/dev/nvidia0"}, {}, {}}, 5300),
            std::vector<Opener>{});
  proc.hold(200, "nvtop", 6, "/dev/nvidia0");
  EXPECT_EQ(name_openers(tracker, opens_of("/dev/nvidia0", 1), 5400),
            std::vector<Opener>{program(200, "nvtop")});
  EXPECT_EQ(tracker.walked_ms, 5200);
  EXPECT_EQ(tracker.untraced, 0);

  // Opened and gone before the look: all /proc walked, twice more at once,
  // which leaves no walk to spare until a second after the first.
  EXPECT_EQ(name_openers(tracker, opens_of("/dev/dri/renderD129", 1), 5500),
            std::vector<Opener>{kClosedAtOnce});
  EXPECT_EQ(name_openers(tracker, opens_of("/dev/dri/renderD129", 1), 5600),
            std::vector<Opener>{kClosedAtOnce});
  EXPECT_EQ(tracker.walked_ms, 5600);
  // Past the bound: not traced, each open of the batch counted.
  EXPECT_EQ(name_openers(tracker, opens_of("/dev/dri/renderD129", 40), 6199),
            std::vector<Opener>{untraced});
  EXPECT_EQ(tracker.untraced, 40);
  EXPECT_EQ(tracker.walked_ms, 5600);
  // Lost notifications hide any opener: past the bound, not traced either.
  NodeEvents lost;
  lost.overflow = true;
  EXPECT_EQ(name_openers(tracker, lost, 6199), std::vector<Opener>{untraced});
  EXPECT_EQ(tracker.untraced, 41);
  // A second after the first of the three, one walk is allowed again.
  EXPECT_EQ(name_openers(tracker, opens_of("/dev/dri/renderD129", 3), 6200),
            std::vector<Opener>{kClosedAtOnce});
  EXPECT_EQ(tracker.walked_ms, 6200);
  EXPECT_EQ(name_openers(tracker, opens_of("/dev/dri/renderD129", 2), 6300),
            std::vector<Opener>{untraced});
  EXPECT_EQ(tracker.untraced, 43);
  // A flood of batches, one each 50 ms for ten seconds: a walk a second.
  int walks = 0;
  for (long long at = 6350; at < 16350; at += 50) {
    const long long before = tracker.walked_ms;
    name_openers(tracker, opens_of("/dev/dri/renderD129", 25), at);
    walks += tracker.walked_ms != before;
  }
  EXPECT_EQ(walks, 10);
}

// A monitor that opened the GPU once is looked into first, however many
// processes started before it.
TEST(NameOpeners, KnownOpenersAreKeptUpToABound) {
  Proc proc;
  OpenerTracker tracker = track_openers(kNodes, proc.root());
  tracker.walk_interval_ms = 1000;
  for (pid_t pid = 10; pid < 10 + static_cast<pid_t>(kMostOpenersKept) + 2; ++pid) {
    proc.hold(pid, "poller", 3, "/dev/nvidia0");
    EXPECT_EQ(name_openers(tracker, opens_of("/dev/nvidia0", 1), 10000 + pid),
              std::vector<Opener>{program(pid, "poller")});
  }
  EXPECT_EQ(tracker.openers.size(), kMostOpenersKept);
  EXPECT_EQ(tracker.openers.back(), 10 + static_cast<pid_t>(kMostOpenersKept) + 1);
  EXPECT_EQ(tracker.openers.front(), 12);
}

}  // namespace
