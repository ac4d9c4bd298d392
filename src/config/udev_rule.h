// The udev rule that keeps `kelpo nvidia on|off`'s choice across reboots:
// its text, in the form NVIDIA's driver documentation gives (one line per
// PCI class of the GPU's functions), and what a stored one says.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kNvidiaRuleFile = "/etc/udev/rules.d/90-kelpo-nvidia-power.rules";

// One line of the rule: the value udev writes to power/control of every
// NVIDIA PCI function of that class.
struct RuleEntry {
  std::string pci_class;  // "0x030000"
  std::string control;    // "on" or "auto"

  bool operator==(const RuleEntry&) const = default;
};

// Whether the text is a PCI class as sysfs writes it: "0x" and six hex
// digits, nothing else (it goes into a root command line and a rule).
bool is_pci_class(std::string_view text);

// The rule file's whole text: a comment header saying who wrote it and how
// to undo it, then one line per entry, each ending in a line feed. Entries
// are taken as they are; the caller checks them.
std::string rule_text(const std::vector<RuleEntry>& entries);

// The entries of a rule file's lines that assign power/control for an
// NVIDIA class, in order; comments and other lines are passed over.
std::vector<RuleEntry> parse_rule(std::string_view text);

// The value the rule gives the class: that of its last line for it, as udev
// lets a later assignment win; nothing when no line names it.
std::optional<std::string> stored_control(const std::vector<RuleEntry>& entries,
                                          std::string_view pci_class);
