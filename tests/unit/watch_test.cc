// `watch` over a scratch laptop: sysfs-like PCI functions, device files in a
// scratch /dev (opened for real, so that the kernel tells of each open), a
// /proc-like tree, and the times given by the test. What it says, and that
// it opens none of the files that would wake the GPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

#include "captured_stdout.h"
#include "console/console.h"
#include "sysfs_fixture.h"
#include "watch/watch.h"

namespace {

using fixture::PciFunction;

WatchTime at(long long ms) {
  const std::string seconds = std::to_string(ms / 1000);
  return WatchTime{ms, "12:00:" + (seconds.size() < 2 ? "0" + seconds : seconds)};
}

const char* const kDevFiles[] = {"nvidia0",   "nvidiactl",      "nvidia-modeset", "dri/card0",
                                 "dri/card1", "dri/renderD129", "snd/controlC1",  "snd/pcmC1D3p"};

// The laptop: the NVIDIA GPU's four functions asleep, its device files, the
// files that would wake it (`config`, the driver's `information`), /proc.
class Laptop {
 public:
  explicit Laptop(bool nvidia = true) {
    pci_ = fixture::add_pci_function(scratch_.path(), fixture::intel_gpu());
    if (nvidia) {
      for (const PciFunction& function : {fixture::nvidia_gpu(), fixture::nvidia_audio(),
                                          fixture::nvidia_usb(), fixture::nvidia_ucsi()})
        fixture::add_pci_function(scratch_.path(), function);
      std::filesystem::create_directories(device(1) + "/sound/card1");
      fixture::write_file(device(0) + "/config", std::string(256, '\0'));
      fixture::write_file(scratch_.path() + "/gpus/0000:02:00.0/information", "Model: x\n");
    }
    for (const char* file : kDevFiles) fixture::write_file(dev() + "/" + file, "");
    std::filesystem::create_directories(proc());
  }
  std::string device(int function) const {
    return scratch_.path() + "/devices/0000:02:00." + std::to_string(function);
  }
  std::string dev() const { return scratch_.path() + "/dev"; }
  std::string proc() const { return scratch_.path() + "/proc"; }
  std::string bbswitch() const { return scratch_.path() + "/bbswitch"; }
  WatchPlaces places() const { return WatchPlaces{bbswitch(), pci_, dev(), proc()}; }

  // The function's power files as the kernel shows them.
  void set(int function, const char* status, const char* power_state) {
    fixture::write_file(device(function) + "/power/runtime_status", status + std::string("\n"));
    fixture::write_file(device(function) + "/power_state", power_state + std::string("\n"));
  }
  // Function 0 alone awake, the chip powered; or every function asleep.
  void wake() {
    set(0, "active", "D0");
    for (int i = 1; i < 4; ++i) set(i, "suspended", "D3hot");
  }
  void sleep() {
    for (int i = 0; i < 4; ++i) set(i, "suspended", "D3cold");
  }
  void hold(pid_t pid, const char* name, int fd, const char* node) {
    const std::string dir = proc() + "/" + std::to_string(pid);
    fixture::write_file(dir + "/comm", name + std::string("\n"));
    fixture::make_link(dir + "/fd/" + std::to_string(fd), node);
  }
  void end(pid_t pid) { std::filesystem::remove_all(proc() + "/" + std::to_string(pid)); }
  // Opens the device file for real: the kernel notifies the watch.
  int open_node(const char* node) const {
    const int fd = open((dev() + "/" + node).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << node;
    return fd;
  }

 private:
  fixture::ScratchDir scratch_;
  std::string pci_;
};

// Every open of the files that wake the GPU, by anyone, from now on.
class WakingOpens {
 public:
  explicit WakingOpens(const Laptop& laptop) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    std::vector<std::string> files = {laptop.device(0) + "/config"};
    for (const char* file : kDevFiles) files.push_back(laptop.dev() + "/" + file);
    for (const std::string& file : files)
      EXPECT_GE(inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS), 0) << file;
  }
  ~WakingOpens() { close(fd_); }
  WakingOpens(const WakingOpens&) = delete;
  WakingOpens& operator=(const WakingOpens&) = delete;
  bool none() const {
    char buffer[4096];
    return read(fd_, buffer, sizeof buffer) < 0;
  }

