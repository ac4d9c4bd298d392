// The rule's lines are NVIDIA's own form, so that a reader who knows the
// driver's documentation recognises them, and so that parse_rule reads back
// exactly what rule_text writes.
#include "config/udev_rule.h"

#include <algorithm>

#include "text/digits.h"
#include "text/split.h"
#include "text/white_space.h"

namespace {

// Each line starts with "#", which parse_rule passes over, and the last one ends in a line feed
// because rule_text puts the first entry right after it.
constexpr std::string_view kHeader =
    "# Written by kelpo (`kelpo nvidia on` or `kelpo nvidia off`): the power/control\n"
    "# setting of the NVIDIA GPU's PCI functions, applied by udev at every boot.\n"
    "# Remove this file to leave the setting to the system again; kelpo writes it\n"
    "# anew at its next `nvidia on` or `nvidia off`.\n";

// Both keys end in the opening quote, so the value starts right after the key. Writer and reader
// share them and so cannot drift apart.
constexpr std::string_view kClassKey = "ATTR{class}==\"";
// A single "=" assigns. A line that merely tests `ATTR{power/control}=="on"` does not contain this
// key.
constexpr std::string_view kControlKey = "ATTR{power/control}=\"";

// The text between KEY and the next double quote on the line; nothing when
// the key is not there.
std::optional<std::string_view> quoted_value(std::string_view line, std::string_view key) {
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(at + key.size());
  const size_t end = rest.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  return rest.substr(0, end);
}

}  // namespace

bool is_pci_class(std::string_view text) {
  // The size test comes first, so substr(2) is in range: 2 characters of prefix and 6 digits make
  // 8.
  return text.size() == 8 && text.starts_with("0x") && is_hex_digits(text.substr(2));
}

// Nothing is escaped: a double quote inside an entry would end its value early.
std::string rule_text(const std::vector<RuleEntry>& entries) {
  std::string text(kHeader);
  for (const RuleEntry& entry : entries) {
    text += "ACTION==\"add|bind\", SUBSYSTEM==\"pci\", ATTR{vendor}==\"0x10de\", ";
    text += kClassKey;
    text += entry.pci_class;
    text += "\", TEST==\"power/control\", ";
    text += kControlKey;
    text += entry.control;
    text += "\"\n";
  }
  return text;
}

std::vector<RuleEntry> parse_rule(std::string_view text) {
  std::vector<RuleEntry> entries;
  for (const std::string_view raw : split(text, '\n')) {
    const std::string_view line = trim_white_space(raw);
    if (line.empty() || line.starts_with('#')) continue;
    // The vendor test must be spelled as rule_text writes it; a line with other spacing is passed
    // over.
    if (line.find("ATTR{vendor}==\"0x10de\"") == std::string_view::npos) continue;
    const std::optional<std::string_view> pci_class = quoted_value(line, kClassKey);
    const std::optional<std::string_view> control = quoted_value(line, kControlKey);
    if (pci_class && control)
      entries.push_back(RuleEntry{std::string(*pci_class), std::string(*control)});
  }
  return entries;
}

std::optional<std::string> stored_control(const std::vector<RuleEntry>& entries,
                                          std::string_view pci_class) {
  // Searching from the end finds the last line first: with "on" and then "auto" for one class, the
  // result is "auto".
  const auto last = std::find_if(entries.rbegin(), entries.rend(), [pci_class](const RuleEntry& e) {
    return e.pci_class == pci_class;
  });
  if (last == entries.rend()) return std::nullopt;
  return last->control;
}
