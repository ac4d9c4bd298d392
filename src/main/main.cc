// The entry: set up the process, then run one command and exit with its status.
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "console/console.h"
#include "main/dispatch.h"

namespace {

// A closed standard stream would be taken by the next pipe the tool opens,
// and output meant for the user would go to a child. Hold the place with a
// descriptor that fails every write, as the closed stream would have.
void hold_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int held = open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_closed_standard_streams();
  // A write into a closed pipe must come back as EPIPE, so that the tool can
  // stop with its own status; children get SIGPIPE back at its default.
  (void)signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal number
  if (argc < 1 || argv[0] == nullptr) {
    const char diagnostic[] = "kelpo: started without an invocation name\n";
    write_fully(STDERR_FILENO, diagnostic);
    return 1;
  }
  const std::vector<std::string> args(argv, argv + argc);
  try {
    return run_command(args);
  } catch (const OutputLost& lost) {
    stop_for_lost_output(lost.error_number);
  }
}