 private:
  int fd_;
};

TEST(Watch, APollerIsNamedWithItsPid) {
  Laptop laptop;
  CapturedStdout out;
  std::optional<Watch> watch = start_watch(laptop.places(), at(0));
  ASSERT_TRUE(watch.has_value());
  // nvidia-smi opens its files (its descriptors in /proc by then), and the
  // GPU wakes.
  laptop.hold(4242, "nvidia-smi", 3, "/dev/nvidiactl");
  laptop.hold(4242, "nvidia-smi", 4, "/dev/nvidia0");
  const int control = laptop.open_node("nvidiactl");
  const int gpu = laptop.open_node("nvidia0");
  laptop.wake();
  update_watch(*watch, at(1000));
  close(control);
  close(gpu);
  laptop.end(4242);
  update_watch(*watch, at(1100));
  laptop.sleep();
  update_watch(*watch, at(6000));
  // The next poll: a new process. Its open of the control file, seen
  // before a read that still shows the GPU asleep, woke nothing; its open
  // of the GPU's node wakes it, and returns once it is awake.
  laptop.hold(4250, "nvidia-smi", 3, "/dev/nvidiactl");
  close(laptop.open_node("nvidiactl"));
  update_watch(*watch, at(9000));
  laptop.hold(4250, "nvidia-smi", 4, "/dev/nvidia0");
  laptop.wake();
  close(laptop.open_node("nvidia0"));
  update_watch(*watch, at(9100));
  laptop.sleep();
  update_watch(*watch, at(12100));
  end_watch(*watch, at(20000));
  EXPECT_EQ(out.text(),
            "==> Watching the NVIDIA GPU (0000:02:00.0) until stopped\n"
            "12:00:00 NVIDIA GPU is off\n"
            "12:00:01 on: opened by nvidia-smi (4242)\n"
            "12:00:06 off: on for 5.0 s\n"
            "12:00:09 on: opened by nvidia-smi (4250)\n"
            "12:00:12 off: on for 3.0 s\n"
            "==> Watched for 20.0 s: 2 wakes, the NVIDIA GPU on 40% of the time\n"
            "  nvidia-smi (4242, 4250): 2 wakes, every 8.1 s, 4.0 s each\n");
}

TEST(Watch, AWakeWithNothingOpenedOpensNothingToTellIt) {
  Laptop laptop;
  WakingOpens opens(laptop);
  CapturedStdout out;
  std::optional<Watch> watch = start_watch(laptop.places(), at(0));
  ASSERT_TRUE(watch.has_value());
  laptop.wake();
  update_watch(*watch, at(1000));
  update_watch(*watch, at(2000));
  update_watch(*watch, at(3000));
  laptop.sleep();
  update_watch(*watch, at(3500));
  // A short one, told as it ends.
  laptop.wake();
  update_watch(*watch, at(5000));
  laptop.sleep();
  update_watch(*watch, at(5200));
  end_watch(*watch, at(10000));
  EXPECT_EQ(out.text(),
            "==> Watching the NVIDIA GPU (0000:02:00.0) until stopped\n"
            "12:00:00 NVIDIA GPU is off\n"
            "12:00:01 on: no program opened it: the kernel or the firmware woke it\n"
            "12:00:03 off: on for 2.5 s\n"
            "12:00:05 on: no program opened it: the kernel or the firmware woke it\n"
            "12:00:05 off: on for 0.2 s\n"
            "==> Watched for 10.0 s: 2 wakes, the NVIDIA GPU on 27% of the time\n"
            "  the kernel or the firmware: 2 wakes, every 4.0 s, 1.4 s each\n");
  EXPECT_TRUE(opens.none());
}

