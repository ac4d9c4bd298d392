// `nvidia on|off` by runtime power management: sysfs and the driver's power
// file read directly, power/control and the stored rule written by one root
// line, then read back.
#include "power/runtime_power.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "console/console.h"
#include "nvidia/gpu_functions.h"
#include "nvidia/gpu_holders.h"
#include "nvidia/kernel_files.h"
#include "power/power_line.h"
#include "text/digits.h"
#include "text/white_space.h"

namespace {

std::string control_path(const std::string& directory) { return directory + "/power/control"; }

std::optional<std::string> read_runtime_status(const NvidiaGpu& gpu) {
  return read_kernel_value(gpu.directory + "/power/runtime_status");
}

void sleep_milliseconds(long milliseconds) {
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Asks every 100 ms until the answer is true or the time is up.
template <typename Check>
bool wait_until(Check check, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sleep_milliseconds(100);
  }
}

// The rule's lines: the GPU's own class gets `own`, every other function's
// class "auto", each class once. Functions whose class cannot be read are
// left out; nothing, after the error, when one reads as no class at all.
std::optional<std::vector<RuleEntry>> rule_entries(const std::vector<GpuFunction>& functions,
                                                   std::string_view own,
                                                   const std::string& rule_file) {
  std::vector<RuleEntry> entries;
  for (size_t i = 0; i < functions.size(); ++i) {
    const GpuFunction& function = functions[i];
    if (function.pci_class.empty()) continue;
    if (!is_pci_class(function.pci_class)) {
      print_error("Cannot write " + rule_file + ": the class of the PCI function at " +
                  function.address + " is not of the form 0x and six hex digits");
      return std::nullopt;
    }
    if (std::any_of(entries.begin(), entries.end(),
                    [&function](const RuleEntry& e) { return e.pci_class == function.pci_class; }))
      continue;
    entries.push_back(RuleEntry{function.pci_class, i == 0 ? std::string(own) : "auto"});
  }
  return entries;
}

// Whether the running setting is done: each power/control to write already
// holds the value and the chip is in the wanted state.
bool controls_set(const std::vector<GpuFunction>& functions, const std::vector<size_t>& targets,
                  std::string_view value, PowerState wanted) {
  return std::all_of(targets.begin(), targets.end(),
                     [&](size_t i) { return functions[i].control == value; }) &&
         chip_power_state(functions) == wanted;
}

bool report_still_on(const NvidiaGpu& gpu, const PowerPlaces& places) {
  const std::vector<GpuFunction> functions = read_gpu_functions(gpu);
  // As root, so that the processes of other users (a display server, a
  // sound server) show.
  const PrivilegedOutput search =
      places.run_as_root(holder_search_line(gpu_nodes(gpu, functions), places.proc));
  if (search.refused) {
    print_error("NVIDIA GPU is still on");
    print_error("Cannot look for the programs that use it: " + failure_line(search.output));
    return false;
  }
  // find ends with status 1 when a process vanished during the search; what
  // it printed still counts.
  GpuUsers users = find_users(
      functions, name_holders(parse_holder_lines(search.output.stdout, places.proc), places.proc));
  add_functions_up_alone(functions, users);
  if (!users.empty()) {
    print_error("NVIDIA GPU is still on: used by " + describe_users(users));
    // A function up with no holder is often one the kernel is told never
    // to put to sleep.
    for (size_t i = 1; i < functions.size(); ++i) {
      if (std::find(users.functions.begin(), users.functions.end(),
                    function_phrase(functions[i])) == users.functions.end())
        continue;
      const std::optional<std::string> delay =
          read_kernel_value(functions[i].directory + "/power/autosuspend_delay_ms");
      if (!delay) continue;
      if (const auto hint = negative_delay_hint(functions[i].directory, *delay)) print_info(*hint);
    }
    return false;
  }
  print_error("NVIDIA GPU is still on");
  const DriverPower driver = read_driver_power(gpu, places.nvidia_gpus);
  if (driver.d3_status) {
    if (const std::optional<std::string> hint = d3_status_hint(*driver.d3_status)) {
      print_info(*hint);
      return false;
    }
  }
  const std::optional<std::string> delay =
      read_kernel_value(gpu.directory + "/power/autosuspend_delay_ms");
  if (delay) {
    if (const std::optional<std::string> hint = negative_delay_hint(gpu.directory, *delay))
      print_info(*hint);
  }
  return false;
}

}  // namespace

