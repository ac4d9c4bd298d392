// bbswitch's file read with cat and awk, and its words.
#include "nvidia/power_state.h"

#include <string>

#include "shell/shell.h"
#include "text/split.h"

// Converts PowerState to and from words, and reads a state from bbswitch text in two ways.
// bbswitch_file_state picks the words out itself, while read_gpu_power has a shell run cat and
// awk; both end in parse_power_state.
std::string_view to_text(PowerState state) {
  switch (state) {
    case PowerState::On: return "on";
    case PowerState::Off: return "off";
    case PowerState::Unknown: break;
  }
  return "unknown";
}

PowerState parse_power_state(std::string_view bbswitch_field) {
  if (bbswitch_field == "ON") return PowerState::On;
  if (bbswitch_field == "OFF") return PowerState::Off;
  return PowerState::Unknown;
}

std::string bbswitch_fields(std::string_view text) {
  std::string fields;
  for (const std::string_view line : split(text, '\n')) {
    size_t field = 0;
    size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
      if (at == line.size()) break;
      const size_t end = line.find_first_of(" \t", at);
      const std::string_view word = line.substr(at, end == std::string_view::npos ? end : end - at);
      if (++field == 2) {
        // No separator is added, so lines with ON and OFF join to "ONOFF", which parses as
        // Unknown; a line with fewer than two words adds nothing.
        fields += word;
        break;
      }
      at += word.size();
    }
  }
  return fields;
}

PowerState bbswitch_file_state(std::string_view text) {
  return parse_power_state(bbswitch_fields(text));
}

PowerState read_gpu_power() {
  return parse_power_state(
      run_shell("bash", "/usr/bin/cat /proc/acpi/bbswitch | awk '{ printf $2 }'").stdout);
}