TEST(Watch, HeldFromTheStartIsNamedAndNoWake) {
  Laptop laptop;
  laptop.hold(100, "Xorg", 3, "/dev/nvidia0");
  laptop.hold(100, "Xorg", 4, "/dev/dri/card1");
  laptop.wake();
  WakingOpens opens(laptop);
  CapturedStdout out;
  std::optional<Watch> watch = start_watch(laptop.places(), at(0));
  ASSERT_TRUE(watch.has_value());
  update_watch(*watch, at(100));
  update_watch(*watch, at(200));
  end_watch(*watch, at(30000));
  EXPECT_EQ(out.text(),
            "==> Watching the NVIDIA GPU (0000:02:00.0) until stopped\n"
            "12:00:00 NVIDIA GPU is on (used by Xorg (100))\n"
            "==> Watched for 30.0 s: 0 wakes, the NVIDIA GPU on 100% of the time\n"
            "  held throughout by Xorg (100)\n");
  EXPECT_TRUE(opens.none());
}

TEST(Watch, AUsbDevicePluggedInIsNamedAsStatusNamesIt) {
  Laptop laptop;
  CapturedStdout out;
  std::optional<Watch> watch = start_watch(laptop.places(), at(0));
  ASSERT_TRUE(watch.has_value());
  fixture::write_file(laptop.device(2) + "/usb3/3-1/product", "USB-C Dock\n");
  laptop.set(2, "active", "D0");
  laptop.set(0, "suspended", "D3hot");
  update_watch(*watch, at(1000));
  update_watch(*watch, at(3000));
  end_watch(*watch, at(4000));
  EXPECT_EQ(out.text(),
            "==> Watching the NVIDIA GPU (0000:02:00.0) until stopped\n"
            "12:00:00 NVIDIA GPU is off\n"
            "12:00:01 on: woken by USB device USB-C Dock\n"
            "==> Watched for 4.0 s: 1 wake, the NVIDIA GPU on 75% of the time\n"
            "  USB device USB-C Dock: 1 wake, 3.0 s\n");
}

// Gone again before the wake's line: still what woke it.
TEST(Watch, AUsbDevicePluggedInForAMomentIsNamed) {
  Laptop laptop;
  CapturedStdout out;
  std::optional<Watch> watch = start_watch(laptop.places(), at(0));
  ASSERT_TRUE(watch.has_value());
  fixture::write_file(laptop.device(2) + "/usb3/3-1/product", "Phone\n");
  laptop.set(2, "active", "D0");
  laptop.set(0, "suspended", "D3hot");
  update_watch(*watch, at(1000));
  std::filesystem::remove_all(laptop.device(2) + "/usb3/3-1");
  laptop.sleep();
  update_watch(*watch, at(1500));
  end_watch(*watch, at(2000));
  EXPECT_EQ(out.text(),
            "==> Watching the NVIDIA GPU (0000:02:00.0) until stopped\n"
            "12:00:00 NVIDIA GPU is off\n"
            "12:00:01 on: woken by USB device Phone\n"
            "12:00:01 off: on for 0.5 s\n"
            "==> Watched for 2.0 s: 1 wake, the NVIDIA GPU on 25% of the time\n"
            "  USB device Phone: 1 wake, 0.5 s\n");
}

