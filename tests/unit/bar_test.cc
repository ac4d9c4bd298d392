// `kelpo bar`'s line of JSON: the escaping, the form of the line, and what it
// says for each source of the state, read from a sysfs-like scratch tree.
#include <gtest/gtest.h>

#include <string>

#include "config/udev_rule.h"
#include "main/bar.h"
#include "sysfs_fixture.h"

namespace {

using fixture::PciFunction;

// Checks the bar's output from the bottom up: first the two escapers and the JSON form on plain
// strings, then bar_line on whole machines made of files. Tests of bar_line fill a scratch
// directory with just the files their case has and hand its paths over in a BarSources. The
// tooltip they expect is put together from the same case, with details, chip, changed and rule
// keeping the tables short. Later tests form their expectations with json_string and bar_json, so
// when several fail at once, the first three tests are the ones to read first.
TEST(JsonString, EscapesWhatJsonRequires) {
  // The row of control bytes passes its length of 3, since a string built from the bare literal
  // would end at the NUL. 0xFF can't occur in UTF-8 and comes out as U+FFFD (EF BF BD), while
  // valid text such as U+00E9 or U+2028 passes unchanged. The literal is split after \xFF because
  // b is a hex digit and would otherwise join the escape.
  const std::pair<std::string, std::string> rows[] = {
      {"", "\"\""},
      {"NVIDIA off", "\"NVIDIA off\""},
      {"say \"on\"", "\"say \\\"on\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"one\ntwo\r\n", "\"one\\ntwo\\r\\n\""},
      {"\t\b\f", "\"\\t\\b\\f\""},
      {std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
      {"\x1b[31mred", "\"\\u001b[31mred\""},
      // DEL and the C1 controls too; U+00A0 is no control.
      {"\x7f/", "\"\\u007f/\""},
      {"\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0", "\"\\u0080\\u009b\\u009f\xC2\xA0\""},
      {"caf\xC3\xA9 \xE2\x80\xA8", "\"caf\xC3\xA9 \xE2\x80\xA8\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(json_string(text), expected) << text;
}

// Escaping isn't idempotent: an ampersand that already starts an entity is escaped again, so &amp;
// becomes &amp;amp;. Text must therefore go through markup_text exactly once. Quotes stay as they
// are, which is enough for text between tags but not inside an attribute.
TEST(MarkupText, OnlyTheThreeMarkupCharacters) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"Used by: glxgears (8)", "Used by: glxgears (8)"},
      {"AT&T Modem", "AT&amp;T Modem"},
      {"a<b> <i>x</i>", "a&lt;b&gt; &lt;i&gt;x&lt;/i&gt;"},
      {"&amp; \"'", "&amp;amp; \"'"},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(markup_text(text), expected) << text;
}

// The tooltip goes through two escapers, markup first and JSON second: AT&T becomes AT&amp;T, and
// a newline becomes a backslash and an n, so the output stays on one line. The only real newline
// is the one that ends it. An empty tooltip keeps its key.
TEST(BarJson, KeysInOrderOneLine) {
  EXPECT_EQ(bar_json(PowerState::On, "x"),
            "{\"text\": \"NVIDIA on\", \"alt\": \"on\", \"class\": \"on\", \"tooltip\": \"x\"}\n");
  EXPECT_EQ(bar_json(PowerState::Off, "a\nb"),
            "{\"text\": \"NVIDIA off\", \"alt\": \"off\", \"class\": \"off\", "
            "\"tooltip\": \"a\\nb\"}\n");
  // The tooltip is markup; the label is plain text.
  EXPECT_EQ(bar_json(PowerState::On, "Used by: USB device AT&T <Modem>"),
            "{\"text\": \"NVIDIA on\", \"alt\": \"on\", \"class\": \"on\", "
            "\"tooltip\": \"Used by: USB device AT&amp;T &lt;Modem&gt;\"}\n");
  EXPECT_EQ(bar_json(PowerState::Unknown, ""),
            "{\"text\": \"NVIDIA unknown\", \"alt\": \"unknown\", \"class\": \"unknown\", "
            "\"tooltip\": \"\"}\n");
}

// One machine: the bbswitch file (none: no module), the PCI functions, the
// driver's power file for the NVIDIA GPU (none: no nvidia module).
struct BarCase {
  // Also the suffix of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores, as GoogleTest demands.
  const char* name;
  // An empty string isn't the same as nothing: it writes an empty file, which still decides the
  // answer (unknown), while nullopt writes no file and lets the PCI functions decide.
  std::optional<std::string> bbswitch;
  std::vector<PciFunction> functions;
  // Without it, a GPU's tooltip reads unknown for both the runtime D3 status and the video memory.
  std::optional<std::string> driver_power;
  std::string state;    // alt and class
  // Only JSON escaping is applied to it before the comparison, so a row with &, < or > would have
  // to spell out the entities itself.
  std::string tooltip;  // unescaped
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of BarCase; a failing row is then listed by name instead of as a dump of its bytes.
void PrintTo(const BarCase& row, std::ostream* out) { *out << row.name; }

class BarLineTest : public testing::TestWithParam<BarCase> {};

// Lays out one row's machine and compares the complete line. Which files exist matters as much as
// what they hold, so every optional part is written only when the row has it.
TEST_P(BarLineTest, SaysWhereTheStateComesFrom) {
  const BarCase& row = GetParam();
  fixture::ScratchDir scratch;
  // The paths are given by position: bbswitch, PCI devices, the driver's GPU directory, proc, the
  // stored rule file. All are strings, so two in the wrong order would still compile.
  BarSources sources{scratch.path() + "/acpi/bbswitch", scratch.path() + "/pci",
                     scratch.path() + "/gpus", scratch.path() + "/proc",
                     scratch.path() + "/rules.d/90-kelpo-nvidia-power.rules"};
  // Rows without functions get an empty PCI directory rather than a missing one.
  std::filesystem::create_directories(sources.pci_devices);
  if (row.bbswitch) fixture::write_file(sources.bbswitch, *row.bbswitch);
  for (const PciFunction& function : row.functions)
    fixture::add_pci_function(scratch.path(), function);
  // The address is fixed, so it has to match the one fixture::nvidia_gpu carries; the expected
  // tooltips name the same 0000:02:00.0.
  if (row.driver_power)
    fixture::write_file(sources.nvidia_gpus + "/0000:02:00.0/power", *row.driver_power);

  const std::string text = "NVIDIA " + row.state;
  // The object is spelled out here instead of calling bar_json, so the keys and their order are
  // checked on bar_line's own output too.
  EXPECT_EQ(bar_line(sources), "{\"text\": " + json_string(text) + ", \"alt\": \"" + row.state +
                                   "\", \"class\": \"" + row.state +
                                   "\", \"tooltip\": " + json_string(row.tooltip) + "}\n");
}

// Derives the PCI power state from the runtime status so that the two fit together: suspended
// gives D3cold, everything else D0, including suspending and error. details makes the same choice,
// and the two must change together.
PciFunction nvidia(const char* runtime_status, const char* control) {
  PciFunction function = fixture::nvidia_gpu();
  function.runtime_status = runtime_status;
  function.control = control;
  // The string_view makes this a comparison of text; two char pointers would be compared by
  // address.
  function.power_state = std::string_view(runtime_status) == "suspended" ? "D3cold" : "D0";
  return function;
}

// The argument is a copy, so the caller's function stays as it was. An empty driver is what the
// tooltip shows as "Driver: none".
PciFunction with_no_driver(PciFunction function) {
  function.driver.clear();
  return function;
}

// Clears all four optionals together. The row using it expects unknown for both the status and
// power/control, with no power state in brackets.
PciFunction without_power_files(PciFunction function) {
  function.runtime_status.reset();
  function.control.reset();
  function.autosuspend_delay_ms.reset();
  function.power_state.reset();
  return function;
}

// The tooltip of a GPU alone on its chip: its function's line, the function
// keeping it up when it is on, the driver's lines.
std::string details(const char* runtime_status, const char* control, const char* d3,
                    const char* video, const char* driver = "nvidia") {
  // Copied into a string so that the comparisons below are by content and not by pointer.
  const std::string status = runtime_status;
  // Only these two statuses get a "Kept up by" line. A GPU that is suspending or in error has
  // none, although nvidia gives it D0 as well.
  const bool on = status == "active" || status == "resuming";
  std::string text = "NVIDIA GPU 0000:02:00.0\n0000:02:00.0 VGA controller: " + status;
  // Here unknown stands for missing power files, so there is no power state to show. For
  // suspending the text is "suspending (D0)", as set by nvidia.
  if (status != "unknown") text += status == "suspended" ? " (D3cold)" : " (D0)";
  text += ", power/control " + std::string(control);
  if (on) text += "\nKept up by the VGA controller at 0000:02:00.0";
  return text + "\nRuntime D3 status: " + d3 + "\nVideo Memory: " + video + "\nDriver: " + driver;
}

// The first argument comes back in the tooltip as the runtime D3 status, the second as the video
// memory.
const std::string kFine = fixture::driver_power_file("Enabled (fine-grained)", "Off");
const std::string kFineActive = fixture::driver_power_file("Enabled (fine-grained)", "Active");

// A readable bbswitch file wins even over an active GPU. Its state must be exactly ON or OFF:
// lower case, an empty file or two lines give unknown, yet the word before it needn't be an
// address. The tooltip trims the ends of the text and keeps its inner spacing. Without bbswitch,
// active and resuming mean on, suspended and suspending mean off in these rows, and error,
// unsupported or a missing status mean unknown. The driver's D3 status is only reported: "Not
// supported" doesn't alter the state.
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
                            "NVIDIA GPU 0000:02:00.0\n"
                            "0000:02:00.0 VGA controller: suspended (D3cold), power/control auto\n"
                            "0000:02:00.1 audio function: suspended (D3cold), power/control auto\n"
                            "Runtime D3 status: Enabled (fine-grained)\nVideo Memory: Off\n"
                            "Driver: nvidia"},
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

// A bbswitch file that exists but can't be read still settles the answer: the state is unknown and
// the tooltip names the path, with no move on to the PCI functions.
TEST(BarLine, UnreadableBbswitchIsUnknown) {
  fixture::ScratchDir scratch;
  // A directory in the file's place: it exists, but reading it fails.
  std::filesystem::create_directories(scratch.path() + "/acpi/bbswitch");
  const BarSources sources{scratch.path() + "/acpi/bbswitch", scratch.path() + "/pci",
                           scratch.path() + "/gpus", scratch.path() + "/proc",
                           scratch.path() + "/rules.d/90-kelpo-nvidia-power.rules"};
  EXPECT_EQ(bar_line(sources),
            bar_json(PowerState::Unknown, "Cannot read " + scratch.path() + "/acpi/bbswitch"));
}

// The whole chip: which function keeps it up, who uses it, and the stored
// rule beside the running setting.
struct ChipCase {
  const char* name;
  // Listed in the order the tooltip is expected to show them, since the test builds its function
  // lines by walking this vector.
  std::vector<PciFunction> functions;
  bool holders;                     // /proc holders, a sound card, a USB device
  std::optional<std::string> rule;  // the stored rule file; nothing: none
  // The comparison takes "on" as On and any other text as Off, so a row can't expect Unknown
  // without a change there.
  std::string state;
  std::vector<std::string> lines;  // between the function lines and the driver's lines
  // Present only when the stored rule and the running settings differ. Four equal settings shrink
  // to one word: a rule of auto for all, against a GPU at on, reads "Stored rule: auto (running:
  // on, auto, auto, auto)".
  std::string rule_line;           // the tooltip's last line; empty: none
};

void PrintTo(const ChipCase& row, std::ostream* out) { *out << row.name; }

class BarChipTest : public testing::TestWithParam<ChipCase> {};

// No bbswitch file is written, so the PCI functions decide the state. The driver's text is the
// same for every row, which leaves the functions, the holders and the rule as the only things that
// vary.
TEST_P(BarChipTest, SaysWhatKeepsItUp) {
  const ChipCase& row = GetParam();
  fixture::ScratchDir scratch;
  BarSources sources{scratch.path() + "/acpi/bbswitch", scratch.path() + "/pci",
                     scratch.path() + "/gpus", scratch.path() + "/proc",
                     scratch.path() + "/rules.d/90-kelpo-nvidia-power.rules"};
  for (const PciFunction& function : row.functions)
    fixture::add_pci_function(scratch.path(), function);
  fixture::write_file(sources.nvidia_gpus + "/0000:02:00.0/power", kFine);
  if (row.rule) fixture::write_file(sources.rule_file, *row.rule);
  // Holders are laid out in some rows that are off as well; those expect no "Used by" line, which
  // shows that users are listed only while the chip is on.
  if (row.holders) {
    // The card's number links the audio function to its users: card1 here is what makes
    // /dev/snd/controlC1, held by process 900 below, count as a use of this chip.
    std::filesystem::create_directories(scratch.path() + "/devices/0000:02:00.1/sound/card1");
    fixture::write_file(scratch.path() + "/devices/0000:02:00.2/usb3/3-1/product", "USB-C Dock\n");
    fixture::make_link(sources.proc + "/100/fd/3", "/dev/nvidia0");
    fixture::write_file(sources.proc + "/100/comm", "Xorg\n");
    fixture::make_link(sources.proc + "/900/fd/7", "/dev/snd/controlC1");
    fixture::write_file(sources.proc + "/900/comm", "pipewire\n");
  }

  std::string tooltip = "NVIDIA GPU 0000:02:00.0";
  for (const PciFunction& function : row.functions) {
    tooltip += "\n" + function.address + " ";
    // Every class other than the first three is named a USB-C controller, so a function of a new
    // class needs its own branch here.
    tooltip += function.pci_class == "0x030000"   ? "VGA controller"
               : function.pci_class == "0x040300" ? "audio function"
               : function.pci_class == "0x0c0330" ? "USB controller"
                                                  : "USB-C controller";
    // Status and control are read without a check, so both must be set in every row; chip and
    // changed see to that. Only the power state may be missing.
    tooltip += ": " + *function.runtime_status;
    if (function.power_state) tooltip += " (" + *function.power_state + ")";
    tooltip += ", power/control " + *function.control;
  }
  for (const std::string& line : row.lines) tooltip += "\n" + line;
  tooltip += "\nRuntime D3 status: Enabled (fine-grained)\nVideo Memory: Off\nDriver: nvidia";
  if (!row.rule_line.empty()) tooltip += "\n" + row.rule_line;
  EXPECT_EQ(bar_line(sources),
            bar_json(row.state == "on" ? PowerState::On : PowerState::Off, tooltip));
}

// The order is fixed: 0 is the GPU, 1 audio, 2 USB, 3 USB-C. changed picks a function by this
// index, and rule lists its classes in the same order.
std::vector<PciFunction> chip(const char* status, const char* power_state,
                              const char* control = "auto") {
  std::vector<PciFunction> functions = {fixture::nvidia_gpu(), fixture::nvidia_audio(),
                                        fixture::nvidia_usb(), fixture::nvidia_ucsi()};
  for (PciFunction& function : functions) {
    function.runtime_status = status;
    function.control = control;
    // Null means no power state. It needs its own branch because building a std::string from a
    // null pointer is undefined.
    if (power_state) {
      function.power_state = power_state;
    } else {
      function.power_state.reset();
    }
  }
  return functions;
}

// Works on a copy and replaces the three power values of one function, leaving the others as chip
// set them. The index isn't checked and must be below the vector's size.
std::vector<PciFunction> changed(std::vector<PciFunction> functions, size_t index,
                                 const char* status, const char* power_state, const char* control) {
  functions[index].runtime_status = status;
  // The optional is named outright because a char pointer and nullopt have no common type for the
  // conditional.
  functions[index].power_state =
      power_state ? std::optional<std::string>(power_state) : std::nullopt;
  functions[index].control = control;
  return functions;
}

// The three functions beside the GPU share one setting, so rule("on", "auto") is shown as "on,
// auto, auto, auto" when it differs from what runs.
std::string rule(const char* gpu, const char* others) {
  return rule_text(
      {{"0x030000", gpu}, {"0x040300", others}, {"0x0c0330", others}, {"0x0c8000", others}});
}

// What the holders above add up to: processes with their numbers first, USB devices last, with the
// newline of each name file trimmed off.
const std::string kUsers = "Used by: Xorg (100), pipewire (900), USB device USB-C Dock";

// All functions suspended isn't enough for off: in D3hot the chip still counts as on, with nothing
// to name as keeping it up, while D3cold or no power state at all gives off. A rule file that
// leaves out a class shows none for it, and one without any rule line shows a single none; with no
// file there is no rule line at all.
INSTANTIATE_TEST_SUITE_P(
    Table, BarChipTest,
    testing::Values(
        ChipCase{"off_rule_agrees",
                 chip("suspended", "D3cold"),
                 true,
                 rule("auto", "auto"),
                 "off",
                 {},
                 ""},
        ChipCase{
            "off_no_power_state", chip("suspended", nullptr), false, std::nullopt, "off", {}, ""},
        ChipCase{"kept_up_by_the_audio_function",
                 changed(chip("suspended", "D3hot"), 1, "active", "D0", "auto"),
                 true,
                 std::nullopt,
                 "on",
                 {"Kept up by the audio function at 0000:02:00.1", kUsers},
                 ""},
        ChipCase{"kept_up_by_the_usb_c_controller_without_power_state",
                 changed(chip("suspended", nullptr), 3, "active", nullptr, "on"),
                 false,
                 std::nullopt,
                 "on",
                 {"Kept up by the USB-C controller at 0000:02:00.3"},
                 ""},
        ChipCase{"asleep_but_powered_no_function_active",
                 chip("suspended", "D3hot"),
                 false,
                 std::nullopt,
                 "on",
                 {},
                 ""},
        ChipCase{"gpu_on_rule_of_off",
                 changed(chip("suspended", "D3hot"), 0, "active", "D0", "on"),
                 true,
                 rule("auto", "auto"),
                 "on",
                 {"Kept up by the VGA controller at 0000:02:00.0", kUsers},
                 "Stored rule: auto (running: on, auto, auto, auto)"},
        ChipCase{"off_rule_of_on",
                 chip("suspended", "D3cold"),
                 true,
                 rule("on", "auto"),
                 "off",
                 {},
                 "Stored rule: on, auto, auto, auto (running: auto)"},
        ChipCase{"on_rule_agrees",
                 changed(chip("suspended", "D3hot"), 0, "active", "D0", "on"),
                 false,
                 rule("on", "auto"),
                 "on",
                 {"Kept up by the VGA controller at 0000:02:00.0"},
                 ""},
        ChipCase{"rule_for_the_gpu_alone",
                 chip("suspended", "D3cold"),
                 false,
                 rule_text({{"0x030000", "auto"}}),
                 "off",
                 {},
                 "Stored rule: auto, none, none, none (running: auto)"},
        ChipCase{"rule_file_without_a_line",
                 chip("suspended", "D3cold"),
                 false,
                 "# emptied by hand\n",
                 "off",
                 {},
                 "Stored rule: none (running: auto)"}),
    [](const auto& row) { return std::string(row.param.name); });

// The share of time the GPU's own function was awake since boot, from the
// kernel's counters, after the functions' lines; no line without both.
TEST(BarLine, AwakeShareSinceBoot) {
  using Counter = std::optional<std::string>;
  struct Row {
    Counter active, suspended;
    // Nothing means the line must be absent, which the comparison of the whole tooltip proves.
    std::optional<std::string> line;
  };
  // The share is active / (active + suspended): 3600000 / 10800000 gives 33%, rounded down. A
  // share above zero but below one percent gets its own wording, so 1000 of 86400000 isn't shown
  // as 0%. Two zeros leave nothing to divide by and give no line. Signs, exponents, empty text and
  // a 16-digit number also drop the line.
  const Row rows[] = {
      {"3600000", "7200000", "Awake since boot: 33% of the time"},
      {"3600000\n", " 0", std::nullopt},
      {"0", "86400000", "Awake since boot: 0% of the time"},
      {"1000", "86399000", "Awake since boot: under 1% of the time"},
      {"86400000", "0", "Awake since boot: 100% of the time"},
      {"0", "0", std::nullopt},
      {"12", std::nullopt, std::nullopt},
      {std::nullopt, "12", std::nullopt},
      {"-5", "12", std::nullopt},
      {"1e3", "12", std::nullopt},
      {"", "12", std::nullopt},
      {"1234567890123456", "12", std::nullopt},
  };
  for (const Row& row : rows) {
    // Made inside the loop, so a counter file from one row can't stand in for one that a later row
    // leaves out.
    fixture::ScratchDir scratch;
    const BarSources sources{scratch.path() + "/acpi/bbswitch", scratch.path() + "/pci",
                             scratch.path() + "/gpus", scratch.path() + "/proc",
                             scratch.path() + "/rules.d/90-kelpo-nvidia-power.rules"};
    fixture::add_pci_function(scratch.path(), nvidia("suspended", "auto"));
    fixture::write_file(sources.nvidia_gpus + "/0000:02:00.0/power", kFine);
    const std::string power = scratch.path() + "/devices/0000:02:00.0/power/";
    if (row.active) fixture::write_file(power + "runtime_active_time", *row.active + "\n");
    if (row.suspended) fixture::write_file(power + "runtime_suspended_time", *row.suspended + "\n");
    std::string tooltip =
        "NVIDIA GPU 0000:02:00.0\n0000:02:00.0 VGA controller: suspended (D3cold), power/control "
        "auto\n";
    if (row.line) tooltip += *row.line + "\n";
    tooltip += "Runtime D3 status: Enabled (fine-grained)\nVideo Memory: Off\nDriver: nvidia";
    EXPECT_EQ(bar_line(sources), bar_json(PowerState::Off, tooltip))
        << row.active.value_or("-") << " " << row.suspended.value_or("-");
  }
}

// The chip's share, not its own function's: every function counts its own
// time, so the chip was on at least as long as the most active one, and
// the counters cannot tell how much longer where another was active too.
// The function that kept it up is named where it is not the GPU's own.
TEST(BarLine, AwakeShareIsTheChips) {
  using Counts = std::optional<std::pair<long long, long long>>;
  struct Row {
    const char* what;
    // Active time first, then suspended time; nothing leaves both counter files out.
    Counts gpu, audio;
    const char* line;
  };
  // "At least" goes when the figure is exact: the other function was never active, or the share is
  // already 100%. Missing counters of the other function keep it, as its time is unknown. The
  // audio function is named at 90000 of 100000 against the GPU's 4000, but not at 4001 against
  // 4000, where both shares come to 4%.
  const Row rows[] = {
      {"a sound server holds the audio function, the GPU's own in D3hot",
       {{1000, 99000}}, {{100000, 0}},
       "Awake since boot: 100% of the time, kept up by the audio function"},
      {"the audio function the more active", {{4000, 96000}}, {{90000, 10000}},
       "Awake since boot: at least 90% of the time, kept up by the audio function"},
      {"the GPU's own the more active", {{30000, 70000}}, {{10000, 90000}},
       "Awake since boot: at least 30% of the time"},
      {"the audio function never active", {{30000, 70000}}, {{0, 100000}},
       "Awake since boot: 30% of the time"},
      {"the audio function without counters", {{30000, 70000}}, std::nullopt,
       "Awake since boot: at least 30% of the time"},
      {"the GPU's own without counters", std::nullopt, {{100000, 0}},
       "Awake since boot: 100% of the time, kept up by the audio function"},
      {"the audio function more active by a moment", {{4000, 96000}}, {{4001, 95999}},
       "Awake since boot: at least 4% of the time"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fixture::ScratchDir scratch;
    const BarSources sources{scratch.path() + "/acpi/bbswitch", scratch.path() + "/pci",
                             scratch.path() + "/gpus", scratch.path() + "/proc",
                             scratch.path() + "/rules.d/90-kelpo-nvidia-power.rules"};
    fixture::add_pci_function(scratch.path(), nvidia("suspended", "auto"));
    fixture::add_pci_function(scratch.path(), fixture::nvidia_audio());
    fixture::write_file(sources.nvidia_gpus + "/0000:02:00.0/power", kFine);
    const auto counts = [&scratch](const char* function, const Counts& counted) {
      if (!counted) return;
      const std::string power = scratch.path() + "/devices/0000:02:00." + function + "/power/";
      fixture::write_file(power + "runtime_active_time", std::to_string(counted->first) + "\n");
      fixture::write_file(power + "runtime_suspended_time",
                          std::to_string(counted->second) + "\n");
    };
    counts("0", row.gpu);
    counts("1", row.audio);
    const std::string line = bar_line(sources);
    // The newlines are searched for as a backslash and an n, as JSON escapes them. Having one on
    // each side forces a match of the full line, so "100% of the time" can't pass when ", kept up
    // by" follows it.
    EXPECT_NE(line.find("\\n" + std::string(row.line) + "\\n"), std::string::npos) << line;
  }
}

}  // namespace
