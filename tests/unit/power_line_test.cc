// The root line of `nvidia on|off`: its exact form, values from outside
// refused before they reach it, and its quoting, run by bash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvidia/kernel_files.h"
#include "power/power_line.h"
#include "shell/shell.h"
#include "sysfs_fixture.h"

namespace {

// Two entries, each a PCI class and the control value for it. Their order is the order of the two
// rule lines the first test expects, and rule_text(kRule) is what a written file is compared with.
// Tests that want another rule change the copy inside their own PowerWrite.
const std::vector<RuleEntry> kRule = {{"0x030000", "auto"}, {"0x040300", "auto"}};

// Both paths are parameters so that a test can check the text for the real directories or run the
// line against a scratch tree. The order of the two addresses matters: a write that fails is
// reported by its index, so 0000:02:00.0 gives status 10 and 0000:02:00.1 gives 11.
PowerWrite off_write(std::string pci_devices, std::string rule_file) {
  return PowerWrite{std::move(pci_devices),
                    {"0000:02:00.0", "0000:02:00.1"},
                    "auto",
                    std::move(rule_file),
                    kRule};
}

TEST(PowerWriteLine, OneBashLineWithAStatusForEachPart) {
  // Each quoted word is one argument of printf '%s\n' and so becomes one line of the file. Single
  // quotes keep the backticks from running as commands; the apostrophe in "GPU's" has to close the
  // quote, add an escaped one and open it again.
  const std::string header_lines =
      " '# Written by kelpo (`kelpo nvidia on` or `kelpo nvidia off`): the power/control'"
      " '# setting of the NVIDIA GPU'\\''s PCI functions, applied by udev at every boot.'"
      " '# Remove this file to leave the setting to the system again; kelpo writes it'"
      " '# anew at its next `nvidia on` or `nvidia off`.'";
  const std::string rule_lines =
      " 'ACTION==\"add|bind\", SUBSYSTEM==\"pci\", ATTR{vendor}==\"0x10de\", "
      "ATTR{class}==\"0x030000\", TEST==\"power/control\", ATTR{power/control}=\"auto\"'"
      " 'ACTION==\"add|bind\", SUBSYSTEM==\"pci\", ATTR{vendor}==\"0x10de\", "
      "ATTR{class}==\"0x040300\", TEST==\"power/control\", ATTR{power/control}=\"auto\"'";
  // The order carries the guarantees. A failed control write exits before the rule is touched. The
  // temporary lies in the rule's own directory, so mv is a rename, and its name does not end in
  // .rules, so udev passes over it. mktemp creates it with mode 0600, hence the chmod. The file is
  // synced before the rename and the directory after it, and the braces let one branch remove the
  // temporary whichever step failed.
  const std::string script =
      "/usr/bin/tee '/sys/bus/pci/devices/0000:02:00.0/power/control' <<< auto >/dev/null || "
      "exit 10; "
      "/usr/bin/tee '/sys/bus/pci/devices/0000:02:00.1/power/control' <<< auto >/dev/null || "
      "exit 11; "
      "tmp=$(/usr/bin/mktemp '/etc/udev/rules.d/.90-kelpo-nvidia-power.rules.XXXXXX') || exit "
      "20; { printf '%s\\n'" +
      header_lines + rule_lines +
      " >\"$tmp\" && /usr/bin/chmod 0644 \"$tmp\" && /usr/bin/sync \"$tmp\" && /usr/bin/mv -fT "
      "\"$tmp\" '/etc/udev/rules.d/90-kelpo-nvidia-power.rules'; } || { /usr/bin/rm -f \"$tmp\"; "
      "exit 20; }; /usr/bin/sync '/etc/udev/rules.d' || exit 20";
  // The script is quoted once more as the single argument of bash -c, so the quotes written above
  // are themselves escaped in the final line.
  EXPECT_EQ(power_write_line(off_write("/sys/bus/pci/devices", std::string(kNvidiaRuleFile))),
            "/usr/bin/bash -c " + quote_word(script));
}

// A rule stored already is left alone: the writes make the whole line, and
// nothing in it touches the rule's directory.
TEST(PowerWriteLine, WithoutARuleTheWritesAlone) {
  PowerWrite write = off_write("/sys/bus/pci/devices", std::string(kNvidiaRuleFile));
  // The empty optional is what drops the rule part; rule_file still holds a path here.
  write.rule.reset();
  EXPECT_EQ(power_write_line(write),
            "/usr/bin/bash -c " +
                quote_word("/usr/bin/tee '/sys/bus/pci/devices/0000:02:00.0/power/control' <<< "
                           "auto >/dev/null || exit 10; /usr/bin/tee "
                           "'/sys/bus/pci/devices/0000:02:00.1/power/control' <<< auto "
                           ">/dev/null || exit 11"));

  fixture::ScratchDir scratch;
  const std::string pci = scratch.path() + "/pci";
  fixture::write_file(pci + "/0000:02:00.0/power/control", "on\n");
  fixture::write_file(pci + "/0000:02:00.1/power/control", "on\n");
  const std::string rules = scratch.path() + "/rules";
  // A file already at the rule's path: a line that still replaced it would change these bytes, and
  // a temporary left behind would show in the directory listing.
  fixture::write_file(rules + "/r", "kept\n");
  write.pci_devices = pci;
  write.rule_file = rules + "/r";
  const ShellOutput ran = run_shell("bash", *power_write_line(write));
  EXPECT_EQ(ran.exit_status, 0) << ran.stderr;
  EXPECT_EQ(read_kernel_file(pci + "/0000:02:00.1/power/control"), "auto\n");
  EXPECT_EQ(read_kernel_file(rules + "/r"), "kept\n");
  EXPECT_EQ(list_directory(rules), std::vector<std::string>{"r"});
  // A failed write still ends it with that write's status.
  std::filesystem::remove_all(pci + "/0000:02:00.1");
  // The address at index 1 has lost its directory, so the status is the base plus 1.
  EXPECT_EQ(run_shell("bash", *power_write_line(write)).exit_status, kControlFailed + 1);
}

TEST(PowerWriteLine, RefusesValuesNotOfTheirForm) {
  const PowerWrite good = off_write("/sys/bus/pci/devices", std::string(kNvidiaRuleFile));
  // Without this check every row below could pass merely because the unchanged value was refused
  // too.
  ASSERT_TRUE(power_write_line(good).has_value());
  std::vector<std::pair<const char*, PowerWrite>> rows;
  // Each row starts from a fresh copy of the accepted value and spoils one thing, so a refusal can
  // only come from that change.
  const auto row = [&](const char* name, auto change) {
    PowerWrite write = good;
    change(write);
    rows.emplace_back(name, write);
  };
  // The class lands between double quotes in a udev rule and then inside a shell word, so a quote
  // or a line end in it could end the value early or start another rule line.
  row("hostile class", [](PowerWrite& w) { (*w.rule)[1].pci_class = "0x040300\"; reboot; \""; });
  row("class with a quote", [](PowerWrite& w) { (*w.rule)[1].pci_class = "0x04'300"; });
  row("class with a line end", [](PowerWrite& w) { (*w.rule)[0].pci_class = "0x030000\n"; });
  row("empty class", [](PowerWrite& w) { (*w.rule)[0].pci_class = ""; });
  row("rule value", [](PowerWrite& w) { (*w.rule)[0].control = "auto\" RUN+=\"/bin/sh"; });
  // The text begins with a well-formed address, so a check of the beginning alone would let it
  // through and the path would climb out of the device's directory.
  row("address", [](PowerWrite& w) { w.addresses[1] = "0000:02:00.1/../../x"; });
  row("address with a command", [](PowerWrite& w) { w.addresses[0] = "0000:02:00.0;reboot"; });
  // "off" is a word of the kelpo command; the kernel's power/control file takes "on" and "auto".
  row("control value", [](PowerWrite& w) { w.control = "off"; });
  row("no address", [](PowerWrite& w) { w.addresses.clear(); });
  row("more addresses than functions",
      [](PowerWrite& w) { w.addresses.assign(9, "0000:02:00.0"); });
  for (const auto& [name, write] : rows) EXPECT_EQ(power_write_line(write), std::nullopt) << name;
}

// A PCI device has eight functions: a chip with all of them gets its line.
TEST(PowerWriteLine, EveryFunctionOfADeviceButNoMore) {
  PowerWrite write = off_write("/sys/bus/pci/devices", std::string(kNvidiaRuleFile));
  write.addresses.clear();
  // Gives 0000:02:00.0 to 0000:02:00.7. The statuses then run from 10 to 17 and stay below 20, the
  // status of the rule part.
  for (int function = 0; function < kMaxControlWrites; ++function)
    write.addresses.push_back("0000:02:00." + std::to_string(function));
  const std::optional<std::string> line = power_write_line(write);
  ASSERT_TRUE(line.has_value());
  // The eighth write has its own exit status.
  EXPECT_NE(line->find("0000:02:00.7/power/control'\\'' <<< auto >/dev/null || exit 17;"),
            std::string::npos)
      << *line;
  write.addresses.push_back("0000:02:00.0");
  EXPECT_EQ(power_write_line(write), std::nullopt);
}

// Quotes and spaces in the directories (the caller's, not sysfs's) stay
// one word each.
TEST(PowerWriteLine, RunsWithQuotesInThePaths) {
  fixture::ScratchDir scratch;
  // The apostrophe has to survive two rounds of quoting: once as part of a path in the script, and
  // once when the whole script becomes the argument of bash -c.
  const std::string pci = scratch.path() + "/pci dir's";
  fixture::write_file(pci + "/0000:02:00.0/power/control", "on\n");
  fixture::write_file(pci + "/0000:02:00.1/power/control", "on\n");
  const std::string rules = scratch.path() + "/rules 'd\"";
  // The directory exists but holds no rule yet, so this run also covers making the file for the
  // first time.
  std::filesystem::create_directories(rules);
  const std::optional<std::string> line = power_write_line(off_write(pci, rules + "/90.rules"));
  ASSERT_TRUE(line.has_value());
  const ShellOutput ran = run_shell("bash", *line);
  EXPECT_EQ(ran.exit_status, 0) << ran.stderr;
  EXPECT_EQ(read_kernel_file(pci + "/0000:02:00.0/power/control"), "auto\n");
  EXPECT_EQ(read_kernel_file(pci + "/0000:02:00.1/power/control"), "auto\n");
  // Ties the lines given to printf to rule_text: both must yield the same bytes, the last line end
  // included.
  EXPECT_EQ(read_kernel_file(rules + "/90.rules"), rule_text(kRule));
  EXPECT_EQ(list_directory(rules), std::vector<std::string>{"90.rules"});
}

TEST(PowerWriteLine, ExitStatusNamesThePartThatFailed) {
  fixture::ScratchDir scratch;
  const std::string pci = scratch.path() + "/pci";
  const std::string rules = scratch.path() + "/rules";
  // Only the first function gets a control file, so its write succeeds and the second one fails.
  fixture::write_file(pci + "/0000:02:00.0/power/control", "on\n");
  std::filesystem::create_directories(rules);
  // The second function's power/ is missing: its write fails, the rule is
  // not touched.
  const ShellOutput second = run_shell("bash", *power_write_line(off_write(pci, rules + "/r")));
  EXPECT_EQ(second.exit_status, kControlFailed + 1) << second.stderr;
  EXPECT_EQ(list_directory(rules), std::vector<std::string>{});

  fixture::write_file(pci + "/0000:02:00.1/power/control", "on\n");
  // With both control files in place the writes pass, and mktemp then fails because its directory
  // is gone.
  std::filesystem::remove_all(rules);
  const ShellOutput rule = run_shell("bash", *power_write_line(off_write(pci, rules + "/r")));
  EXPECT_EQ(rule.exit_status, kRuleFailed) << rule.stderr;
  // A failed rule does not undo the control writes made before it.
  EXPECT_EQ(read_kernel_file(pci + "/0000:02:00.1/power/control"), "auto\n");
}

}  // namespace