// A device whose product shows in sysfs only after the wake was read: the
// devices are read again while the wake waits for its cause, and at the end
// of a watch that ends within that wait.
TEST(Watch, AUsbDeviceThatShowsAfterTheWakeIsStillNamed) {
  for (const bool ended_at_once : {false, true}) {
    Laptop laptop;
    CapturedStdout out;
    std::optional<Watch> watch = start_watch(laptop.places(), at(0));
    ASSERT_TRUE(watch.has_value());
    laptop.set(2, "active", "D0");
    laptop.set(0, "suspended", "D3hot");
    update_watch(*watch, at(1000));
    fixture::write_file(laptop.device(2) + "/usb3/3-1/product", "USB-C Dock\n");
    if (ended_at_once) {
      end_watch(*watch, at(1500));
      EXPECT_EQ(out.text(),
                "==> Watching the NVIDIA GPU (0000:02:00.0) until stopped\n"
                "12:00:00 NVIDIA GPU is off\n"
                "12:00:01 on: woken by USB device USB-C Dock\n"
                "==> Watched for 1.5 s: 1 wake, the NVIDIA GPU on 33% of the time\n"
                "  USB device USB-C Dock: 1 wake, 0.5 s\n");
      continue;
    }
    update_watch(*watch, at(1500));
    update_watch(*watch, at(3500));
    end_watch(*watch, at(4000));
    EXPECT_EQ(out.text(),
              "==> Watching the NVIDIA GPU (0000:02:00.0) until stopped\n"
              "12:00:00 NVIDIA GPU is off\n"
              "12:00:01 on: woken by USB device USB-C Dock\n"
              "==> Watched for 4.0 s: 1 wake, the NVIDIA GPU on 75% of the time\n"
              "  USB device USB-C Dock: 1 wake, 3.0 s\n");
  }
}

// A sound server holds the GPU's sound card throughout; another program
// opens and closes it between two looks. Only the other program opened it.
TEST(Watch, AHolderThroughoutIsNotTheOpenerOfAnotherProgramsOpen) {
  Laptop laptop;
  laptop.hold(900, "pipewire", 7, "/dev/snd/controlC1");
  CapturedStdout out;
  std::optional<Watch> watch = start_watch(laptop.places(), at(0));
  ASSERT_TRUE(watch.has_value());
  close(laptop.open_node("snd/controlC1"));
  laptop.set(1, "active", "D0");
  laptop.set(0, "suspended", "D3hot");
  update_watch(*watch, at(1000));
  end_watch(*watch, at(2000));
  const std::string text = out.text();
  // Named only as what held the GPU throughout, at the summary's end.
  EXPECT_EQ(text.find("pipewire"), text.find("  held throughout by pipewire (900)\n") + 21)
      << text;
  EXPECT_TRUE(text.ends_with("  a program that closed it at once: 1 wake, 1.0 s\n"
                             "  held throughout by pipewire (900)\n"))
      << text;
  EXPECT_NE(text.find("12:00:01 on: opened by a program that closed it at once\n"),
            std::string::npos)
      << text;
}

TEST(Watch, BbswitchsStateAndOpenersNamedTheSameWay) {
  Laptop laptop(false);
  fixture::write_file(laptop.bbswitch(), "0000:01:00.0 OFF\n");
  CapturedStdout out;
  std::optional<Watch> watch = start_watch(laptop.places(), at(0));
  ASSERT_TRUE(watch.has_value());
  laptop.hold(50, "glxgears", 3, "/dev/nvidia0");
  const int gpu = laptop.open_node("nvidia0");
  fixture::write_file(laptop.bbswitch(), "0000:01:00.0 ON\n");
  update_watch(*watch, at(1000));
  close(gpu);
  laptop.end(50);
  fixture::write_file(laptop.bbswitch(), "0000:01:00.0 OFF\n");
  update_watch(*watch, at(2000));
  // Gone or empty for a moment (between two writes): no change read.
  std::filesystem::remove(laptop.bbswitch());
  update_watch(*watch, at(2500));
  fixture::write_file(laptop.bbswitch(), "");
  update_watch(*watch, at(2600));
  fixture::write_file(laptop.bbswitch(), "0000:01:00.0 LOST\n");
  update_watch(*watch, at(3000));
  end_watch(*watch, at(4000));
  EXPECT_EQ(out.text(),
            "==> Watching the NVIDIA GPU (0000:01:00.0) until stopped\n"
            "12:00:00 NVIDIA GPU is off\n"
            "12:00:01 on: opened by glxgears (50)\n"
            "12:00:02 off: on for 1.0 s\n"
            "12:00:03 unknown\n"
            "==> Watched for 4.0 s: 1 wake, the NVIDIA GPU on 25% of the time\n"
            "  glxgears (50): 1 wake, 1.0 s\n");
}

