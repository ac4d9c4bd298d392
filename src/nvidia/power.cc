// bbswitch: read with cat and awk, written with tee as root.
#include "nvidia/power.h"

#include <initializer_list>
#include <string>

#include "console/console.h"
#include "shell/privileged.h"
#include "shell/shell.h"
#include "text/split.h"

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

namespace {

// Runs one step; when sudo refuses it, says so and gives false, so that no
// later step asks for the password again.
bool power_step(std::string_view line, std::string_view what) {
  const PrivilegedOutput result = run_privileged(line);
  if (!result.refused) return true;
  std::string message = "Cannot ";
  message += what;
  message += ": ";
  message += failure_line(result.output);
  print_error(message);
  return false;
}

}  // namespace

void print_gpu_power_change(PowerState state) {
  std::string message = "Turning ";
  message += to_text(state);
  message += " the NVIDIA GPU";
  print_info(message);
}

bool set_gpu_power(PowerState state) {
  print_gpu_power_change(state);
  if (state == PowerState::On)
    return power_step("/usr/bin/tee /proc/acpi/bbswitch <<< ON", "write /proc/acpi/bbswitch");
  // bbswitch refuses to cut the power while the driver holds the card, so
  // the modules go first, each after the ones that hold it: nvidia_drm holds
  // nvidia_modeset, which with nvidia_uvm holds nvidia. A module that is not
  // loaded, or one still in use, is no reason to stop: the read back after
  // the write tells whether the card went off.
  for (const std::string_view module : {"nvidia_drm", "nvidia_uvm", "nvidia_modeset", "nvidia"}) {
    if (!power_step("/usr/bin/rmmod " + std::string(module), "unload " + std::string(module)))
      return false;
  }
  return power_step("/usr/bin/tee /proc/acpi/bbswitch <<< OFF", "write /proc/acpi/bbswitch");
}

bool confirm_gpu_power(PowerState wanted) {
  const PowerState now = read_gpu_power();
  if (now == wanted) return true;
  if (now == PowerState::Unknown) {
    print_bbswitch_unreadable();
  } else if (now == PowerState::On) {
    // bbswitch takes the write and refuses in the kernel log only.
    print_error("NVIDIA GPU is still on: a program or a kernel module still uses it");
  } else {
    print_error("NVIDIA GPU is still off");
  }
  return false;
}

void print_bbswitch_unreadable() {
  print_error("Cannot read /proc/acpi/bbswitch: is bbswitch loaded?");
}
