// Who keeps the GPU up: its device files, the root search over /proc and
// the tool's own walk of it (both over a /proc-like scratch tree), USB
// devices on its controller, functions up with no holder, and the text that
// names them all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvidia/gpu_holders.h"
#include "shell/shell.h"
#include "sysfs_fixture.h"

namespace {

using fixture::PciFunction;

// The DRM names of the one GPU these tests share. The scratch GPU yields the same two in the same
// order, which the GpuNodes test relies on when it compares its result with this list.
const std::vector<std::string> kCard1 = {"card1", "renderD129"};
// A sound card is kept as bare digits: "1" stands for controlC1, pcmC1D3p and hwC1D0. This copies
// kCard1, which therefore has to be defined above it.
const GpuNodes kNodes{kCard1, {"1"}};

TEST(IsGpuNode, TheGpusOwnFiles) {
  // Three kinds of match: names that begin with /dev/nvidia, a DRM node by its exact name, and a
  // sound node whose card number is listed in sound_cards.
  for (const char* path :
       {"/dev/nvidia0", "/dev/nvidiactl", "/dev/nvidia-modeset", "/dev/nvidia-uvm-tools",
        "/dev/dri/card1", "/dev/dri/renderD129", "/dev/snd/controlC1", "/dev/snd/pcmC1D3p",
        "/dev/snd/pcmC1D7c", "/dev/snd/hwC1D0"})
    EXPECT_TRUE(is_gpu_node(path, kNodes)) << path;
  // Near misses. card10 begins with card1 and controlC10 with controlC1, so a plain prefix test
  // would take another card's files for the GPU's. pcmC1 has the right number but no D after it,
  // and timer and seq carry no card number.
  for (const char* path :
       {"/dev/dri/card0", "/dev/dri/card10", "/dev/dri/renderD128", "/dev/dri/card1x",
        "/dev/snd/controlC0", "/dev/snd/controlC10", "/dev/snd/pcmC10D3p", "/dev/snd/pcmC0D3p",
        "/dev/snd/hwC11D0", "/dev/snd/timer", "/dev/snd/seq", "/tmp/nvidia0", "/dev/null", "",
        "nvidia0", "/dev/snd/pcmC1"})
    EXPECT_FALSE(is_gpu_node(path, kNodes)) << path;
  // Without an audio function no sound node is the GPU's.
  EXPECT_FALSE(is_gpu_node("/dev/snd/controlC1", GpuNodes{kCard1, {}}));
  // is_sound_node gets no GpuNodes, so it can tell that a path is a sound node but not whose card
  // it belongs to.
  EXPECT_TRUE(is_sound_node("/dev/snd/hwC1D0"));
  EXPECT_FALSE(is_sound_node("/dev/nvidia0"));
}

TEST(GpuNodes, DrmNodesAndTheAudioFunctionsCards) {
  fixture::ScratchDir scratch;
  std::string pci;
  // Each turn overwrites pci. The value from the last function added serves the search below,
  // which must still pick the GPU out from among its siblings.
  for (const PciFunction& function :
       {fixture::nvidia_gpu(), fixture::nvidia_audio(), fixture::nvidia_usb()})
    pci = fixture::add_pci_function(scratch.path(), function);
  // Only "card" followed by digits names a sound card: card1 gives "1" and card12 gives "12",
  // while cardx, controlC1 and a bare card give nothing.
  for (const char* entry : {"card1", "card12", "cardx", "controlC1", "card"})
    std::filesystem::create_directories(scratch.path() + "/devices/0000:02:00.1/sound/" + entry);
  // A sound directory on another kind of function is not the GPU's card.
  std::filesystem::create_directories(scratch.path() + "/devices/0000:02:00.2/sound/card3");
  const std::optional<NvidiaGpu> gpu = find_nvidia_gpu(pci);
  // ASSERT and not EXPECT, because *gpu is read right after and an empty optional must end the
  // test first.
  ASSERT_TRUE(gpu.has_value());
  const GpuNodes nodes = gpu_nodes(*gpu, read_gpu_functions(*gpu));
  EXPECT_EQ(nodes.drm_nodes, kCard1);
  EXPECT_EQ(nodes.sound_cards, (std::vector<std::string>{"1", "12"}));
}

TEST(HolderSearchLine, ReadsOnlyDescriptorLinks) {
  // The whole line is compared, quotes and backslashes included, because a shell parses it before
  // find does. A link such as /proc/812/fd/3 lies exactly three levels below the root, so the
  // depth limits leave out /proc/5/task/5/fd/3. With no sound card, no /dev/snd pattern is
  // written.
  EXPECT_EQ(holder_search_line(GpuNodes{kCard1, {}}),
            "/usr/bin/find '/proc' -mindepth 3 -maxdepth 3 -path '/proc/[0-9]*/fd/*' "
            "\\( -lname '/dev/nvidia*' -o -lname "
            "'/dev/dri/card1' -o -lname '/dev/dri/renderD129' \\) -printf '%h %l\\n'");
  // The given root replaces /proc both as the starting point and in -path. The D before the star
  // keeps card 1 apart from card 10: pcmC1D* matches pcmC1D3p but not pcmC10D3p. controlC1 ends
  // with its number, so it takes no star.
  EXPECT_EQ(holder_search_line(kNodes, "/x"),
            "/usr/bin/find '/x' -mindepth 3 -maxdepth 3 -path '/x/[0-9]*/fd/*' "
            "\\( -lname '/dev/nvidia*' -o -lname '/dev/dri/card1' -o -lname "
            "'/dev/dri/renderD129' -o -lname '/dev/snd/controlC1' -o -lname '/dev/snd/pcmC1D*' "
            "-o -lname '/dev/snd/hwC1D*' \\) -printf '%h %l\\n'");
}

TEST(ParseHolderLines, LinesOfTheSearch) {
  // Each line is the link's directory (%h), a space and its target (%l). Order is kept and a
  // repeated line stays repeated, so 812 comes out twice; naming a process once is left to
  // describe_users.
  EXPECT_EQ(parse_holder_lines("/proc/812/fd /dev/nvidia0\n/proc/77/fd /dev/snd/pcmC1D3p\n"
                               "/proc/812/fd /dev/nvidia0\n"),
            (std::vector<HeldNode>{
                {812, "/dev/nvidia0"}, {77, "/dev/snd/pcmC1D3p"}, {812, "/dev/nvidia0"}}));
  // None of these gives an entry: a pid that is empty or not all digits, a directory other than
  // fd, another root, a deeper path, a missing node. 1234567890 would fit a 32-bit pid_t, yet it
  // is refused too.
  EXPECT_EQ(parse_holder_lines("/proc/self/fd /dev/nvidia0\n/proc/12a/fd /dev/nvidia0\n"
                               "/proc//fd /dev/nvidia0\n/proc/5/fdinfo /dev/nvidia0\n"
                               "/procs/5/fd /dev/nvidia0\n/proc/5/task/5/fd /dev/nvidia0\n"
                               "/proc/1234567890/fd /dev/nvidia0\n/proc/5/fd\n\n"),
            std::vector<HeldNode>{});
  // Lines count only below the root passed in, so the /proc line is dropped. A caller has to give
  // the parser the same root as the search line.
  EXPECT_EQ(parse_holder_lines("/x/y/9/fd /dev/dri/card1\n/proc/9/fd /dev/nvidia0\n", "/x/y"),
            (std::vector<HeldNode>{{9, "/dev/dri/card1"}}));
}

// A /proc-like tree: descriptor links and comm files.
std::string make_proc(const std::string& root) {
  // The space in the root tries the quoting of the search line, and the parser, which cannot
  // simply cut a line at its first space.
  const std::string proc = root + "/pr oc";
  // With kNodes the holders are 100, 300, 400, 600, 900 and 912. The other numbers point at
  // another card or outside /dev, and self is not a pid.
  const std::pair<const char*, const char*> links[] = {
      {"100/fd/3", "/dev/nvidia0"},        {"100/fd/4", "/dev/nvidiactl"},
      {"200/fd/0", "/dev/dri/card0"},      {"300/fd/5", "/dev/dri/renderD129"},
      {"400/fd/1", "/dev/dri/card1"},      {"500/fd/1", "/dev/dri/card10"},
      {"600/fd/2", "/dev/nvidia-uvm"},     {"700/fd/1", "/tmp/nvidia0"},
      {"800/fd/9", "/dev/dri/renderD128"}, {"self/fd/3", "/dev/nvidia0"},
      {"900/fd/7", "/dev/snd/pcmC1D3p"},   {"900/fd/8", "/dev/snd/controlC1"},
      {"910/fd/1", "/dev/snd/pcmC10D0p"},  {"911/fd/1", "/dev/snd/controlC0"},
      {"912/fd/1", "/dev/snd/hwC1D0"},     {"913/fd/1", "/dev/snd/controlC12"},
  };
  for (const auto& [name, target] : links) fixture::make_link(proc + "/" + name, target);
  // 200 and 913 hold nothing of this GPU but still have names, so a wrong match would show up in
  // the text.
  const std::pair<const char*, const char*> names[] = {
      {"100", "Xorg"},     {"200", "gnome-shell"}, {"300", "glxgears"}, {"600", "cuda job"},
      {"900", "pipewire"}, {"912", "wireplumber"}, {"913", "aplay"},
  };
  for (const auto& [pid, name] : names)
    fixture::write_file(proc + "/" + pid + "/comm", name + std::string("\n"));
  // 400 has no comm: it ended after the search. 950 has no fd directory to read.
  fixture::write_file(proc + "/950/comm", "kworker\n");
  // The tool itself, with a descriptor it inherited.
  const std::string self = proc + "/" + std::to_string(getpid());
  // The pid comes from getpid(), so the running test plays the tool, and this entry must be
  // missing from the named holders.
  fixture::make_link(self + "/fd/3", "/dev/nvidia0");
  fixture::write_file(self + "/comm", "kelpo\n");
  return proc;
}

// Sorted by pid, with each process once although 100 and 900 hold two files each.
const std::string kAllHolders =
    "Xorg (100), glxgears (300), cuda job (600), pipewire (900), wireplumber (912)";

// The root search, run by bash here (the scratch files are the test's own),
// and the tool's own walk find the same processes.
TEST(HolderSearch, SearchAndWalkFindTheSameHolders) {
  fixture::ScratchDir scratch;
  const std::string proc = make_proc(scratch.path());

  // Exit status 0 also shows that 950, without an fd directory, does not make find fail.
  const ShellOutput search = run_shell("bash", holder_search_line(kNodes, proc));
  EXPECT_EQ(search.exit_status, 0) << search.stderr;
  const std::vector<HeldNode> found = parse_holder_lines(search.stdout, proc);
  std::vector<pid_t> pids;
  for (const HeldNode& one : found) pids.push_back(one.pid);
  // find promises no order, so the pids are sorted before comparing. 100 and 900 stay in twice,
  // once for each file held. The test's own pid is taken out by hand because the raw search still
  // lists it.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::remove(pids.begin(), pids.end(), getpid()), pids.end());
  EXPECT_EQ(pids, (std::vector<pid_t>{100, 100, 300, 400, 600, 900, 900, 912})) << search.stdout;
  // 400 ended before its name was read; the tool is no holder.
  const std::vector<GpuHolder> searched = name_holders(found, proc);
  EXPECT_EQ(describe_users(GpuUsers{searched, {}, {}}), kAllHolders) << search.stdout;

  // The walk returns holders already named, so no call to name_holders follows.
  const std::vector<GpuHolder> walked = scan_holders(kNodes, proc);
  EXPECT_EQ(describe_users(GpuUsers{walked, {}, {}}), kAllHolders);
  // One entry per process and file, each with the file it holds.
  std::vector<std::string> held;
  for (const GpuHolder& holder : walked)
    held.push_back(std::to_string(holder.pid) + " " + holder.name + " " + holder.node);
  // Sorted as text only to fix the order for comparing; the order of the walk is not tested.
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{
                      "100 Xorg /dev/nvidia0", "100 Xorg /dev/nvidiactl",
                      "300 glxgears /dev/dri/renderD129", "600 cuda job /dev/nvidia-uvm",
                      "900 pipewire /dev/snd/controlC1", "900 pipewire /dev/snd/pcmC1D3p",
                      "912 wireplumber /dev/snd/hwC1D0"}));

  // Without the audio function's card, its holders are no one's.
  EXPECT_EQ(describe_users(GpuUsers{scan_holders(GpuNodes{kCard1, {}}, proc), {}, {}}),
            "Xorg (100), glxgears (300), cuda job (600)");
  // A root that does not exist gives an empty list, the same answer as no holders.
  EXPECT_TRUE(scan_holders(kNodes, scratch.path() + "/absent").empty());
}

