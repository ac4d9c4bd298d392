// Command dispatch: value checks, the order of the back-end calls, and the
// exit status: 0 or 1, or the program's own status for `run`.
#include "main/dispatch.h"

#include <cerrno>
#include <optional>
#include <string_view>
#include <unistd.h>

#include "config/config.h"
#include "console/console.h"
#include "inspector/inspector.h"
#include "launcher/launcher.h"
#include "main/help.h"
#include "main/status.h"
#include "nvidia/power.h"
#include "optimus/optimus.h"
#include "services/services.h"
#include "shell/privileged.h"
#include "shell/shell.h"

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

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

int command_nvidia(const Invocation& call) {
  if (check_already_nvidia()) return kFailure;
  if (!call.has_value()) return missing_value(call);
  const std::string_view value = call.value();
  PowerState wanted = PowerState::Unknown;
  if (value == "on") {
    wanted = PowerState::On;
  } else if (value == "off") {
    wanted = PowerState::Off;
  } else if (value == "auto") {
    const PowerState now = read_gpu_power();
    if (now == PowerState::Unknown) {
      print_bbswitch_unreadable();
      return kFailure;
    }
    wanted = now == PowerState::On ? PowerState::Off : PowerState::On;
  } else {
    return invalid_value(call);
  }
  set_gpu_power(wanted);
  // The writes succeed even when bbswitch refuses; only a read tells.
  return confirm_gpu_power(wanted) ? kSuccess : kFailure;
}

int command_run(const Invocation& call) {
  if (check_already_nvidia()) return kFailure;
  if (!call.has_value()) {
    print_error("Please provide a command to run!");
    print_usage(call.name(), call.command());
    return kFailure;
  }
  stop_unit("optimus-manager");
  start_unit("bumblebeed");
  const int program_status =
      launch_with_primusrun(std::vector<std::string>(call.args.begin() + 2, call.args.end()));
  stop_unit("bumblebeed");
  start_unit("optimus-manager");
  // Ends as the program did, so that scripts can use `run` as primusrun.
  return program_status;
}

int command_switch(const Invocation& call) {
  if (!call.has_value()) return missing_value(call);
  if (check_display_manager()) return kFailure;
  const std::string_view value = call.value();
  if (value != "nvidia" && value != "intel" && value != "auto") return invalid_value(call);
  print_info("If your screen keeps black, switch across ttys");
  run_shell("bash", "sleep 1");
  GpuMode mode = GpuMode::Nvidia;
  if (value == "intel") {
    mode = GpuMode::Intel;
  } else if (value == "auto") {
    mode = query_optimus_mode() == GpuMode::Nvidia ? GpuMode::Intel : GpuMode::Nvidia;
  }
  return switch_optimus_mode(mode) ? kSuccess : kFailure;
}

int command_startup(const Invocation& call) {
  if (!call.has_value()) return missing_value(call);
  if (call.value() == "nvidia") return set_startup_mode(GpuMode::Nvidia) ? kSuccess : kFailure;
  if (call.value() == "intel") return set_startup_mode(GpuMode::Intel) ? kSuccess : kFailure;
  return invalid_value(call);
}

int command_use(const Invocation& call) {
  if (!call.has_value()) return missing_value(call);
  const std::optional<ServiceKind> kind = parse_service_kind(call.value());
  if (!kind) return invalid_value(call);
  stop_unit(other_unit_of(*kind));
  start_unit(unit_of(*kind));
  return kSuccess;
}

int command_stop(const Invocation& call) {
  if (!call.has_value()) return missing_value(call);
  const std::optional<ServiceKind> kind = parse_service_kind(call.value());
  if (!kind) return invalid_value(call);
  stop_unit(unit_of(*kind));
  return kSuccess;
}

int command_default(const Invocation& call) {
  if (!call.has_value()) return missing_value(call);
  if (getuid() == 0) {
    if (!parse_service_kind(call.value())) return invalid_value(call);
    print_info("Setting " + std::string(call.value()) + " as default service");
    write_default_service(call.value());
    return kSuccess;
  }
  // The root instance checks the value and writes the file; this one only
  // passes on what it printed, colours and all.
  const ShellOutput rerun =
      run_privileged(quote_word(call.name()) + " default " + quote_word(call.value()));
  // The kernel takes at most 128 KiB in one argument: bash, given the line
  // with a longer value, never starts.
  if (rerun.exit_status == 126 && rerun.stderr == describe_os_error(E2BIG)) {
    print_error("Value is too long");
    print_usage(call.name(), call.command());
    return kFailure;
  }
  write_stdout(rerun.stdout);
  return rerun.exit_status == 0 ? kSuccess : kFailure;
}

int command_inspector(const Invocation& call) {
  const std::string stored = read_default_service(call.name());
  const std::optional<ServiceKind> kind = parse_service_kind(stored);
  if (!kind) {
    // Enabling a guess could leave the machine with no GPU service at boot.
    print_error("Invalid default service `" + stored + "` in /etc/default/kelpo");
    return kFailure;
  }
  if (is_unit_enabled(other_unit_of(*kind))) disable_unit(other_unit_of(*kind));
  if (!is_unit_enabled(unit_of(*kind))) enable_unit(unit_of(*kind));
  return kSuccess;
}

int dispatch(const Invocation& call) {
  const std::string_view command = call.command();
  if (command == "status") {
    print_status(call.name());
    return kSuccess;
  }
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
  print_error("Invalid command `" + std::string(command) + "`");
  print_help(call.name());
  return kSuccess;
}

}  // namespace

int run_command(const std::vector<std::string>& args) {
  if (getuid() == 0) {
    if (args.size() < 2) {
      print_error("Don't run this script as root!");
      return kFailure;
    }
    if (args[1] != "inspector" && args[1] != "default") {
      print_error("Only `inspector` and `default` commands can be run as root!");
      return kFailure;
    }
  }
  check_own_unit();
  if (args.size() == 1) {
    print_status(args[0]);
    return kSuccess;
  }
  return dispatch(Invocation{args});
}
