// primusrun is the one child started without bash and without capture.
#include "launcher/launcher.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include "console/console.h"
#include "nvidia/power.h"
#include "shell/spawn.h"

// POSIX has the program declare it, even where a header already does.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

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

// Starts primusrun and waits for it: the exit code, 128 + N after signal N
// (as shells report it), 1 after a failed wait, or nothing when it could not
// be started.
bool run_primusrun(const std::vector<std::string>& words, std::int32_t& result) {
  std::vector<std::string> arguments;
  arguments.reserve(words.size() + 1);
  arguments.emplace_back("primusrun");
  arguments.insert(arguments.end(), words.begin(), words.end());
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  if (init_child_spawnattr(&attributes) != 0) return false;
  IgnoreInterrupts ignore_interrupts;
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, "primusrun", nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error) return false;

  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited >= 0 && WIFEXITED(status)) {
    result = WEXITSTATUS(status);
    return true;
  }
  print_error("Program was terminated by signal!");
  result = waited >= 0 && WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
  return true;
}

}  // namespace

std::int32_t launch_with_primusrun(const std::vector<std::string>& words) {
  print_info("Starting program");
  std::int32_t result = 1;
  if (!run_primusrun(words, result)) {
    print_error("Failed to start the command!");
    return 127;
  }
  print_info("Finished program");
  if (read_gpu_power() == PowerState::On) set_gpu_power(PowerState::Off);
  return result;
}