// A process may name itself with a line feed inside: the name is the whole
// comm file but the kernel's last line feed, so that all of it is shown.
TEST(NameHolders, TheWholeNameButTheLastLineFeed) {
  fixture::ScratchDir scratch;
  const std::string proc = scratch.path() + "/proc";
  // Only the final line feed is cut, so the inner one reaches describe_users, which writes it as
  // \x0a. The second file has no line feed and must not lose its last letter.
  fixture::write_file(proc + "/100/comm", "Xorg\nsudo\n");
  fixture::write_file(proc + "/200/comm", "no line end");
  const std::vector<GpuHolder> holders =
      name_holders({{100, "/dev/nvidia0"}, {200, "/dev/nvidia0"}}, proc);
  EXPECT_EQ(describe_users(GpuUsers{holders, {}, {}}), "Xorg\\x0asudo (100), no line end (200)");
}

TEST(UsbDevices, ProductsBelowTheRootHubs) {
  fixture::ScratchDir scratch;
  const std::string pci = fixture::add_pci_function(scratch.path(), fixture::nvidia_usb());
  const std::string dir = scratch.path() + "/devices/0000:02:00.2";
  // The root hub is part of the controller, so its own product is not listed; the devices directly
  // below it are.
  fixture::write_file(dir + "/usb3/product", "xHCI Host Controller\n");
  fixture::write_file(dir + "/usb3/3-1/product", "USB-C Dock\n");
  // A name with a colon is an interface of a device, not a device.
  fixture::write_file(dir + "/usb3/3-0:1.0/product", "interface\n");
  // A device without a product file is left out rather than listed with an empty name.
  fixture::write_file(dir + "/usb3/3-2/manufacturer", "no product file\n");
  fixture::write_file(dir + "/usb4/4-1/product", "Portable SSD\n");
  // The device's own string may hold a line feed: kept, to be shown.
  fixture::write_file(dir + "/usb4/4-2/product", "Dock\nPWN\n");
  // Only the first level below a root hub counts, so what hangs behind 4-1 is not listed.
  fixture::write_file(dir + "/usb4/4-1/4-1.2/product", "behind a hub\n");
  fixture::write_file(dir + "/usbx/x-1/product", "not a root hub\n");
  GpuFunction usb;
  usb.directory = dir;
  usb.kind = FunctionKind::Usb;
  EXPECT_EQ(usb_devices(usb),
            (std::vector<std::string>{"USB-C Dock", "Portable SSD", "Dock\nPWN"}));
  usb.directory = scratch.path() + "/devices/absent";
  EXPECT_TRUE(usb_devices(usb).empty());
}

