// Command dispatch: value checks, the order of the back-end calls, and the
// exit status: 0 or 1, or the program's own status for `run`.
#include "main/dispatch.h"

#include <optional>
#include <string_view>
#include <unistd.h>

#include "config/config.h"
#include "console/console.h"
#include "inspector/inspector.h"
#include "launcher/bumblebee_run.h"
#include "launcher/launcher.h"
#include "main/bar.h"
#include "main/help.h"
#include "main/status.h"
#include "nvidia/gpu.h"
#include "nvidia/gpu_functions.h"
#include "nvidia/kernel_files.h"
#include "optimus/optimus.h"
#include "power/bbswitch.h"
#include "power/runtime_power.h"
#include "services/services.h"
#include "services/unit_files.h"
#include "shell/privileged.h"
#include "shell/shell.h"
#include "text/visible.h"
#include "watch/watch.h"

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
// What a shell gives for a program it cannot find.
constexpr int kProgramNotFound = 127;

enum class ServiceKind { Optimus, Bumblebee };

std::optional<ServiceKind> parse_service_kind(std::string_view word) {
  if (word == "optimus") return ServiceKind::Optimus;
  if (word == "bumblebee") return ServiceKind::Bumblebee;
  return std::nullopt;
}

std::string_view unit_of(ServiceKind kind) {
  return kind == ServiceKind::Optimus ? "optimus-manager" : "bumblebeed";
}

std::string_view other_unit_of(ServiceKind kind) {
  return unit_of(kind == ServiceKind::Optimus ? ServiceKind::Bumblebee : ServiceKind::Optimus);
}

// The package that brings the service's unit.
std::string_view package_of(ServiceKind kind) {
  return kind == ServiceKind::Optimus ? "optimus-manager" : "bumblebee";
}

// Whether the service's unit file is installed, judged without a process as
// for the own-unit warning; if not, says so. A command for a service that is
// not there changes nothing: no password asked, no other service stopped.
bool service_installed(ServiceKind kind) {
  if (unit_file_installed(unit_of(kind))) return true;
  print_error(std::string(unit_of(kind)) + " is not installed: it comes with the package " +
              std::string(package_of(kind)));
  return false;
}

// What every command handler sees of the invocation.
struct Invocation {
  const std::vector<std::string>& args;
  std::string_view name() const { return args[0]; }
  std::string_view command() const { return args[1]; }
  bool has_value() const { return args.size() >= 3; }
  std::string_view value() const { return args[2]; }
};

int missing_value(const Invocation& call) {
  print_error("Please provide a value!");
  print_usage(call.name(), call.command());
  return kFailure;
}

int invalid_value(const Invocation& call) {
  print_error("Invalid value `" + std::string(call.value()) + "`");
  print_usage(call.name(), call.command());
  return kFailure;
}

// `nvidia` where the driver's runtime power management stands in for bbswitch.
int runtime_nvidia(const NvidiaGpu& gpu, std::string_view value) {
  PowerState wanted = value == "on" ? PowerState::On : PowerState::Off;
  if (value == "auto") {
    const std::vector<GpuFunction> functions = read_gpu_functions(gpu);
    const PowerState now = chip_power_state(functions);
    if (now == PowerState::Unknown) {
      print_error("Cannot read the power state of the NVIDIA GPU at " + gpu.address +
                  ": runtime_status is " + functions.front().runtime_status.value_or("unreadable"));
      return kFailure;
    }
    wanted = now == PowerState::On ? PowerState::Off : PowerState::On;
  }
  return set_runtime_power(gpu, wanted) ? kSuccess : kFailure;
}

int command_nvidia(const Invocation& call) {
  if (check_already_nvidia()) return kFailure;
  if (!call.has_value()) return missing_value(call);
  const std::string_view value = call.value();
  if (value != "on" && value != "off" && value != "auto") return invalid_value(call);
  const GpuPower power = find_gpu_power();
  if (power.runtime()) return runtime_nvidia(*power.gpu, value);
  const PowerState now = read_gpu_power();
  PowerState wanted = value == "on" ? PowerState::On : PowerState::Off;
  if (value == "auto") {
    if (now == PowerState::Unknown) {
      print_bbswitch_unreadable();
      return kFailure;
    }
    wanted = now == PowerState::On ? PowerState::Off : PowerState::On;
  } else if (now == wanted) {
    // bbswitch refuses OFF while the driver is loaded, so OFF means the
    // modules are out too: nothing to do, and no password to ask for.
    print_gpu_power_change(wanted);
    return kSuccess;
  }
  if (!set_gpu_power(wanted)) return kFailure;
  // The writes succeed even when bbswitch refuses; only a read tells.
  return confirm_gpu_power(wanted) ? kSuccess : kFailure;
}