// A runtime_status read empty, or not at all, for a moment while a program
// holds the GPU: no change, so no wake that never happened.
TEST(Watch, AStateThatCannotBeReadChangesNothing) {
  Laptop laptop;
  laptop.hold(100, "Xorg", 3, "/dev/nvidia0");
  laptop.wake();
  CapturedStdout out;
  std::optional<Watch> watch = start_watch(laptop.places(), at(0));
  ASSERT_TRUE(watch.has_value());
  fixture::write_file(laptop.device(0) + "/power/runtime_status", "");
  update_watch(*watch, at(1000));
  std::filesystem::remove(laptop.device(0) + "/power/runtime_status");
  update_watch(*watch, at(1200));
  laptop.wake();
  update_watch(*watch, at(1300));
  end_watch(*watch, at(2000));
  EXPECT_EQ(out.text(),
            "==> Watching the NVIDIA GPU (0000:02:00.0) until stopped\n"
            "12:00:00 NVIDIA GPU is on (used by Xorg (100))\n"
            "==> Watched for 2.0 s: 0 wakes, the NVIDIA GPU on 100% of the time\n"
            "  held throughout by Xorg (100)\n");
}

// More opens than the kernel queues between two reads: the loss is said,
// at once and in the summary, and the opener still looked for.
TEST(Watch, OpensLostAreSaid) {
  Laptop laptop;
  CapturedStdout out;
  std::optional<Watch> watch = start_watch(laptop.places(), at(0));
  ASSERT_TRUE(watch.has_value());
  laptop.hold(4242, "nvidia-smi", 3, "/dev/nvidia0");
  // Each open and close is two notifications; the queue holds 16384 by
  // default (fs.inotify.max_queued_events).
  for (int i = 0; i < 20000; ++i) close(laptop.open_node("nvidia0"));
  laptop.wake();
  update_watch(*watch, at(1000));
  end_watch(*watch, at(2000));
  EXPECT_EQ(out.text(),
            "==> Watching the NVIDIA GPU (0000:02:00.0) until stopped\n"
            "12:00:00 NVIDIA GPU is off\n"
            "12:00:01 opens lost: the kernel's queue of notifications overflowed\n"
            "12:00:01 on: opened by nvidia-smi (4242)\n"
            "==> Watched for 2.0 s: at least 1 wake, the NVIDIA GPU on 50% of the time; "
            "opens lost 1 time\n"
            "  nvidia-smi (4242): 1 wake, 1.0 s\n");
}

