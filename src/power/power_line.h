// The one command line that `nvidia on|off` runs as root: the writes to the
// functions' power/control, then, when it is to change, the crash-safe
// replacement of the stored udev rule, each part ending with its own exit
// status on failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/udev_rule.h"

// Exit statuses of the line: a failed power/control write of the Nth
// address ends it with kControlFailed + N; any failed step of the rule's
// replacement with kRuleFailed (the temporary file removed).
inline constexpr int kControlFailed = 10;
inline constexpr int kMaxControlWrites = 8;  // a PCI device has functions 0-7
inline constexpr int kRuleFailed = 20;

struct PowerWrite {
  std::string pci_devices;             // the directory the addresses are in
  std::vector<std::string> addresses;  // the functions whose power/control get `control`
  std::string control;                 // "on" or "auto"
  std::string rule_file;               // kNvidiaRuleFile, or a test's own
  // The rule to store; nothing: the stored one is left as it is.
  std::optional<std::vector<RuleEntry>> rule;
};

// The line, run by bash: /usr/bin/bash -c 'SCRIPT', so that sudo runs all of
// it. Nothing when a value read from outside is not of its form (an
// address, a class, a power/control value), or there are more addresses
// than a device has functions: such text never reaches a root shell.
std::optional<std::string> power_write_line(const PowerWrite& write);
