// The stored udev rule: the form of a PCI class, the rule's exact bytes, and
// what is read back from a rule file, kelpo's own or edited by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/udev_rule.h"

void PrintTo(const RuleEntry& entry, std::ostream* out) {
  *out << entry.pci_class << "=" << entry.control;
}

namespace {

TEST(IsPciClass, ZeroXAndSixHexDigits) {
  for (const char* text : {"0x030000", "0x040300", "0x0c0330", "0x0C8000"})
    EXPECT_TRUE(is_pci_class(text)) << text;
  for (const char* text : {"", "0x0300", "0x0300000", "030000", "0X030000", "0x03000g",
                           "0x030000\n", " 0x030000", "0x040300\"; reboot", "0x04'0300", "0x$(id)"})
    EXPECT_FALSE(is_pci_class(text)) << text;
}

const std::string kHeader =
    "# Written by kelpo (`kelpo nvidia on` or `kelpo nvidia off`): the power/control\n"
    "# setting of the NVIDIA GPU's PCI functions, applied by udev at every boot.\n"
    "# Remove this file to leave the setting to the system again; kelpo writes it\n"
    "# anew at its next `nvidia on` or `nvidia off`.\n";

std::string line(const std::string& pci_class, const std::string& control) {
  return "ACTION==\"add|bind\", SUBSYSTEM==\"pci\", ATTR{vendor}==\"0x10de\", ATTR{class}==\"" +
         pci_class + "\", TEST==\"power/control\", ATTR{power/control}=\"" + control + "\"\n";
}

std::string without_end(std::string text) {
  text.pop_back();
  return text;
}

const std::vector<RuleEntry> kWholeGpuAuto = {
    {"0x030000", "auto"}, {"0x040300", "auto"}, {"0x0c0330", "auto"}, {"0x0c8000", "auto"}};

TEST(RuleText, NvidiasFormOneLinePerClass) {
  EXPECT_EQ(rule_text(kWholeGpuAuto), kHeader + line("0x030000", "auto") +
                                          line("0x040300", "auto") + line("0x0c0330", "auto") +
                                          line("0x0c8000", "auto"));
  EXPECT_EQ(rule_text({{"0x030200", "on"}, {"0x040300", "auto"}}),
            kHeader + line("0x030200", "on") + line("0x040300", "auto"));
  // The exact bytes of one line, as NVIDIA's README writes them.
  EXPECT_EQ(line("0x040300", "auto"),
            R"(ACTION=="add|bind", SUBSYSTEM=="pci", ATTR{vendor}=="0x10de", )"
            R"(ATTR{class}=="0x040300", TEST=="power/control", ATTR{power/control}="auto")"
            "\n");
  EXPECT_EQ(rule_text({}), kHeader);
}

TEST(ParseRule, ReadsBackWhatRuleTextWrites) {
  for (const std::vector<RuleEntry>& entries :
       {kWholeGpuAuto, std::vector<RuleEntry>{{"0x030000", "on"}, {"0x040300", "auto"}},
        std::vector<RuleEntry>{}})
    EXPECT_EQ(parse_rule(rule_text(entries)), entries);
}

TEST(ParseRule, FileEditedByHand) {
  const std::pair<std::string, std::vector<RuleEntry>> rows[] = {
      // NVIDIA's bind and unbind pair: both assign, the later wins in udev.
      {"ACTION==\"bind\", SUBSYSTEM==\"pci\", ATTR{vendor}==\"0x10de\", "
       "ATTR{class}==\"0x030000\", TEST==\"power/control\", ATTR{power/control}=\"auto\"\n"
       "ACTION==\"unbind\", SUBSYSTEM==\"pci\", ATTR{vendor}==\"0x10de\", "
       "ATTR{class}==\"0x030000\", TEST==\"power/control\", ATTR{power/control}=\"on\"\n",
       {{"0x030000", "auto"}, {"0x030000", "on"}}},
      // Comments, blank lines, white space around a line, CRLF.
      {"# " + line("0x030000", "on") + "\n   \n  " + without_end(line("0x040300", "auto")) + "\r\n",
       {{"0x040300", "auto"}}},
      // Another vendor's line, a line that only compares power/control, and
      // one without a class are not the NVIDIA GPU's setting.
      {"ACTION==\"add\", ATTR{vendor}==\"0x8086\", ATTR{class}==\"0x030000\", "
       "ATTR{power/control}=\"auto\"\n"
       "ATTR{vendor}==\"0x10de\", ATTR{class}==\"0x030000\", ATTR{power/control}==\"on\"\n"
       "ATTR{vendor}==\"0x10de\", ATTR{power/control}=\"auto\"\n"
       "ATTR{vendor}==\"0x10de\", ATTR{class}==\"0x030000\", ATTR{power/control}=\"auto\n",
       {}},
      {"", {}},
  };
  for (const auto& [text, expected] : rows)
    EXPECT_EQ(parse_rule(text), expected) << testing::PrintToString(text);
}

TEST(StoredControl, LastLineForTheClassWins) {
  const std::vector<RuleEntry> entries = {
      {"0x030000", "auto"}, {"0x040300", "auto"}, {"0x030000", "on"}};
  EXPECT_EQ(stored_control(entries, "0x030000"), "on");
  EXPECT_EQ(stored_control(entries, "0x040300"), "auto");
  EXPECT_EQ(stored_control(entries, "0x0c0330"), std::nullopt);
  EXPECT_EQ(stored_control({}, "0x030000"), std::nullopt);
}

}  // namespace