// Without Bumblebee the driver renders the program itself, if it is bound
// to the GPU: optimus-manager's integrated mode unloads it.
int run_with_offload(const NvidiaGpu& gpu, const std::vector<std::string>& words) {
  if (!nvidia_driver_bound(gpu)) {
    print_error("The NVIDIA driver is not loaded for the GPU at " + gpu.address);
    if (query_optimus_mode().mode == "intel")
      print_info("optimus-manager's integrated mode unloads it: kelpo switch hybrid");
    return kFailure;
  }
  const LaunchResult launched = launch_with_offload(words);
  if (launched.lost_output) stop_for_lost_output(*launched.lost_output);
  return launched.status;
}

int command_run(const Invocation& call) {
  if (check_already_nvidia()) return kFailure;
  if (!call.has_value()) {
    print_error("Please provide a command to run!");
    print_usage(call.name(), call.command());
    return kFailure;
  }
  const std::vector<std::string> words(call.args.begin() + 2, call.args.end());
  if (find_on_path("primusrun")) return run_with_bumblebee(words);
  if (const std::optional<NvidiaGpu> gpu = find_nvidia_gpu()) return run_with_offload(*gpu, words);
  print_error("Cannot find primusrun: is primus installed?");
  return kProgramNotFound;
}

// The client of around 2020 restarts the session at once, and the new one
// may come up black: a hint, and a moment to read it. Today's client only
// queues the switch for the next login, so neither is given for it.
void pause_before_switch(const ModeReading& now) {
  if (now.client != OptimusClient::Legacy) return;
  print_info("If your screen keeps black, switch across ttys");
  run_shell("bash", "sleep 1");
}

// The display manager is checked first for every value, so that it guards
// every switch; the client is asked next, before the pause and any unit
// step: a switch that would change nothing is not made (the client's switch
// may end the session, auto_logout, for nothing), `auto` turns from its
// answer, and the answer tells which client switches.
int command_switch(const Invocation& call) {
  if (!call.has_value()) return missing_value(call);
  if (check_display_manager()) return kFailure;
  const std::string_view value = call.value();
  if (value != "nvidia" && value != "intel" && value != "hybrid" && value != "auto")
    return invalid_value(call);
  if (!service_installed(ServiceKind::Optimus)) return kFailure;
  const ModeReading now = query_optimus_mode();
  GpuMode mode = GpuMode::Nvidia;
  if (value != "auto") {
    if (value == "intel") mode = GpuMode::Intel;
    if (value == "hybrid") mode = GpuMode::Hybrid;
    if (nothing_to_switch(now, mode)) return kSuccess;
  } else {
    if (!now.mode) {
      print_error("Cannot read optimus-manager's mode: " + now.failure);
      return kFailure;
    }
    // A switch already waiting for the next login is what a second one turns from.
    const std::string& from = now.pending.value_or(*now.mode);
    mode = from == "nvidia" ? GpuMode::Intel : GpuMode::Nvidia;
  }
  pause_before_switch(now);
  return switch_optimus_mode(mode) ? kSuccess : kFailure;
}

int command_startup(const Invocation& call) {
  if (!call.has_value()) return missing_value(call);
  if (call.value() != "nvidia" && call.value() != "intel") return invalid_value(call);
  if (!service_installed(ServiceKind::Optimus)) return kFailure;
  return set_startup_mode(call.value() == "nvidia" ? GpuMode::Nvidia : GpuMode::Intel) ? kSuccess
                                                                                       : kFailure;
}

int command_use(const Invocation& call) {
  if (!call.has_value()) return missing_value(call);
  const std::optional<ServiceKind> kind = parse_service_kind(call.value());
  if (!kind) return invalid_value(call);
  if (!service_installed(*kind)) return kFailure;
  // Both services at once would both drive the GPU.
  if (!succeeded(stop_unit(other_unit_of(*kind)))) return kFailure;
  return succeeded(start_unit(unit_of(*kind))) ? kSuccess : kFailure;
}

int command_stop(const Invocation& call) {
  if (!call.has_value()) return missing_value(call);
  const std::optional<ServiceKind> kind = parse_service_kind(call.value());
  if (!kind) return invalid_value(call);
  return succeeded(stop_unit(unit_of(*kind))) ? kSuccess : kFailure;
}