// The GPU's device files as a driver reload or a udev rename leaves them:
// missing when the watch starts and made later, removed and made anew,
// renamed into place, their directory made with them. Each is followed
// from then on (a poller's open named, not put on the firmware), once.
TEST(Watch, DeviceFilesThatComeAndGoAreFollowed) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    void (*before)(const Laptop&);  // before the watch starts
    void (*after)(const Laptop&);   // once it has started
    const char* node;               // then opened by the poller
  };
  const Case cases[] = {
      {"missing at the start", [](const Laptop& l) { fs::remove(l.dev() + "/nvidia0"); },
       [](const Laptop& l) { fixture::write_file(l.dev() + "/nvidia0", ""); }, "nvidia0"},
      {"removed and made anew", [](const Laptop&) {},
       [](const Laptop& l) {
         for (const char* node : {"nvidia0", "nvidiactl", "dri/card1"})
           fs::remove(l.dev() + "/" + node);
         for (const char* node : {"nvidia0", "nvidiactl", "dri/card1"})
           fixture::write_file(l.dev() + "/" + node, "");
       },
       "nvidia0"},
      {"renamed into place", [](const Laptop&) {},
       [](const Laptop& l) {
         fixture::write_file(l.dev() + "/.tmp-c195:0", "");
         fs::rename(l.dev() + "/.tmp-c195:0", l.dev() + "/nvidia0");
       },
       "nvidia0"},
      {"its directory made with it", [](const Laptop& l) { fs::remove_all(l.dev() + "/dri"); },
       [](const Laptop& l) { fixture::write_file(l.dev() + "/dri/card1", ""); }, "dri/card1"},
      {"its sound directory removed and made anew", [](const Laptop&) {},
       [](const Laptop& l) {
         fs::remove_all(l.dev() + "/snd");
         fixture::write_file(l.dev() + "/snd/controlC1", "");
       },
       "snd/controlC1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Laptop laptop;
    c.before(laptop);
    CapturedStdout out;
    std::optional<Watch> watch = start_watch(laptop.places(), at(0));
    ASSERT_TRUE(watch.has_value());
    c.after(laptop);
    update_watch(*watch, at(500));
    const std::string node = std::string("/dev/") + c.node;
    laptop.hold(4242, "nvidia-smi", 3, node.c_str());
    const int fd = laptop.open_node(c.node);
    laptop.wake();
    update_watch(*watch, at(1000));
    close(fd);
    laptop.end(4242);
    laptop.sleep();
    update_watch(*watch, at(2000));
    end_watch(*watch, at(4000));
    EXPECT_EQ(out.text(),
              "==> Watching the NVIDIA GPU (0000:02:00.0) until stopped\n"
              "12:00:00 NVIDIA GPU is off\n"
              "12:00:01 on: opened by nvidia-smi (4242)\n"
              "12:00:02 off: on for 1.0 s\n"
              "==> Watched for 4.0 s: 1 wake, the NVIDIA GPU on 25% of the time\n"
              "  nvidia-smi (4242): 1 wake, 1.0 s\n");
    // One watch for each file, none left on a file removed.
    std::vector<std::string> watched;
    for (const auto& [descriptor, file] : watch->watched) watched.push_back(file);
    std::sort(watched.begin(), watched.end());
    EXPECT_EQ(std::adjacent_find(watched.begin(), watched.end()), watched.end());
    EXPECT_EQ(std::count(watched.begin(), watched.end(), node), 1);
  }
}

// A file of the GPU made while the kernel dropped notifications (its
// creation among them) is found all the same, and followed.
TEST(Watch, ADeviceFileMadeWhileNotificationsWereLostIsFollowed) {
  Laptop laptop;
  CapturedStdout out;
  std::optional<Watch> watch = start_watch(laptop.places(), at(0));
  ASSERT_TRUE(watch.has_value());
  for (int i = 0; i < 20000; ++i) close(laptop.open_node("nvidiactl"));
  fixture::write_file(laptop.dev() + "/nvidia1", "");
  update_watch(*watch, at(500));
  laptop.hold(4242, "nvidia-smi", 3, "/dev/nvidia1");
  const int fd = laptop.open_node("nvidia1");
  laptop.wake();
  update_watch(*watch, at(1000));
  close(fd);
  const std::string text = out.text();
  EXPECT_NE(text.find("12:00:00 opens lost: the kernel's queue of notifications overflowed\n"),
            std::string::npos)
      << text;
  // Named alone: the flood's opens came before the read that saw it asleep.
  EXPECT_NE(text.find("12:00:01 on: opened by nvidia-smi (4242)\n"), std::string::npos) << text;
}