std::chrono::milliseconds suspend_wait(std::optional<std::string_view> autosuspend_delay) {
  constexpr long kMostDelay = 600000;
  long delay = 0;
  if (autosuspend_delay) {
    const std::string_view text = trim_white_space(*autosuspend_delay);
    // Digits only: a negative delay keeps the device awake, so none is waited for.
    if (is_decimal_digits(text)) {
      delay = text.size() > 6 ? kMostDelay : std::min(std::stol(std::string(text)), kMostDelay);
    }
  }
  return std::chrono::milliseconds(delay + 3000);
}

std::chrono::milliseconds chip_suspend_wait(const std::vector<GpuFunction>& functions) {
  std::chrono::milliseconds longest(0);
  for (const GpuFunction& function : functions) {
    const std::optional<std::string> delay =
        read_kernel_value(function.directory + "/power/autosuspend_delay_ms");
    longest = std::max(longest, suspend_wait(delay));
  }
  return longest;
}

std::optional<std::string> d3_status_hint(std::string_view d3_status) {
  if (d3_status == "Disabled by default")
    return "The driver powers this GPU off only when asked to: add the line "
           "`options nvidia NVreg_DynamicPowerManagement=0x02` to a file in /etc/modprobe.d, "
           "then reboot";
  if (d3_status == "Disabled" || d3_status == "Not supported")
    return "This GPU, its firmware or its driver does not power it off while the system runs "
           "(Runtime D3 status: " +
           std::string(d3_status) + ")";
  return std::nullopt;
}

std::optional<std::string> negative_delay_hint(std::string_view directory,
                                               std::string_view autosuspend_delay) {
  const std::string_view delay = trim_white_space(autosuspend_delay);
  if (!delay.starts_with('-')) return std::nullopt;
  return "The kernel never puts this GPU to sleep while " + std::string(directory) +
         "/power/autosuspend_delay_ms is " + std::string(delay);
}

bool set_runtime_power(const NvidiaGpu& gpu, PowerState wanted, const PowerPlaces& places) {
  const bool on = wanted == PowerState::On;
  print_info(on ? "Turning on the NVIDIA GPU" : "Turning off the NVIDIA GPU");
  const std::string_view value = on ? "on" : "auto";
  const std::vector<GpuFunction> functions = read_gpu_functions(gpu);
  // No module is unloaded: the driver itself powers the GPU down when idle,
  // once every function of the chip may sleep. `on` needs the GPU's own
  // function alone; the others follow it.
  std::vector<size_t> targets = {0};
  for (size_t i = 1; i < functions.size() && !on; ++i) {
    if (functions[i].control) targets.push_back(i);
  }
  const std::optional<std::vector<RuleEntry>> rule =
      rule_entries(functions, value, places.rule_file);
  if (!rule) return false;
  // No password is asked for nothing: with every part already as wanted no
  // line runs, and a rule stored already is not written again.
  const bool rule_stored = read_kernel_file(places.rule_file) == rule_text(*rule);
  if (rule_stored && controls_set(functions, targets, value, wanted)) return true;

  PowerWrite write{pci_devices_dir(gpu), {}, std::string(value), places.rule_file, std::nullopt};
  if (!rule_stored) write.rule = *rule;
  for (const size_t i : targets) write.addresses.push_back(functions[i].address);
  const std::string first_path = control_path(gpu.directory);
  const std::optional<std::string> line = power_write_line(write);
  if (!line) {
    print_error("Cannot write " + first_path + ": a PCI address is not of its form");
    return false;
  }
  // The rule's file is in /etc: the reason sudo may ask, said before it does.
  if (!rule_stored) print_info("Storing the choice for later boots in " + places.rule_file);
  const PrivilegedOutput written = places.run_as_root(*line);
  const int status = written.output.exit_status;
  bool stored = true;
  if (!written.refused && status == kRuleFailed) {
    print_error("Cannot write " + places.rule_file + ": " + failure_line(written.output));
    stored = false;
  } else if (written.refused || status != 0) {
    // A refused sudo ran nothing; a failed write wrote nothing after it.
    // Either way a read-back could only time out.
    const bool known = !written.refused && status >= kControlFailed &&
                       status < kControlFailed + static_cast<int>(targets.size());
    const std::string path =
        known ? control_path(
                    functions[targets[static_cast<size_t>(status - kControlFailed)]].directory)
              : first_path;
    print_error("Cannot write " + path + ": " + failure_line(written.output));
    return false;
  }

  if (on) {
    // The kernel resumes the device within the write; a second is plenty.
    if (wait_until([&gpu] { return read_runtime_status(gpu) == "active"; },
                   std::chrono::milliseconds(1000)))
      return stored;
    print_error("NVIDIA GPU is still off");
    return false;
  }
  if (wait_until([&gpu] { return chip_power_state(read_gpu_functions(gpu)) == PowerState::Off; },
                 chip_suspend_wait(functions)))
    return stored;
  return report_still_on(gpu, places);
}