int command_default(const Invocation& call) {
  if (!call.has_value()) return missing_value(call);
  const std::optional<ServiceKind> kind = parse_service_kind(call.value());
  // Checked before sudo: a typo asks for no password, and a password typed
  // wrong does not hide it.
  if (!kind) return invalid_value(call);
  const bool root = getuid() == 0;
  // A setting the user can read that says this already leaves root nothing
  // to write.
  if (root || stored_default_service() == call.value()) {
    print_info("Setting " + std::string(call.value()) + " as default service");
    if (root) write_default_service(call.value());
    // Stored all the same: it is the choice for when the package is installed.
    if (!unit_file_installed(unit_of(*kind)))
      print_warning(std::string(unit_of(*kind)) + " is not installed: " +
                    std::string(call.value()) + " becomes the default service once it is");
    return kSuccess;
  }
  // The root instance writes the file; this one only passes on what it
  // printed, colours and all.
  const PrivilegedOutput rerun =
      run_privileged(quote_word(call.name()) + " default " + quote_word(call.value()));
  if (rerun.refused) {
    print_error("Cannot set the default service: " + failure_line(rerun.output));
    return kFailure;
  }
  write_stdout(rerun.output.stdout);
  // Why the root instance could not write the file is on its stderr.
  write_stderr(rerun.output.stderr);
  return rerun.output.exit_status == 0 ? kSuccess : kFailure;
}

// Whether the unit is enabled; nothing, after the error, when systemctl
// gives no answer: inspector does not act on a guess.
std::optional<bool> unit_enabled(std::string_view unit) {
  const UnitStatus status = query_unit(unit);
  if (status.answer != UnitStatus::Answer::None) return status.enabled;
  print_error("Cannot tell whether " + std::string(unit) + " is enabled: " + status.failure);
  return std::nullopt;
}

int command_inspector(const Invocation& call) {
  // kelpo's unit runs this at every boot, also on a laptop that renders
  // through the driver alone: nothing to enable is no failure there.
  if (!any_gpu_service_installed()) {
    print_info("Neither optimus-manager nor bumblebeed is installed: no service to enable");
    return kSuccess;
  }
  const DefaultService stored = read_default_service(call.name(), true);
  if (stored.refused) return kFailure;
  const std::optional<ServiceKind> kind = parse_service_kind(stored.value);
  if (!kind) {
    // Enabling a guess could leave the machine with no GPU service at boot.
    print_error("Invalid default service `" + visible_text(stored.value) +
                "` in /etc/default/kelpo");
    return kFailure;
  }
  const std::string_view other = other_unit_of(*kind);
  const std::string_view own = unit_of(*kind);
  // Disabling the other first would leave no GPU service at all at boot.
  if (!unit_file_installed(own)) {
    print_error("Cannot enable " + std::string(own) + ": it is not installed");
    return kFailure;
  }
  const std::optional<bool> other_enabled = unit_enabled(other);
  if (!other_enabled) return kFailure;
  // Both enabled would start both services at boot, both driving the GPU.
  if (*other_enabled && !succeeded(disable_unit(other))) return kFailure;
  const std::optional<bool> own_enabled = unit_enabled(own);
  if (!own_enabled) return kFailure;
  if (!*own_enabled && !succeeded(enable_unit(own))) return kFailure;
  return stored.creation_failed ? kFailure : kSuccess;
}

// It only reads, as the user or as root: it never asks for sudo.
int command_watch(const Invocation& call) {
  std::optional<long long> seconds;
  if (call.has_value()) {
    seconds = parse_watch_seconds(call.value());
    if (!seconds) return invalid_value(call);
  }
  return watch_gpu(seconds) ? kSuccess : kFailure;
}

int dispatch(const Invocation& call) {
  const std::string_view command = call.command();
  if (command == "status") return print_status(call.name()) ? kSuccess : kFailure;
  if (command == "help") {
    print_help(call.name());
    return kSuccess;
  }
  if (command == "nvidia") return command_nvidia(call);
  if (command == "run") return command_run(call);
  if (command == "switch") return command_switch(call);
  if (command == "startup") return command_startup(call);
  if (command == "default") return command_default(call);
  if (command == "use") return command_use(call);
  if (command == "stop") return command_stop(call);
  if (command == "inspector") return command_inspector(call);
  if (command == "watch") return command_watch(call);
  print_error("Invalid command `" + std::string(command) + "`");
  print_help(call.name());
  // A typo in a script must not pass unseen.
  return kFailure;
}

}  // namespace

int run_command(const std::vector<std::string>& args) {
  // A status bar runs this every second and reads its one line: no warning,
  // no sudo, no process, and harmless as root too.
  if (args.size() >= 2 && args[1] == "bar") {
    print_bar();
    return kSuccess;
  }
  if (getuid() == 0) {
    if (args.size() < 2) {
      print_error("Don't run this script as root!");
      return kFailure;
    }
    if (args[1] != "inspector" && args[1] != "default" && args[1] != "watch") {
      print_error("Only `inspector`, `default`, `bar` and `watch` commands can be run as root!");
      return kFailure;
    }
  }
  check_own_unit();
  if (args.size() == 1) return print_status(args[0]) ? kSuccess : kFailure;
  return dispatch(Invocation{args});
}