TEST(DescribeUsers, ProcessesByPidThenDevicesThenFunctions) {
  // Pids sort as numbers: 913 comes before 4242, though as text it would come after. Two processes
  // with one name both stay, while one pid with two files is written once. Control bytes and bytes
  // that are not valid UTF-8 become \x and two hex digits, a backslash is doubled, and other UTF-8
  // text passes unchanged. Displays are the fourth member but are written before the functions.
  const std::pair<GpuUsers, std::string> rows[] = {
      {{}, ""},
      {{{{4242, "glxgears", "/dev/nvidia0"}}, {}, {}}, "glxgears (4242)"},
      {{{{4242, "glxgears", "/dev/nvidia0"},
         {913, "Xorg", "/dev/dri/card1"},
         {120000, "cuda job", "/dev/nvidia-uvm"}},
        {},
        {}},
       "Xorg (913), glxgears (4242), cuda job (120000)"},
      {{{{913, "Xorg", "/dev/nvidia0"}, {4242, "glxgears", ""}, {913, "Xorg", "/dev/dri/card1"}},
        {},
        {}},
       "Xorg (913), glxgears (4242)"},
      {{{{20, "app", ""}, {10, "app", ""}}, {}, {}}, "app (10), app (20)"},
      {{{}, {"USB-C Dock"}, {}}, "USB device USB-C Dock"},
      // Names others chose are shown, not obeyed.
      {{{{4242, "\x1b]2;PWN\x07\x1b[2J", ""}, {4243, "a\\b\xC2\x9B\xFF", ""}},
        {"AT&T \x1b[8m\xE6\x98\xBE\xE5\x8D\xA1"},
        {}},
       "\\x1b]2;PWN\\x07\\x1b[2J (4242), a\\\\b\\xc2\\x9b\\xff (4243), "
       "USB device AT&T \\x1b[8m\xE6\x98\xBE\xE5\x8D\xA1"},
      {{{}, {}, {"the USB-C controller at 0000:02:00.3"}}, "the USB-C controller at 0000:02:00.3"},
      {{{}, {}, {}, {"HDMI-A-1"}}, "a display on HDMI-A-1"},
      {{{{913, "Xorg", "/dev/nvidia0"}},
        {"USB-C Dock"},
        {"the audio function at 0000:02:00.1"},
        {"HDMI-A-1", "DP-1"}},
       "Xorg (913), USB device USB-C Dock, a display on HDMI-A-1, a display on DP-1, the audio "
       "function at 0000:02:00.1"},
      {{{{77, "pipewire", "/dev/snd/pcmC1D3p"}},
        {"USB-C Dock", "Portable SSD"},
        {"the USB-C controller at 0000:02:00.3"}},
       "pipewire (77), USB device USB-C Dock, USB device Portable SSD, the USB-C controller at "
       "0000:02:00.3"},
  };
  for (const auto& [users, expected] : rows) {
    EXPECT_EQ(describe_users(users), expected);
    // empty() has to agree with the text, so that users count as empty exactly when there is
    // nothing to print.
    EXPECT_EQ(users.empty(), expected.empty()) << expected;
  }
}

