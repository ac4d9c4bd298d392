// The GPU's runtime power management: finding the NVIDIA GPU in a sysfs-like
// scratch tree, reading its power files, and the pieces of `nvidia off`'s
// report (the holder search, their names, the hint from the driver).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nvidia/runtime_power.h"
#include "shell/shell.h"
#include "sysfs_fixture.h"

namespace {

using fixture::PciFunction;

struct DiscoveryCase {
  const char* name;
  std::vector<PciFunction> functions;
  bool as_links;
  std::optional<std::string> address;  // nothing: no NVIDIA GPU found
  std::string driver;
  std::vector<std::string> drm_nodes;
};

void PrintTo(const DiscoveryCase& row, std::ostream* out) { *out << row.name; }

class FindNvidiaGpuTest : public testing::TestWithParam<DiscoveryCase> {};

TEST_P(FindNvidiaGpuTest, FindsTheDisplayFunction) {
  const DiscoveryCase& row = GetParam();
  fixture::ScratchDir scratch;
  std::string pci = scratch.path() + "/pci";
  std::filesystem::create_directories(pci);
  for (const PciFunction& function : row.functions)
    fixture::add_pci_function(scratch.path(), function, row.as_links);

  const std::optional<NvidiaGpu> gpu = find_nvidia_gpu(pci);
  if (!row.address) {
    EXPECT_FALSE(gpu.has_value()) << gpu->address;
    return;
  }
  ASSERT_TRUE(gpu.has_value());
  EXPECT_EQ(gpu->address, *row.address);
  EXPECT_EQ(gpu->directory, pci + "/" + *row.address);
  EXPECT_EQ(gpu->driver, row.driver);
  EXPECT_EQ(nvidia_driver_bound(*gpu), row.driver == "nvidia");
  EXPECT_EQ(gpu->drm_nodes, row.drm_nodes);
}

PciFunction with_address(PciFunction function, const std::string& address) {
  function.address = address;
  return function;
}
PciFunction with_class(PciFunction function, const std::string& pci_class) {
  function.pci_class = pci_class;
  return function;
}
PciFunction with_driver(PciFunction function, const std::string& driver) {
  function.driver = driver;
  return function;
}
PciFunction with_drm(PciFunction function, std::vector<std::string> drm) {
  function.drm = std::move(drm);
  return function;
}

const std::vector<std::string> kCard1 = {"card1", "renderD129"};

INSTANTIATE_TEST_SUITE_P(
    Table, FindNvidiaGpuTest,
    testing::Values(
        DiscoveryCase{"laptop_as_sysfs_links",
                      {fixture::intel_gpu(), fixture::nvidia_gpu(), fixture::nvidia_audio()},
                      true,
                      "0000:02:00.0",
                      "nvidia",
                      kCard1},
        DiscoveryCase{"laptop_as_plain_directories",
                      {fixture::intel_gpu(), fixture::nvidia_gpu(), fixture::nvidia_audio()},
                      false,
                      "0000:02:00.0",
                      "nvidia",
                      kCard1},
        DiscoveryCase{"other_address",
                      {fixture::intel_gpu(), with_address(fixture::nvidia_gpu(), "0000:2b:00.0"),
                       with_address(fixture::nvidia_audio(), "0000:2b:00.1")},
                      true,
                      "0000:2b:00.0",
                      "nvidia",
                      kCard1},
        DiscoveryCase{"audio_function_listed_before_the_gpu_is_passed_over",
                      {with_address(fixture::nvidia_audio(), "0000:01:00.1"),
                       with_address(fixture::nvidia_gpu(), "0000:2b:00.0")},
                      true,
                      "0000:2b:00.0",
                      "nvidia",
                      kCard1},
        DiscoveryCase{"3d_controller_class",
                      {fixture::intel_gpu(), with_class(fixture::nvidia_gpu(), "0x030200"),
                       fixture::nvidia_audio()},
                      true,
                      "0000:02:00.0",
                      "nvidia",
                      kCard1},
        DiscoveryCase{
            "no_driver_link",
            {fixture::intel_gpu(), with_driver(fixture::nvidia_gpu(), ""), fixture::nvidia_audio()},
            true,
            "0000:02:00.0",
            "",
            kCard1},
        DiscoveryCase{"nouveau_bound",
                      {with_driver(fixture::nvidia_gpu(), "nouveau")},
                      true,
                      "0000:02:00.0",
                      "nouveau",
                      kCard1},
        DiscoveryCase{"drm_entries_other_than_nodes_left_out",
                      {with_drm(fixture::nvidia_gpu(),
                                {"card1", "controlD65", "renderD129", "cardx", "renderD"})},
                      true,
                      "0000:02:00.0",
                      "nvidia",
                      kCard1},
        DiscoveryCase{"no_drm_directory",
                      {with_drm(fixture::nvidia_gpu(), {})},
                      true,
                      "0000:02:00.0",
                      "nvidia",
                      {}},
        DiscoveryCase{"other_display_class_is_not_a_gpu_here",
                      {with_class(fixture::nvidia_gpu(), "0x038000")},
                      true,
                      std::nullopt,
                      "",
                      {}},
        DiscoveryCase{"entry_not_named_as_a_pci_address_is_skipped",
                      {with_address(fixture::nvidia_gpu(), "0000:02:00.0;reboot")},
                      true,
                      std::nullopt,
                      "",
                      {}},
        DiscoveryCase{"no_nvidia_gpu", {fixture::intel_gpu()}, true, std::nullopt, "", {}},
        DiscoveryCase{"empty_directory", {}, true, std::nullopt, "", {}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(FindNvidiaGpu, MissingDirectoryFindsNothing) {
  fixture::ScratchDir scratch;
  EXPECT_FALSE(find_nvidia_gpu(scratch.path() + "/absent").has_value());
}

TEST(IsNvidiaGpu, VendorAndClass) {
  struct Row {
    const char* vendor;
    const char* pci_class;
    bool expected;
  };
  const Row rows[] = {
      {"0x10de", "0x030000", true},  {"0x10de\n", "0x030200\n", true},
      {"0x10de", "0x040300", false}, {"0x8086", "0x030000", false},
      {"0x10de", "0x038000", false}, {"0x10de", "", false},
      {"", "0x030000", false},       {"0x10dea", "0x030000", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(is_nvidia_gpu(row.vendor, row.pci_class), row.expected)
        << row.vendor << " " << row.pci_class;
}

TEST(IsPciAddress, TheSysfsForm) {
  for (const char* name : {"0000:01:00.0", "0000:2b:00.1", "10000:e1:1f.7", "0000:AB:0c.3"})
    EXPECT_TRUE(is_pci_address(name)) << name;
  for (const char* name :
       {"", "0000:01:00", "0000:01:00.8", "000:01:00.0", "0000:1:00.0", "0000:01:00.0 ",
        "0000:01:0g.0", "0000:01:00:0", "../01:00.0", "0000:01:00.0;x", "0000:01:00.00"})
    EXPECT_FALSE(is_pci_address(name)) << name;
}

struct FieldCase {
  const char* name;
  std::string text;
  std::string key;
  std::optional<std::string> expected;
};

void PrintTo(const FieldCase& row, std::ostream* out) { *out << row.name; }

class DriverPowerFieldTest : public testing::TestWithParam<FieldCase> {};

TEST_P(DriverPowerFieldTest, ValueOfTheKey) {
  EXPECT_EQ(driver_power_field(GetParam().text, GetParam().key), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DriverPowerFieldTest,
    testing::Values(
        FieldCase{"d3_status", fixture::driver_power_file("Enabled (fine-grained)", "Off"),
                  "Runtime D3 status", "Enabled (fine-grained)"},
        FieldCase{"video_memory", fixture::driver_power_file("Disabled by default", "Active"),
                  "Video Memory", "Active"},
        FieldCase{"longer_key_is_another_field", fixture::driver_power_file("Disabled", "Active"),
                  "Video Memory Off", "Supported"},
        FieldCase{"question_mark", fixture::driver_power_file("?", "Off"), "Runtime D3 status",
                  "?"},
        FieldCase{"crlf_and_no_padding", "Runtime D3 status:Not supported\r\n", "Runtime D3 status",
                  "Not supported"},
        FieldCase{"colon_in_the_value", "Video Memory: a: b\n", "Video Memory", "a: b"},
        FieldCase{"first_of_two", "Video Memory: Off\nVideo Memory: Active\n", "Video Memory",
                  "Off"},
        FieldCase{"empty_value", "Video Memory:\n", "Video Memory", ""},
        FieldCase{"key_missing", "GPU Hardware Support:\n", "Runtime D3 status", std::nullopt},
        FieldCase{"key_inside_another", "Old Runtime D3 status: Enabled\n", "Runtime D3 status",
                  std::nullopt},
        FieldCase{"empty_file", "", "Video Memory", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RuntimePowerState, FromRuntimeStatus) {
  const std::pair<const char*, PowerState> rows[] = {
      {"active", PowerState::On},       {"resuming", PowerState::On},
      {"suspended", PowerState::Off},   {"suspending", PowerState::Off},
      {"error", PowerState::Unknown},   {"unsupported", PowerState::Unknown},
      {"", PowerState::Unknown},        {"Active", PowerState::Unknown},
      {"active ", PowerState::Unknown},
  };
  for (const auto& [status, expected] : rows)
    EXPECT_EQ(runtime_power_state(status), expected) << status;
}

TEST(ReadRuntimePower, ReadsTheFilesOfTheFoundGpu) {
  fixture::ScratchDir scratch;
  fixture::add_pci_function(scratch.path(), fixture::intel_gpu());
  PciFunction nvidia = fixture::nvidia_gpu();
  nvidia.runtime_status = "resuming";
  nvidia.control = "on";
  const std::string pci = fixture::add_pci_function(scratch.path(), nvidia);
  const std::string gpus = scratch.path() + "/gpus";
  fixture::write_file(gpus + "/0000:02:00.0/power",
                      fixture::driver_power_file("Enabled (coarse-grained)", "Active"));
  const std::optional<NvidiaGpu> gpu = find_nvidia_gpu(pci);
  ASSERT_TRUE(gpu.has_value());

  const RuntimePower power = read_runtime_power(*gpu, gpus);
  EXPECT_EQ(power.runtime_status, "resuming");
  EXPECT_EQ(power.control, "on");
  EXPECT_EQ(power.d3_status, "Enabled (coarse-grained)");
  EXPECT_EQ(power.video_memory, "Active");
  EXPECT_EQ(read_runtime_power_state(*gpu), PowerState::On);

  // Without the driver's file (no nvidia module) and without power/ files.
  std::filesystem::remove_all(gpus);
  std::filesystem::remove_all(scratch.path() + "/devices/0000:02:00.0/power");
  const RuntimePower bare = read_runtime_power(*gpu, gpus);
  EXPECT_EQ(bare.runtime_status, std::nullopt);
  EXPECT_EQ(bare.control, std::nullopt);
  EXPECT_EQ(bare.d3_status, std::nullopt);
  EXPECT_EQ(bare.video_memory, std::nullopt);
  EXPECT_EQ(read_runtime_power_state(*gpu), PowerState::Unknown);
}

TEST(SuspendWait, AutosuspendDelayPlusThreeSeconds) {
  const std::pair<std::optional<std::string_view>, long> rows[] = {
      {std::nullopt, 3000}, {"0", 3000},
      {"5000", 8000},       {" 5000\n", 8000},
      {"-1", 3000},         {"soon", 3000},
      {"", 3000},           {"600000", 603000},
      {"600001", 603000},   {"99999999999999999999999", 603000},
  };
  for (const auto& [delay, expected] : rows)
    EXPECT_EQ(suspend_wait(delay).count(), expected) << delay.value_or("(none)");
}

TEST(ParseHolderPids, LinesOfTheSearch) {
  EXPECT_EQ(parse_holder_pids("/proc/812/fd\n/proc/77/fd\n/proc/812/fd\n"),
            (std::vector<pid_t>{812, 77, 812}));
  EXPECT_EQ(parse_holder_pids("/proc/self/fd\n/proc/12a/fd\n/proc//fd\n/proc/5/fdinfo\n"
                              "/procs/5/fd\n/proc/5/task/5/fd\n/proc/1234567890/fd\n\n"),
            std::vector<pid_t>{});
  EXPECT_EQ(parse_holder_pids("/x/y/9/fd\n/proc/9/fd\n", "/x/y"), std::vector<pid_t>{9});
}

TEST(DescribeHolders, SortedByPidEachOnce) {
  const std::pair<std::vector<GpuHolder>, std::string> rows[] = {
      {{}, ""},
      {{{4242, "glxgears"}}, "glxgears (4242)"},
      {{{4242, "glxgears"}, {913, "Xorg"}, {120000, "cuda job"}},
       "Xorg (913), glxgears (4242), cuda job (120000)"},
      {{{913, "Xorg"}, {4242, "glxgears"}, {913, "Xorg"}}, "Xorg (913), glxgears (4242)"},
      {{{20, "app"}, {10, "app"}}, "app (10), app (20)"},
  };
  for (const auto& [holders, expected] : rows) EXPECT_EQ(describe_holders(holders), expected);
}

// The search line run by bash (not as root: the scratch processes are the
// test's own files) over a /proc-like tree of descriptor links.
TEST(HolderSearch, FindsTheProcessesHoldingTheGpusFiles) {
  fixture::ScratchDir scratch;
  const std::string proc = scratch.path() + "/pr oc";
  const std::pair<const char*, const char*> links[] = {
      {"100/fd/3", "/dev/nvidia0"},        {"100/fd/4", "/dev/nvidiactl"},
      {"200/fd/0", "/dev/dri/card0"},      {"300/fd/5", "/dev/dri/renderD129"},
      {"400/fd/1", "/dev/dri/card1"},      {"500/fd/1", "/dev/dri/card10"},
      {"600/fd/2", "/dev/nvidia-uvm"},     {"700/fd/1", "/tmp/nvidia0"},
      {"800/fd/9", "/dev/dri/renderD128"}, {"self/fd/3", "/dev/nvidia0"},
  };
  for (const auto& [name, target] : links) fixture::make_link(proc + "/" + name, target);
  fixture::write_file(proc + "/100/comm", "Xorg\n");
  fixture::write_file(proc + "/300/comm", "glxgears\n");
  fixture::write_file(proc + "/600/comm", "cuda job\n");
  // 400 has no comm: it ended after the search.
  const NvidiaGpu gpu{"0000:02:00.0", "/sys/bus/pci/devices/0000:02:00.0", "nvidia", kCard1};

  const ShellOutput search = run_shell("bash", holder_search_line(gpu, proc));
  EXPECT_EQ(search.exit_status, 0) << search.stderr;
  std::vector<pid_t> pids = parse_holder_pids(search.stdout, proc);
  std::vector<pid_t> sorted = pids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<pid_t>{100, 100, 300, 400, 600})) << search.stdout;
  EXPECT_EQ(describe_holders(name_holders(pids, proc)),
            "Xorg (100), glxgears (300), cuda job (600)");
}

TEST(HolderSearchLine, ReadsOnlyDescriptorLinks) {
  const NvidiaGpu gpu{"0000:02:00.0", "/sys/bus/pci/devices/0000:02:00.0", "nvidia", kCard1};
  EXPECT_EQ(holder_search_line(gpu),
            "/usr/bin/find '/proc' -mindepth 3 -maxdepth 3 -path '/proc/[0-9]*/fd/*' "
            "\\( -lname '/dev/nvidia*' -o -lname "
            "'/dev/dri/card1' -o -lname '/dev/dri/renderD129' \\) -printf '%h\\n'");
}

TEST(D3StatusHint, ExplainsAGpuThatStaysOn) {
  const std::string modprobe =
      "The driver powers this GPU off only when asked to: add the line `options nvidia "
      "NVreg_DynamicPowerManagement=0x02` to a file in /etc/modprobe.d, then reboot";
  const std::string never =
      "This GPU, its firmware or its driver does not power it off while the system runs "
      "(Runtime D3 status: ";
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"Disabled by default", modprobe},
      {"Disabled", never + "Disabled)"},
      {"Not supported", never + "Not supported)"},
      {"Enabled (fine-grained)", std::nullopt},
      {"Enabled (coarse-grained)", std::nullopt},
      {"?", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [status, expected] : rows) EXPECT_EQ(d3_status_hint(status), expected) << status;
}

}  // namespace