// A file of the GPU that appears but cannot be followed (here a link to
// itself) is warned of once, however often it comes back; a wake no open
// explains is then not put on the firmware.
TEST(Watch, ADeviceFileThatCannotBeFollowedIsWarnedOfOnce) {
  Laptop laptop;
  CapturedStdout out;
  std::optional<Watch> watch = start_watch(laptop.places(), at(0));
  ASSERT_TRUE(watch.has_value());
  const std::string loop = laptop.dev() + "/nvidia1";
  for (int i = 0; i < 2; ++i) {
    std::filesystem::create_symlink(loop, loop);
    update_watch(*watch, at(100 + i * 100));
    std::filesystem::remove(loop);
    update_watch(*watch, at(150 + i * 100));
  }
  laptop.wake();
  update_watch(*watch, at(1000));
  end_watch(*watch, at(4000));
  const std::string text = out.text();
  const std::string warning =
      "Cannot follow who opens /dev/nvidia1: Too many levels of symbolic links\n";
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;
  EXPECT_EQ(text.find("the kernel or the firmware"), std::string::npos) << text;
}

// `nvidia on` writes power/control `on`, which wakes the GPU with nothing
// opened.
TEST(Watch, PowerControlSetToOnIsNamed) {
  Laptop laptop;
  CapturedStdout out;
  std::optional<Watch> watch = start_watch(laptop.places(), at(0));
  ASSERT_TRUE(watch.has_value());
  fixture::write_file(laptop.device(0) + "/power/control", "on\n");
  laptop.wake();
  update_watch(*watch, at(1000));
  end_watch(*watch, at(2000));
  EXPECT_EQ(out.text(),
            "==> Watching the NVIDIA GPU (0000:02:00.0) until stopped\n"
            "12:00:00 NVIDIA GPU is off\n"
            "12:00:01 on: power/control was set to on\n"
            "==> Watched for 2.0 s: 1 wake, the NVIDIA GPU on 50% of the time\n"
            "  power/control set to on: 1 wake, 1.0 s\n");
}

