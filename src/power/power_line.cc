// The rule is replaced as replace_file does it in the tool itself (a new
// file beside it, written, given its mode, flushed, renamed over the old
// one, then the directory flushed), with coreutils, since only the root
// shell may write in /etc/udev/rules.d.
#include "power/power_line.h"

#include <algorithm>

#include "nvidia/nvidia_gpu.h"
#include "shell/shell.h"
#include "text/path.h"
#include "text/split.h"

namespace {

bool is_control_value(std::string_view value) { return value == "on" || value == "auto"; }

bool is_rule_entry(const RuleEntry& entry) {
  return is_pci_class(entry.pci_class) && is_control_value(entry.control);
}

// printf '%s\n' 'LINE' 'LINE' ...: the text as one command, without a line
// feed in the command line itself.
std::string print_lines(std::string_view text) {
  std::string command = "printf '%s\\n'";
  std::vector<std::string_view> lines = split(text, '\n');
  // The text ends with a line feed: the piece after it is empty.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (const std::string_view line : lines) {
    command += ' ';
    command += quote_word(line);
  }
  return command;
}

}  // namespace

std::optional<std::string> power_write_line(const PowerWrite& write) {
  if (!is_control_value(write.control) || write.addresses.empty() ||
      write.addresses.size() > static_cast<size_t>(kMaxControlWrites) ||
      !std::all_of(write.addresses.begin(), write.addresses.end(),
                   [](const std::string& a) { return is_pci_address(a); }) ||
      (write.rule && !std::all_of(write.rule->begin(), write.rule->end(), is_rule_entry)))
    return std::nullopt;

  std::string script;
  for (size_t i = 0; i < write.addresses.size(); ++i) {
    script += "/usr/bin/tee ";
    script += quote_word(write.pci_devices + "/" + write.addresses[i] + "/power/control");
    script += " <<< ";
    script += write.control;
    script += " >/dev/null || exit ";
    script += std::to_string(kControlFailed + static_cast<int>(i));
    script += "; ";
  }
  if (!write.rule) {
    // The writes alone: the last one's `|| exit` ends the line, with 0
    // once every write succeeded.
    script.resize(script.size() - 2);
    return "/usr/bin/bash -c " + quote_word(script);
  }
  const std::string failed = std::to_string(kRuleFailed);
  const std::string directory = quote_word(directory_of(write.rule_file));
  script +=
      "tmp=$(/usr/bin/mktemp " +
      quote_word(directory_of(write.rule_file) + "/." + name_of(write.rule_file) + ".XXXXXX") +
      ") || exit " + failed + "; ";
  script += "{ " + print_lines(rule_text(*write.rule)) +
            " >\"$tmp\" && /usr/bin/chmod 0644 \"$tmp\" && /usr/bin/sync \"$tmp\" && "
            "/usr/bin/mv -fT \"$tmp\" " +
            quote_word(write.rule_file) + "; } || { /usr/bin/rm -f \"$tmp\"; exit " + failed +
            "; }; ";
  script += "/usr/bin/sync " + directory + " || exit " + failed;
  return "/usr/bin/bash -c " + quote_word(script);
}
