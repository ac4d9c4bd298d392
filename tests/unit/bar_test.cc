// `kelpo bar`'s line of JSON: the escaping, the form of the line, and what it
// says for each source of the state, read from a sysfs-like scratch tree.
#include <gtest/gtest.h>

#include <string>

#include "main/bar.h"
#include "sysfs_fixture.h"

namespace {

using fixture::PciFunction;

TEST(JsonString, EscapesWhatJsonRequires) {
  const std::pair<std::string, std::string> rows[] = {
      {"", "\"\""},
      {"NVIDIA off", "\"NVIDIA off\""},
      {"say \"on\"", "\"say \\\"on\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"one\ntwo\r\n", "\"one\\ntwo\\r\\n\""},
      {"\t\b\f", "\"\\t\\b\\f\""},
      {std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
      {"\x1b[31mred", "\"\\u001b[31mred\""},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xC3\xA9 \xE2\x80\xA8", "\"caf\xC3\xA9 \xE2\x80\xA8\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(json_string(text), expected) << text;
}

TEST(BarJson, KeysInOrderOneLine) {
  EXPECT_EQ(bar_json(PowerState::On, "x"),
            "{\"text\": \"NVIDIA on\", \"alt\": \"on\", \"class\": \"on\", \"tooltip\": \"x\"}\n");
  EXPECT_EQ(bar_json(PowerState::Off, "a\nb"),
            "{\"text\": \"NVIDIA off\", \"alt\": \"off\", \"class\": \"off\", "
            "\"tooltip\": \"a\\nb\"}\n");
  EXPECT_EQ(bar_json(PowerState::Unknown, ""),
            "{\"text\": \"NVIDIA unknown\", \"alt\": \"unknown\", \"class\": \"unknown\", "
            "\"tooltip\": \"\"}\n");
}

// One machine: the bbswitch file (none: no module), the PCI functions, the
// driver's power file for the NVIDIA GPU (none: no nvidia module).
struct BarCase {
  const char* name;
  std::optional<std::string> bbswitch;
  std::vector<PciFunction> functions;
  std::optional<std::string> driver_power;
  std::string state;    // alt and class
  std::string tooltip;  // unescaped
};

void PrintTo(const BarCase& row, std::ostream* out) { *out << row.name; }

class BarLineTest : public testing::TestWithParam<BarCase> {};

TEST_P(BarLineTest, SaysWhereTheStateComesFrom) {
  const BarCase& row = GetParam();
  fixture::ScratchDir scratch;
  BarSources sources{scratch.path() + "/acpi/bbswitch", scratch.path() + "/pci",
                     scratch.path() + "/gpus"};
  std::filesystem::create_directories(sources.pci_devices);
  if (row.bbswitch) fixture::write_file(sources.bbswitch, *row.bbswitch);
  for (const PciFunction& function : row.functions)
    fixture::add_pci_function(scratch.path(), function);
  if (row.driver_power)
    fixture::write_file(sources.nvidia_gpus + "/0000:02:00.0/power", *row.driver_power);

  const std::string text = "NVIDIA " + row.state;
  EXPECT_EQ(bar_line(sources), "{\"text\": " + json_string(text) + ", \"alt\": \"" + row.state +
                                   "\", \"class\": \"" + row.state +
                                   "\", \"tooltip\": " + json_string(row.tooltip) + "}\n");
}

PciFunction nvidia(const char* runtime_status, const char* control) {
  PciFunction function = fixture::nvidia_gpu();
  function.runtime_status = runtime_status;
  function.control = control;
  return function;
}

PciFunction with_no_driver(PciFunction function) {
  function.driver.clear();
  return function;
}

PciFunction without_power_files(PciFunction function) {
  function.runtime_status.reset();
  function.control.reset();
  function.autosuspend_delay_ms.reset();
  return function;
}

std::string details(const char* runtime_status, const char* control, const char* d3,
                    const char* video, const char* driver = "nvidia") {
  return std::string("NVIDIA GPU 0000:02:00.0\nruntime_status: ") + runtime_status +
         "\npower/control: " + control + "\nRuntime D3 status: " + d3 + "\nVideo Memory: " + video +
         "\nDriver: " + driver;
}

const std::string kFine = fixture::driver_power_file("Enabled (fine-grained)", "Off");
const std::string kFineActive = fixture::driver_power_file("Enabled (fine-grained)", "Active");

INSTANTIATE_TEST_SUITE_P(
    Table, BarLineTest,
    testing::Values(BarCase{"bbswitch_on",
                            "0000:01:00.0 ON\n",
                            {},
                            std::nullopt,
                            "on",
                            "bbswitch: 0000:01:00.0 ON"},
                    BarCase{"bbswitch_off",
                            "0000:01:00.0 OFF\n",
                            {},
                            std::nullopt,
                            "off",
                            "bbswitch: 0000:01:00.0 OFF"},
                    BarCase{"bbswitch_wins_over_runtime_power",
                            "0000:02:00.0 OFF\n",
                            {fixture::intel_gpu(), nvidia("active", "on")},
                            kFineActive,
                            "off",
                            "bbswitch: 0000:02:00.0 OFF"},
                    BarCase{"bbswitch_fields_of_two_lines_joined",
                            "a ON\nb OFF\n",
                            {},
                            std::nullopt,
                            "unknown",
                            "bbswitch: a ON\nb OFF"},
                    BarCase{"bbswitch_tabs_and_spaces",
                            "\t0000:01:00.0  \t ON \n",
                            {},
                            std::nullopt,
                            "on",
                            "bbswitch: 0000:01:00.0  \t ON"},
                    BarCase{"bbswitch_lower_case",
                            "0000:01:00.0 on\n",
                            {},
                            std::nullopt,
                            "unknown",
                            "bbswitch: 0000:01:00.0 on"},
                    BarCase{"bbswitch_empty", "", {}, std::nullopt, "unknown", "bbswitch: "},
                    BarCase{"bbswitch_quotes_escaped",
                            "\"x\\ OFF\n",
                            {},
                            std::nullopt,
                            "off",
                            "bbswitch: \"x\\ OFF"},
                    BarCase{"suspended_gpu",
                            std::nullopt,
                            {fixture::intel_gpu(), nvidia("suspended", "auto"),
                             fixture::nvidia_audio()},
                            kFine,
                            "off",
                            details("suspended", "auto", "Enabled (fine-grained)", "Off")},
                    BarCase{"suspending_gpu",
                            std::nullopt,
                            {nvidia("suspending", "auto")},
                            kFine,
                            "off",
                            details("suspending", "auto", "Enabled (fine-grained)", "Off")},
                    BarCase{"active_gpu_kept_on",
                            std::nullopt,
                            {fixture::intel_gpu(), nvidia("active", "on")},
                            kFineActive,
                            "on",
                            details("active", "on", "Enabled (fine-grained)", "Active")},
                    BarCase{"resuming_gpu",
                            std::nullopt,
                            {nvidia("resuming", "auto")},
                            kFineActive,
                            "on",
                            details("resuming", "auto", "Enabled (fine-grained)", "Active")},
                    BarCase{"disabled_by_default",
                            std::nullopt,
                            {nvidia("active", "auto")},
                            fixture::driver_power_file("Disabled by default", "Active"),
                            "on",
                            details("active", "auto", "Disabled by default", "Active")},
                    BarCase{"not_supported",
                            std::nullopt,
                            {nvidia("active", "auto")},
                            fixture::driver_power_file("Not supported", "Active"),
                            "on",
                            details("active", "auto", "Not supported", "Active")},
                    BarCase{"coarse_grained",
                            std::nullopt,
                            {nvidia("suspended", "auto")},
                            fixture::driver_power_file("Enabled (coarse-grained)", "Off"),
                            "off",
                            details("suspended", "auto", "Enabled (coarse-grained)", "Off")},
                    BarCase{"runtime_pm_error",
                            std::nullopt,
                            {nvidia("error", "auto")},
                            kFine,
                            "unknown",
                            details("error", "auto", "Enabled (fine-grained)", "Off")},
                    BarCase{"runtime_pm_unsupported",
                            std::nullopt,
                            {nvidia("unsupported", "on")},
                            std::nullopt,
                            "unknown",
                            details("unsupported", "on", "unknown", "unknown")},
                    BarCase{"no_nvidia_driver",
                            std::nullopt,
                            {with_no_driver(nvidia("suspended", "auto"))},
                            std::nullopt,
                            "off",
                            details("suspended", "auto", "unknown", "unknown", "none")},
                    BarCase{"power_files_missing",
                            std::nullopt,
                            {without_power_files(fixture::nvidia_gpu())},
                            kFine,
                            "unknown",
                            details("unknown", "unknown", "Enabled (fine-grained)", "Off")},
                    BarCase{"outside_text_escaped",
                            std::nullopt,
                            {nvidia("active", "o\"n\\\x01")},
                            fixture::driver_power_file("Enabled\t(\"x\")", "Off"),
                            "on",
                            details("active", "o\"n\\\x01", "Enabled\t(\"x\")", "Off")},
                    BarCase{"no_nvidia_gpu",
                            std::nullopt,
                            {fixture::intel_gpu()},
                            std::nullopt,
                            "unknown",
                            "No NVIDIA GPU found"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(BarLine, UnreadableBbswitchIsUnknown) {
  fixture::ScratchDir scratch;
  // A directory in the file's place: it exists, but reading it fails.
  std::filesystem::create_directories(scratch.path() + "/acpi/bbswitch");
  const BarSources sources{scratch.path() + "/acpi/bbswitch", scratch.path() + "/pci",
                           scratch.path() + "/gpus"};
  EXPECT_EQ(bar_line(sources),
            bar_json(PowerState::Unknown, "Cannot read " + scratch.path() + "/acpi/bbswitch"));
}

}  // namespace
