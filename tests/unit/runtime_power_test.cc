// `nvidia off`'s waits and hints: how long it waits for the chip to
// suspend, and what it says when the GPU stays on.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nvidia/gpu_functions.h"
#include "power/runtime_power.h"
#include "sysfs_fixture.h"

namespace {

TEST(SuspendWait, AutosuspendDelayPlusThreeSeconds) {
  // The result is the delay plus 3000 ms, with the delay capped at 600000: 5000 gives 8000, and
  // 600001 gives 603000. Blanks around the number are ignored. A missing, negative or non-numeric
  // delay adds nothing, but a number too large for the type counts as the cap and not as
  // unreadable.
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

// The chip sleeps only once every function has: `off` waits for the
// longest delay, wherever it is among them.
TEST(ChipSuspendWait, TheLongestDelayOfAnyFunction) {
  using Delay = std::optional<std::string>;
  struct Row {
    const char* name;
    Delay gpu, audio, usb, ucsi;
    long expected;
  };
  // The longest delay is put first, in the middle and last, so that stopping at the first function
  // or taking only the last one would fail. In the second row 9000 wins and gives 9000 + 3000 =
  // 12000; in the fourth the two -1 are passed over and 1000 gives 4000.
  const Row rows[] = {
      {"the GPU's own the longest, its siblings short", "4000", std::nullopt, "2000", "0", 7000},
      {"a sibling in the middle the longest", "300", "300", "9000", "100", 12000},
      {"the last the longest", "300", std::nullopt, "300", "5000", 8000},
      {"a negative delay waits for none", "-1", "1000", "-1", std::nullopt, 4000},
      {"none readable", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3000},
  };
  for (const Row& row : rows) {
    // A new directory for each row keeps a delay file of the previous row from being read where
    // this row has none.
    fixture::ScratchDir scratch;
    fixture::PciFunction functions[] = {fixture::nvidia_gpu(), fixture::nvidia_audio(),
                                        fixture::nvidia_usb(), fixture::nvidia_ucsi()};
    const Delay* delays[] = {&row.gpu, &row.audio, &row.usb, &row.ucsi};
    std::string pci;
    for (size_t i = 0; i < 4; ++i) {
      // An empty value also replaces the fixture's own delay (5000 for the GPU, 2000 for USB), so
      // no file is written and the last row really has none to read.
      functions[i].autosuspend_delay_ms = *delays[i];
      pci = fixture::add_pci_function(scratch.path(), functions[i]);
    }
    const std::optional<NvidiaGpu> gpu = find_nvidia_gpu(pci);
    ASSERT_TRUE(gpu.has_value());
    const std::vector<GpuFunction> read = read_gpu_functions(*gpu);
    // Checked first, because a function that was not found would only show up as a shorter wait.
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(chip_suspend_wait(read).count(), row.expected) << row.name;
  }
}

TEST(D3StatusHint, ExplainsAGpuThatStaysOn) {
  const std::string modprobe =
      "The driver powers this GPU off only when asked to: add the line `options nvidia "
      "NVreg_DynamicPowerManagement=0x02` to a file in /etc/modprobe.d, then reboot";
  const std::string never =
      "This GPU, its firmware or its driver does not power it off while the system runs "
      "(Runtime D3 status: ";
  // "Disabled by default" and "Disabled" share their beginning but need different advice, so the
  // status must be told apart as a whole. Only the first can be changed by a driver option;
  // enabled, unknown and empty states give no hint.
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

TEST(NegativeDelayHint, AnyNegativeDelayKeepsItAwake) {
  const std::string dir = "/sys/bus/pci/devices/0000:02:00.0";
  // The delay is quoted without its surrounding blanks, as " -5000\n" shows. Zero gives no hint:
  // it means sleeping at once, not never.
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"-1", "The kernel never puts this GPU to sleep while " + dir +
                 "/power/autosuspend_delay_ms is -1"},
      {"-5", "The kernel never puts this GPU to sleep while " + dir +
                 "/power/autosuspend_delay_ms is -5"},
      {" -5000\n", "The kernel never puts this GPU to sleep while " + dir +
                       "/power/autosuspend_delay_ms is -5000"},
      {"0", std::nullopt},
      {"5000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [delay, expected] : rows)
    EXPECT_EQ(negative_delay_hint(dir, delay), expected) << delay;
}

}  // namespace
