// The GPU's PCI functions: their kinds, which devices belong to the chip,
// and the chip's power read from all of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvidia/gpu_functions.h"
#include "sysfs_fixture.h"

namespace {

using fixture::PciFunction;

TEST(FunctionKind, FromTheClass) {
  // The last two of the six digits are the programming interface. 0x030001 is still Vga and
  // 0x040380 still Audio, but for USB these digits decide: 0x0c0330 is Usb and 0x0c0320 is Other.
  // 0x0c033000 begins like a USB class but is too long, so matching by prefix would be wrong.
  const std::pair<const char*, FunctionKind> rows[] = {
      {"0x030000", FunctionKind::Vga},    {"0x030001", FunctionKind::Vga},
      {"0x030200", FunctionKind::ThreeD}, {"0x040300", FunctionKind::Audio},
      {"0x040380", FunctionKind::Audio},  {"0x0c0330", FunctionKind::Usb},
      {"0x0c8000", FunctionKind::UsbC},   {"0x0c0320", FunctionKind::Other},
      {"0x038000", FunctionKind::Other},  {"0x0c033000", FunctionKind::Other},
      {"", FunctionKind::Other},
  };
  for (const auto& [pci_class, kind] : rows) EXPECT_EQ(function_kind(pci_class), kind) << pci_class;
}

TEST(FunctionPhrase, NamesTheKindAndAddress) {
  const std::pair<FunctionKind, const char*> rows[] = {
      {FunctionKind::Vga, "the VGA controller at 0000:02:00.0"},
      {FunctionKind::ThreeD, "the 3D controller at 0000:02:00.0"},
      {FunctionKind::Audio, "the audio function at 0000:02:00.0"},
      {FunctionKind::Usb, "the USB controller at 0000:02:00.0"},
      {FunctionKind::UsbC, "the USB-C controller at 0000:02:00.0"},
      {FunctionKind::Other, "the PCI function at 0000:02:00.0"},
  };
  for (const auto& [kind, phrase] : rows) {
    // Only address and kind are set, as the phrase is made from these two.
    GpuFunction function;
    function.address = "0000:02:00.0";
    function.kind = kind;
    EXPECT_EQ(function_phrase(function), phrase);
  }
}

// Takes the fixture's device by value and returns the changed copy, so one fixture can stand at
// several addresses.
PciFunction at(PciFunction function, const std::string& address) {
  function.address = address;
  return function;
}

TEST(ReadGpuFunctions, TheChipsFunctionsOwnFirst) {
  fixture::ScratchDir scratch;
  // Keeps what the last add_pci_function call returns: the directory that holds the functions by
  // address, as the check on directory below relies on.
  std::string pci;
  // The GPU at function 1 here, so that its own comes first by rule, not
  // by address; a device at another slot or bus is not on the chip.
  for (const PciFunction& function :
       {fixture::intel_gpu(), at(fixture::nvidia_audio(), "0000:02:00.0"),
        at(fixture::nvidia_gpu(), "0000:02:00.1"), fixture::nvidia_usb(), fixture::nvidia_ucsi(),
        at(fixture::nvidia_audio(), "0000:02:01.1"), at(fixture::nvidia_audio(), "0000:03:00.1"),
        at(fixture::nvidia_audio(), "0001:02:00.1")})
    pci = fixture::add_pci_function(scratch.path(), function);
  // Sysfs holds nothing else that looks like the chip's, but a stray name
  // must not reach a root command line.
  std::filesystem::create_directories(pci + "/0000:02:00.5x");
  // These two changes come after the loop because they alter files the fixture has written:
  // function 2 becomes active and function 3 loses its power_state, so that the reads below can
  // tell the functions apart.
  fixture::write_file(scratch.path() + "/devices/0000:02:00.2/power/runtime_status", "active\n");
  std::filesystem::remove(scratch.path() + "/devices/0000:02:00.3/power_state");

  const std::optional<NvidiaGpu> gpu = find_nvidia_gpu(pci);
  ASSERT_TRUE(gpu.has_value());
  // The GPU itself, at function 1, is not among its siblings. Slot 01, bus 03 and domain 0001
  // belong to other devices, and 0000:02:00.5x is not a valid address.
  EXPECT_EQ(gpu->siblings,
            (std::vector<std::string>{"0000:02:00.0", "0000:02:00.2", "0000:02:00.3"}));
  const std::vector<GpuFunction> functions = read_gpu_functions(*gpu);
  // expected has four rows and is indexed by i below, so the count must hold before the loop
  // starts.
  ASSERT_EQ(functions.size(), 4u);
  // The GPU's own function first, then the siblings by address. A nullptr power state stands for
  // the removed file.
  const std::tuple<const char*, const char*, FunctionKind, const char*, const char*> expected[] = {
      {"0000:02:00.1", "0x030000", FunctionKind::Vga, "suspended", "D3cold"},
      {"0000:02:00.0", "0x040300", FunctionKind::Audio, "suspended", "D3cold"},
      {"0000:02:00.2", "0x0c0330", FunctionKind::Usb, "active", "D3cold"},
      {"0000:02:00.3", "0x0c8000", FunctionKind::UsbC, "suspended", nullptr},
  };
  for (size_t i = 0; i < functions.size(); ++i) {
    const auto& [address, pci_class, kind, status, power_state] = expected[i];
    EXPECT_EQ(functions[i].address, address);
    EXPECT_EQ(functions[i].directory, pci + "/" + address);
    EXPECT_EQ(functions[i].pci_class, pci_class);
    EXPECT_EQ(functions[i].kind, kind);
    EXPECT_EQ(functions[i].runtime_status, status);
    EXPECT_EQ(functions[i].control, "auto");
    // nullptr must become nullopt here, because building a std::string from a null pointer is
    // undefined behaviour.
    EXPECT_EQ(functions[i].power_state,
              power_state ? std::optional<std::string>(power_state) : std::nullopt);
  }
}

GpuFunction function(FunctionKind kind, std::optional<std::string> status,
                     std::optional<std::string> power_state) {
  GpuFunction made;
  made.kind = kind;
  // The function number is the enum's value, which is why kAudioUp ends in .2 and the USB phrase
  // in .3. Reordering FunctionKind changes these addresses and breaks the expected phrases.
  made.address = "0000:02:00." + std::to_string(static_cast<int>(kind));
  made.runtime_status = std::move(status);
  made.power_state = std::move(power_state);
  return made;
}

GpuFunction gpu(std::optional<std::string> status, std::optional<std::string> power_state) {
  return function(FunctionKind::Vga, std::move(status), std::move(power_state));
}
GpuFunction audio(std::optional<std::string> status, std::optional<std::string> power_state) {
  return function(FunctionKind::Audio, std::move(status), std::move(power_state));
}
GpuFunction usb(std::optional<std::string> status, std::optional<std::string> power_state) {
  return function(FunctionKind::Usb, std::move(status), std::move(power_state));
}

struct ChipCase {
  const char* name;
  // Where a row has functions, the GPU's own comes first, in the order that read_gpu_functions
  // gives.
  std::vector<GpuFunction> functions;
  PowerState state;
  const char* kept_up_by;  // nullptr: no function active
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of its bytes. It must stay in the same namespace as ChipCase.
void PrintTo(const ChipCase& row, std::ostream* out) { *out << row.name; }

class ChipPowerTest : public testing::TestWithParam<ChipCase> {};

TEST_P(ChipPowerTest, OffOnlyWithoutPower) {
  const ChipCase& row = GetParam();
  EXPECT_EQ(chip_power_state(row.functions), row.state);
  // A separate answer from the power state: a chip in D3hot is On with no function to name.
  // Besides an active function, one that is resuming, unsupported or in error is named; a
  // suspending or unreadable one is not. With two active, the first in the list is named.
  const GpuFunction* up = function_keeping_up(row.functions);
  if (!row.kept_up_by) {
    // The message reads up->address only when the check has failed, and then up is not null.
    EXPECT_EQ(up, nullptr) << up->address;
  } else {
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(function_phrase(*up), row.kept_up_by);
  }
}

const auto kNone = std::nullopt;
const char* const kAudioUp = "the audio function at 0000:02:00.2";
const char* const kGpuUp = "the VGA controller at 0000:02:00.0";

// In this table the GPU's own runtime status comes first: suspending is Off, active or resuming
// On, and error, unsupported or unreadable Unknown. When it is suspended, power_state decides:
// D3cold is Off, D3hot On. Where that is missing or "unknown", the other functions decide: Off if
// they are suspended or suspending, On if one is active, resuming, unsupported or unreadable. Row
// names become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ChipPowerTest,
    testing::Values(
        ChipCase{
            "all_suspended_d3cold",
            {gpu("suspended", "D3cold"), audio("suspended", "D3cold"), usb("suspended", "D3cold")},
            PowerState::Off,
            nullptr},
        ChipCase{"gpu_suspended_d3hot_audio_active",
                 {gpu("suspended", "D3hot"), audio("active", "D0"), usb("suspended", "D3hot")},
                 PowerState::On,
                 kAudioUp},
        ChipCase{"gpu_suspended_d3hot_usb_active",
                 {gpu("suspended", "D3hot"), audio("suspended", "D3hot"), usb("active", "D0")},
                 PowerState::On,
                 "the USB controller at 0000:02:00.3"},
        ChipCase{"gpu_suspended_d3hot_every_function_suspended",
                 {gpu("suspended", "D3hot"), audio("suspended", "D3hot")},
                 PowerState::On,
                 nullptr},
        ChipCase{"gpu_suspended_d3hot_alone", {gpu("suspended", "D3hot")}, PowerState::On, nullptr},
        ChipCase{
            "gpu_suspended_d3cold_alone", {gpu("suspended", "D3cold")}, PowerState::Off, nullptr},
        ChipCase{"gpu_active",
                 {gpu("active", "D0"), audio("suspended", "D3hot")},
                 PowerState::On,
                 "the VGA controller at 0000:02:00.0"},
        ChipCase{"gpu_active_audio_active_the_first_named",
                 {gpu("active", "D0"), audio("active", "D0")},
                 PowerState::On,
                 "the VGA controller at 0000:02:00.0"},
        ChipCase{"no_power_state_every_function_suspended",
                 {gpu("suspended", kNone), audio("suspended", kNone), usb("suspended", kNone)},
                 PowerState::Off,
                 nullptr},
        ChipCase{"no_power_state_audio_active",
                 {gpu("suspended", kNone), audio("active", kNone), usb("suspended", kNone)},
                 PowerState::On,
                 kAudioUp},
        ChipCase{"no_power_state_audio_resuming",
                 {gpu("suspended", kNone), audio("resuming", kNone)},
                 PowerState::On,
                 "the audio function at 0000:02:00.2"},
        ChipCase{"no_power_state_audio_suspending",
                 {gpu("suspended", kNone), audio("suspending", kNone)},
                 PowerState::Off,
                 nullptr},
        // A function that cannot suspend holds the chip as an active one.
        ChipCase{"no_power_state_audio_unsupported",
                 {gpu("suspended", kNone), audio("unsupported", kNone)},
                 PowerState::On,
                 kAudioUp},
        ChipCase{"no_power_state_audio_unreadable",
                 {gpu("suspended", kNone), audio(kNone, kNone)},
                 PowerState::On,
                 nullptr},
        ChipCase{"power_state_unknown_read_as_missing",
                 {gpu("suspended", "unknown"), audio("suspended", "unknown")},
                 PowerState::Off,
                 nullptr},
        ChipCase{"no_power_state_alone", {gpu("suspended", kNone)}, PowerState::Off, nullptr},
        ChipCase{"suspending_is_off_whatever_power_state",
                 {gpu("suspending", "D0"), audio("suspended", "D3hot")},
                 PowerState::Off,
                 nullptr},
        ChipCase{"resuming_is_on",
                 {gpu("resuming", "D3cold")},
                 PowerState::On,
                 "the VGA controller at 0000:02:00.0"},
        ChipCase{"error_is_unknown",
                 {gpu("error", "D0"), audio("active", "D0")},
                 PowerState::Unknown,
                 kGpuUp},
        ChipCase{"unsupported_is_unknown", {gpu("unsupported", "D0")}, PowerState::Unknown, kGpuUp},
        ChipCase{"unreadable_is_unknown", {gpu(kNone, "D3cold")}, PowerState::Unknown, nullptr},
        ChipCase{"no_functions", {}, PowerState::Unknown, nullptr}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