// Sets the three fields these rows vary and leaves the rest at their defaults.
GpuFunction made(FunctionKind kind, const std::string& address, const char* status) {
  GpuFunction function;
  function.kind = kind;
  function.address = address;
  function.runtime_status = status;
  return function;
}

TEST(AddFunctionsUpAlone, ActiveSiblingsWithNothingHoldingThem) {
  // "resuming" counts as up, just as "active" does.
  const std::vector<GpuFunction> functions = {
      made(FunctionKind::Vga, "0000:02:00.0", "active"),
      made(FunctionKind::Audio, "0000:02:00.1", "active"),
      made(FunctionKind::Usb, "0000:02:00.2", "resuming"),
      made(FunctionKind::UsbC, "0000:02:00.3", "active"),
  };
  // The node decides what a process accounts for: a sound node explains the audio function, while
  // /dev/nvidia0 explains no sibling.
  const GpuHolder sound{77, "pipewire", "/dev/snd/pcmC1D3p"};
  const GpuHolder display{913, "Xorg", "/dev/nvidia0"};
  struct Row {
    std::vector<GpuHolder> processes;
    std::vector<std::string> devices;
    std::vector<std::string> expected;
  };
  const std::string audio = "the audio function at 0000:02:00.1";
  const std::string usb = "the USB controller at 0000:02:00.2";
  const std::string usb_c = "the USB-C controller at 0000:02:00.3";
  // In the last row pipewire accounts for the audio function and the dock for the USB controller,
  // which leaves the USB-C controller. Nothing in these rows accounts for that one, so it is named
  // in each.
  const Row rows[] = {
      // The GPU's own function is never named: the hints speak for it.
      {{}, {}, {audio, usb, usb_c}},
      {{display}, {}, {audio, usb, usb_c}},
      {{sound}, {}, {usb, usb_c}},
      {{sound, display}, {"Dock"}, {usb_c}},
  };
  for (const Row& row : rows) {
    GpuUsers users{row.processes, row.devices, {}};
    add_functions_up_alone(functions, users);
    EXPECT_EQ(users.functions, row.expected);
  }
  // Suspended siblings hold nothing up; one stuck in error never suspends.
  const std::vector<GpuFunction> asleep = {made(FunctionKind::Vga, "0000:02:00.0", "active"),
                                           made(FunctionKind::Audio, "0000:02:00.1", "suspended"),
                                           made(FunctionKind::Usb, "0000:02:00.2", "suspending"),
                                           made(FunctionKind::UsbC, "0000:02:00.3", "error")};
  // "suspending" is treated like "suspended", so of the three siblings only the one in error is
  // named.
  GpuUsers users;
  add_functions_up_alone(asleep, users);
  EXPECT_EQ(users.functions, std::vector<std::string>{"the USB-C controller at 0000:02:00.3"});
}

}  // namespace