// The share from the kernel's counts of every function over the watch,
// where they can be read: the most active function's; at least that where
// another was active too. The lines' spans stay as seen. With bbswitch, the
// state is not the functions': the share as seen.
TEST(Watch, TheShareByTheKernelsCount) {
  const auto counts = [](Laptop& laptop, int function, long long active, long long suspended) {
    fixture::write_file(laptop.device(function) + "/power/runtime_active_time",
                        std::to_string(active) + "\n");
    fixture::write_file(laptop.device(function) + "/power/runtime_suspended_time",
                        std::to_string(suspended) + "\n");
  };
  struct Row {
    const char* what;
    long long audio_active;  // function 1's active ms during the watch
    bool bbswitch;
    const char* share;
  };
  const Row rows[] = {
      {"the GPU's function alone", 0, false, "40% of the time, by the kernel's count"},
      {"the audio function woken too", 300, false, "at least 40% of the time, by the kernel's count"},
      {"the audio function up longer", 1500, false,
       "at least 75% of the time, by the kernel's count"},
      {"bbswitch", 0, true, "50% of the time"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Laptop laptop;
    if (row.bbswitch) fixture::write_file(laptop.bbswitch(), "0000:01:00.0 OFF\n");
    for (int function = 0; function < 4; ++function) counts(laptop, function, 5000, 95000);
    CapturedStdout out;
    std::optional<Watch> watch = start_watch(laptop.places(), at(0));
    ASSERT_TRUE(watch.has_value());
    laptop.wake();
    if (row.bbswitch) fixture::write_file(laptop.bbswitch(), "0000:01:00.0 ON\n");
    update_watch(*watch, at(500));
    laptop.sleep();
    if (row.bbswitch) fixture::write_file(laptop.bbswitch(), "0000:01:00.0 OFF\n");
    update_watch(*watch, at(1500));
    counts(laptop, 0, 5800, 96200);
    counts(laptop, 1, 5000 + row.audio_active, 97000 - row.audio_active);
    end_watch(*watch, at(2000));
    const std::string text = out.text();
    EXPECT_NE(text.find("off: on for 1.0 s\n==> Watched for 2.0 s: 1 wake, the NVIDIA GPU on " +
                        std::string(row.share) + "\n"),
              std::string::npos)
        << text;
  }
}

TEST(Watch, NoNvidiaGpuIsTheUsualError) {
  Laptop laptop(false);
  CapturedStdout out;
  EXPECT_FALSE(start_watch(laptop.places(), at(0)).has_value());
  EXPECT_EQ(out.text(), "Error: Cannot read /proc/acpi/bbswitch: is bbswitch loaded?\n");
}

TEST(RunWatch, EndsAtItsLimitOrAtItsStop) {
  Laptop laptop;
  const std::regex said(
      "==> Watching the NVIDIA GPU \\(0000:02:00\\.0\\) for [0-9.]+ s\n"
      "[0-9]{2}:[0-9]{2}:[0-9]{2} NVIDIA GPU is off\n"
      "==> Watched for [0-9.]+ s: 0 wakes, the NVIDIA GPU on 0% of the time\n");
  {
    CapturedStdout out;
    EXPECT_TRUE(run_watch(laptop.places(), 150, -1));
    const std::string text = out.text();
    EXPECT_TRUE(std::regex_match(text, said)) << text;
  }
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  {
    // Ended by its stop, which is there from the start: long before the
    // limit, which is only the bound of a watch that would not stop.
    CapturedStdout out;
    EXPECT_TRUE(run_watch(laptop.places(), 30000, stop[0]));
    const std::string text = out.text();
    EXPECT_TRUE(std::regex_match(text, said)) << text;
    EXPECT_EQ(text.find("Watched for 30.0 s"), std::string::npos) << text;
  }
  close(stop[0]);
  close(stop[1]);
  CapturedStdout out;
  EXPECT_FALSE(run_watch(Laptop(false).places(), 150, -1));
}

// Its output a full pipe nobody reads, a watch still ends at its stop, at
// once: what could not be written is lost output (the program's status
// 101), not a wait. One that waited would hang: alarm() bounds it.
TEST(RunWatch, AStopWhileTheOutputIsBlockedEndsItAtOnce) {
  Laptop laptop;
  int output[2];
  int stop[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(pipe(stop), 0);
  const std::string page(4096, 'x');
  while (write(output[1], page.data(), page.size()) > 0) {
  }
  ASSERT_EQ(fcntl(output[1], F_SETFL, 0), 0);
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(output[1], STDOUT_FILENO);
  alarm(20);
  int error = 0;
  try {
    run_watch(laptop.places(), 30000, stop[0]);
  } catch (const OutputLost& lost) {
    error = lost.error_number;
  }
  alarm(0);
  dup2(saved, STDOUT_FILENO);
  for (const int fd : {saved, output[0], output[1], stop[0], stop[1]}) close(fd);
  EXPECT_EQ(error, EAGAIN);
}

TEST(ParseWatchSeconds, APositiveWholeNumber) {
  const std::pair<const char*, std::optional<long long>> rows[] = {
      {"1", 1},
      {"60", 60},
      {"007", 7},
      {"999999999", 999999999},
      {"1000000000", 999999999},
      {"99999999999999999999999", 999999999},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"-3", std::nullopt},
      {"1.5", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5s", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(parse_watch_seconds(text), expected) << text;
}

TEST(BbswitchFileState, TheSecondWordOfEachLineAsStatusReadsIt) {
  const std::pair<const char*, PowerState> rows[] = {
      {"0000:01:00.0 ON\n", PowerState::On},
      {"0000:01:00.0 OFF\n", PowerState::Off},
      {"0000:01:00.0\tOFF", PowerState::Off},
      {"  0000:01:00.0   ON  \n", PowerState::On},
      {"0000:01:00.0 on\n", PowerState::Unknown},
      {"0000:01:00.0\n", PowerState::Unknown},
      {"", PowerState::Unknown},
      {"\n0000:01:00.0 ON\n", PowerState::On},
      {"a ON\nb OFF\n", PowerState::Unknown},
      {"0000:01:00.0 ON extra\n", PowerState::On},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(bbswitch_file_state(text), expected) << text;
}

}  // namespace
