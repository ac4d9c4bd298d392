// The user's program is the one child started without bash and without
// capture: it gets the tool's terminal and, for offload, its own environment.
#include "launcher/launcher.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <variant>

#include "console/console.h"
#include "launcher/held_signals.h"
#include "shell/program_path.h"
#include "shell/spawn.h"

// POSIX has the program declare it, even where a header already does.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

constexpr std::string_view kOffloadVariables[] = {
    "__NV_PRIME_RENDER_OFFLOAD=1",
    "__VK_LAYER_NV_optimus=NVIDIA_only",
    "__GLX_VENDOR_LIBRARY_NAME=nvidia",
};

// While the user's program runs, Ctrl-C and Ctrl-\ are meant for it alone:
// the tool must live on to restore the services afterwards, as system(3) does.
struct IgnoreInterrupts {
  struct sigaction saved_int {};
  struct sigaction saved_quit {};
  IgnoreInterrupts() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &saved_int);
    sigaction(SIGQUIT, &ignore, &saved_quit);
  }
  ~IgnoreInterrupts() {
    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGQUIT, &saved_quit, nullptr);
  }
  IgnoreInterrupts(const IgnoreInterrupts&) = delete;
  IgnoreInterrupts& operator=(const IgnoreInterrupts&) = delete;
};

// The pointers posix_spawn takes, into strings that outlive the call.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// How a start failed: the errno value of the search or of posix_spawn.
struct StartFailure {
  int error_number = 0;
};

// Starts argv[0], found on PATH as the shell finds it, and waits for it,
// passing the held signals on: its wait status (nothing after a failed
// wait), or why it could not be started.
std::variant<std::optional<int>, StartFailure> spawn_and_wait(std::vector<std::string> arguments,
                                                              char* const* environment,
                                                              HeldSignals& held) {
  const ProgramPath program = find_program(arguments.front(), path_search_list());
  if (program.error_number) return StartFailure{program.error_number};
  std::vector<char*> argv = pointers_to(arguments);
  posix_spawnattr_t attributes;
  if (const int error = init_child_spawnattr(&attributes)) return StartFailure{error};
  const IgnoreInterrupts ignore_interrupts;
  pid_t pid = -1;
  const int error =
      posix_spawn(&pid, program.path.c_str(), nullptr, &attributes, argv.data(), environment);
  posix_spawnattr_destroy(&attributes);
  if (error) return StartFailure{error};
  return held.wait_passing_on(pid);
}

// The exit code, or 128 + N after signal N (as shells report it); 1 after
// a failed wait.
std::int32_t status_of(std::optional<int> wait_status) {
  if (wait_status && WIFEXITED(*wait_status)) return WEXITSTATUS(*wait_status);
  if (wait_status && WIFSIGNALED(*wait_status)) return 128 + WTERMSIG(*wait_status);
  return 1;
}

// The end of the program: the signal that ended it named, or a wait that
// failed said.
void say_end(std::optional<int> wait_status) {
  if (wait_status && WIFSIGNALED(*wait_status))
    print_error("Program was terminated by signal " + signal_name(WTERMSIG(*wait_status)) + "!");
  else if (!wait_status || !WIFEXITED(*wait_status))
    print_error("Program was terminated by signal!");
  print_info("Finished program");
}

// The program between the two messages; after the error, status 127 when it
// could not start. Once it has run, a lost output only drops the messages:
// its status is what the caller ends with.
LaunchResult run_announced(std::vector<std::string> arguments, char* const* environment,
                           HeldSignals& held) {
  print_info("Starting program");
  std::string program = arguments.front();
  const auto outcome = spawn_and_wait(std::move(arguments), environment, held);
  if (const auto* failure = std::get_if<StartFailure>(&outcome)) {
    print_error("Failed to start the command!");
    print_info(program + ": " + std::strerror(failure->error_number));
    return LaunchResult{127, false, std::nullopt};
  }
  const std::optional<int> wait_status = std::get<std::optional<int>>(outcome);
  LaunchResult result{status_of(wait_status), true, std::nullopt};
  try {
    say_end(wait_status);
  } catch (const OutputLost& lost) {
    result.lost_output = lost.error_number;
    drop_stdout();
  }
  return result;
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::string signal_name(int signal_number) {
  // Real-time signals have no abbreviation; `kill -l` counts the lower half
  // of their range up from SIGRTMIN and the upper half down from SIGRTMAX.
  if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX) {
    const int above_min = signal_number - SIGRTMIN;
    const int below_max = SIGRTMAX - signal_number;
    if (above_min == 0) return "SIGRTMIN";
    if (below_max == 0) return "SIGRTMAX";
    if (above_min <= (SIGRTMAX - SIGRTMIN) / 2) return "SIGRTMIN+" + std::to_string(above_min);
    return "SIGRTMAX-" + std::to_string(below_max);
  }
  if (const char* abbreviation = sigabbrev_np(signal_number))
    return std::string("SIG") + abbreviation;
  return std::to_string(signal_number);
}

LaunchResult launch_with_primusrun(const std::vector<std::string>& words, HeldSignals& held) {
  std::vector<std::string> arguments;
  arguments.reserve(words.size() + 1);
  arguments.emplace_back("primusrun");
  arguments.insert(arguments.end(), words.begin(), words.end());
  return run_announced(std::move(arguments), environ, held);
}

LaunchResult launch_with_offload(const std::vector<std::string>& words) {
  std::vector<std::string> environment_entries;
  for (char** entry = environ; *entry != nullptr; ++entry) environment_entries.emplace_back(*entry);
  std::vector<std::string> entries = offload_environment(environment_entries);
  const std::vector<char*> environment = pointers_to(entries);
  // Nothing to put back afterwards, but the program must not be left
  // running without its parent when kelpo is told to end.
  HeldSignals held;
  return run_announced(words, environment.data(), held);
}

std::vector<std::string> offload_environment(const std::vector<std::string>& environment) {
  std::vector<std::string> entries;
  entries.reserve(environment.size() + std::size(kOffloadVariables));
  for (const std::string& entry : environment) {
    const bool replaced =
        std::any_of(std::begin(kOffloadVariables), std::end(kOffloadVariables),
                    [&](std::string_view variable) { return name_of(variable) == name_of(entry); });
    if (!replaced) entries.push_back(entry);
  }
  entries.insert(entries.end(), std::begin(kOffloadVariables), std::end(kOffloadVariables));
  return entries;
}
