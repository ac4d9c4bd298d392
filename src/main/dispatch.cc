// Command dispatch: value checks, the order of the back-end calls, and the
// exit status, which the back ends' own results never change.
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
  if (value == "on") {
    set_gpu_power(PowerState::On);
  } else if (value == "off") {
    set_gpu_power(PowerState::Off);
  } else if (value == "auto") {
    const PowerState now = read_gpu_power();
    if (now == PowerState::On) set_gpu_power(PowerState::Off);
    if (now == PowerState::Off) set_gpu_power(PowerState::On);
  } else {
    return invalid_value(call);
  }
  return kSuccess;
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
  launch_with_primusrun(std::vector<std::string>(call.args.begin() + 2, call.args.end()));
  stop_unit("bumblebeed");
  start_unit("optimus-manager");
  return kSuccess;
}

int command_switch(const Invocation& call) {
  if (!call.has_value()) return missing_value(call);
  if (check_display_manager()) return kFailure;
  const std::string_view value = call.value();
  if (value != "nvidia" && value != "intel" && value != "auto") return invalid_value(call);
  print_info("If your screen keeps black, switch across ttys");
  run_shell("bash", "sleep 1");
  if (value == "nvidia") {
    switch_optimus_mode(GpuMode::Nvidia);
  } else if (value == "intel") {
    switch_optimus_mode(GpuMode::Intel);
  } else {
    switch_optimus_mode(query_optimus_mode() == GpuMode::Nvidia ? GpuMode::Intel : GpuMode::Nvidia);
  }
  return kSuccess;
}

int command_startup(const Invocation& call) {
  if (!call.has_value()) return missing_value(call);
  if (call.value() == "nvidia") {
    set_startup_mode(GpuMode::Nvidia);
  } else if (call.value() == "intel") {
    set_startup_mode(GpuMode::Intel);
  } else {
    return invalid_value(call);
  }
  return kSuccess;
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
