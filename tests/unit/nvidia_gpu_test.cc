// The NVIDIA GPU's identity and kernel files: finding it in a sysfs-like
// scratch tree, reading the driver's power file and runtime_status.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nvidia/gpu_functions.h"
#include "nvidia/nvidia_gpu.h"
#include "sysfs_fixture.h"

namespace {

using fixture::PciFunction;

// One row of the discovery table: the PCI functions to lay out in a scratch tree and the GPU the
// search must return from them. A row with no address ends the test early, so its driver and
// drm_nodes are left empty and compared with nothing.
struct DiscoveryCase {
  const char* name;
  std::vector<PciFunction> functions;
  // Handed to add_pci_function for each function of the row. The laptop rows run the same three
  // functions with true and with false and expect the same GPU, so the search may not depend on
  // entries being links.
  bool as_links;
  std::optional<std::string> address;  // nothing: no NVIDIA GPU found
  // Empty means the function has no driver link. The expected answer of nvidia_driver_bound is
  // derived from this field too.
  std::string driver;
  std::vector<std::string> drm_nodes;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DiscoveryCase. Without it a failing row would not be printed by its name.
void PrintTo(const DiscoveryCase& row, std::ostream* out) { *out << row.name; }

class FindNvidiaGpuTest : public testing::TestWithParam<DiscoveryCase> {};

TEST_P(FindNvidiaGpuTest, FindsTheDisplayFunction) {
  const DiscoveryCase& row = GetParam();
  fixture::ScratchDir scratch;
  std::string pci = scratch.path() + "/pci";
  // Made even when the row has no functions, so that "empty_directory" searches a directory that
  // exists. An absent one is a separate test below.
  std::filesystem::create_directories(pci);
  for (const PciFunction& function : row.functions)
    fixture::add_pci_function(scratch.path(), function, row.as_links);

  const std::optional<NvidiaGpu> gpu = find_nvidia_gpu(pci);
  if (!row.address) {
    // The message is evaluated only when the expectation fails, that is when gpu holds a value, so
    // the dereference never meets an empty optional.
    EXPECT_FALSE(gpu.has_value()) << gpu->address;
    return;
  }
  // ASSERT rather than EXPECT, since the lines below dereference gpu.
  ASSERT_TRUE(gpu.has_value());
  EXPECT_EQ(gpu->address, *row.address);
  // The directory is the entry below the searched path, in the link layout as in the plain one,
  // not the place a link leads to.
  EXPECT_EQ(gpu->directory, pci + "/" + *row.address);
  EXPECT_EQ(gpu->driver, row.driver);
  // Only the exact name "nvidia" counts as bound: the "nouveau" row and the row with no driver
  // expect false, though the GPU is found in both.
  EXPECT_EQ(nvidia_driver_bound(*gpu), row.driver == "nvidia");
  // Vectors compare in order, so card1 has to come before renderD129.
  EXPECT_EQ(gpu->drm_nodes, row.drm_nodes);
}

// This and the three helpers below take the function by value and return the changed copy, so a
// table row can alter one field of a fixture and keep the rest.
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

// The nodes of the fixture's GPU as it stands. The row that adds "controlD65", "cardx" and
// "renderD" expects this same list, since a node needs the prefix card or renderD followed by a
// number.
const std::vector<std::string> kCard1 = {"card1", "renderD129"};

// Most rows change one property of the fixture GPU, so a failure points at one rule. Class
// 0x030200 is accepted while 0x038000 is not, and the ";reboot" row has an acceptable vendor and
// class but is dropped for its entry name alone. The lambda turns the row's name into the test's
// name, so names must be unique and hold only letters, digits and underscores.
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

// A search path that does not exist gives an empty result, not an exception, which would fail this
// test.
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
  // Both values must match. A trailing newline, as sysfs files carry, is tolerated, but "0x10dea"
  // is refused, so the vendor is compared whole and not by prefix.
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
  // The domain may have four or five digits, hex digits may be upper case, and the function number
  // goes up to 7.
  for (const char* name : {"0000:01:00.0", "0000:2b:00.1", "10000:e1:1f.7", "0000:AB:0c.3"})
    EXPECT_TRUE(is_pci_address(name)) << name;
  // Each name breaks the form in some way, such as function 8, a three-digit domain, a one-digit
  // bus or a "g". Those with something after the function number show that the whole name must
  // match, not just its start.
  for (const char* name :
       {"", "0000:01:00", "0000:01:00.8", "000:01:00.0", "0000:1:00.0", "0000:01:00.0 ",
        "0000:01:0g.0", "0000:01:00:0", "../01:00.0", "0000:01:00.0;x", "0000:01:00.00"})
    EXPECT_FALSE(is_pci_address(name)) << name;
}

// An expected value of nullopt means that no line has the key, while an empty string means that
// the line is there with nothing after its colon.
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

// The key must be all the text before the first colon: "Video Memory" matches neither "Video
// Memory Off" nor the tail of a longer key. The value keeps later colons, so "Video Memory: a: b"
// gives "a: b", and loses its padding and carriage return. Of two lines with one key, the first
// counts.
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
  // A transition counts as the state it leads to: "resuming" is On and "suspending" is Off. Words
  // are matched exactly, so a capital or a trailing space gives Unknown, and a caller has to strip
  // the newline first.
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

TEST(ReadDriverPower, ReadsTheDriversFileOfTheFoundGpu) {
  fixture::ScratchDir scratch;
  fixture::add_pci_function(scratch.path(), fixture::intel_gpu());
  PciFunction nvidia = fixture::nvidia_gpu();
  // A transitional word shows the two levels apart: read_gpu_functions returns "resuming" as
  // written, and chip_power_state turns it into On.
  nvidia.runtime_status = "resuming";
  nvidia.control = "on";
  const std::string pci = fixture::add_pci_function(scratch.path(), nvidia);
  const std::string gpus = scratch.path() + "/gpus";
  // The driver's file sits in a directory named by the PCI address, so read_driver_power can find
  // it only if the address of the found GPU is right.
  fixture::write_file(gpus + "/0000:02:00.0/power",
                      fixture::driver_power_file("Enabled (coarse-grained)", "Active"));
  const std::optional<NvidiaGpu> gpu = find_nvidia_gpu(pci);
  ASSERT_TRUE(gpu.has_value());

  const DriverPower power = read_driver_power(*gpu, gpus);
  EXPECT_EQ(power.d3_status, "Enabled (coarse-grained)");
  EXPECT_EQ(power.video_memory, "Active");
  const std::vector<GpuFunction> functions = read_gpu_functions(*gpu);
  // The Intel function in the same tree is not counted. ASSERT guards the indexing below.
  ASSERT_EQ(functions.size(), 1u);
  EXPECT_EQ(functions[0].runtime_status, "resuming");
  EXPECT_EQ(functions[0].control, "on");
  EXPECT_EQ(chip_power_state(functions), PowerState::On);

  // Without the driver's file (no nvidia module) and without power/ files.
  std::filesystem::remove_all(gpus);
  // remove_all reports no error for a path that is absent, so if the fixture's layout changed,
  // only the expectations below would show it.
  std::filesystem::remove_all(scratch.path() + "/devices/0000:02:00.0/power");
  // The same gpu value is used again: the files are read at each call, so their removal shows
  // without a new search.
  const DriverPower bare = read_driver_power(*gpu, gpus);
  EXPECT_EQ(bare.d3_status, std::nullopt);
  EXPECT_EQ(bare.video_memory, std::nullopt);
  // The function is still listed when its power files are gone. Its fields are empty instead, and
  // with no status to go by the chip's state is Unknown rather than Off.
  const std::vector<GpuFunction> unreadable = read_gpu_functions(*gpu);
  EXPECT_EQ(unreadable[0].runtime_status, std::nullopt);
  EXPECT_EQ(unreadable[0].control, std::nullopt);
  EXPECT_EQ(chip_power_state(unreadable), PowerState::Unknown);
}

}  // namespace
