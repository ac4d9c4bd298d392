// bbswitch written with tee as root, the NVIDIA modules unloaded first.
#include "power/bbswitch.h"

#include <initializer_list>
#include <string>

#include "console/console.h"
#include "shell/privileged.h"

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
