// run_privileged: the uid is asked anew on every call, nothing is remembered.
#include "shell/privileged.h"

#include <string>
#include <unistd.h>

#include "console/console.h"

ShellOutput run_privileged(std::string_view line) {
  if (getuid() == 0) return run_shell("bash", line);
  if (run_shell("bash", "sudo -n true").exit_status != 0) print_privilege_notice();
  std::string sudo_line = "sudo ";
  sudo_line += line;
  return run_shell("bash", sudo_line);
}
