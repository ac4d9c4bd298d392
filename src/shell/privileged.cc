// run_privileged: the uid is asked anew on every call, nothing is remembered.
#include "shell/privileged.h"

#include <string>
#include <unistd.h>

#include "console/console.h"
#include "text/split.h"
#include "text/visible.h"

namespace {

bool sudo_rights_at_hand() { return run_shell("bash", "sudo -n true").exit_status == 0; }

}  // namespace

PrivilegedOutput run_privileged(std::string_view line) {
  if (getuid() == 0) return PrivilegedOutput{run_shell("bash", line), false};
  const bool had_rights = sudo_rights_at_hand();
  if (!had_rights) print_privilege_notice();
  std::string sudo_line = "sudo ";
  sudo_line += line;
  PrivilegedOutput result{run_shell("bash", sudo_line), false};
  // With rights at hand sudo runs the line; without, a failure may be sudo's
  // own, and only sudo can tell whether it took the password.
  if (result.output.exit_status != 0 && !had_rights) result.refused = !sudo_rights_at_hand();
  return result;
}

std::string failure_line(const ShellOutput& output) {
  // The line is sudo's, systemctl's or a program's: shown, not obeyed.
  if (const auto line = last_line_with_text(output.stderr)) return visible_text(*line);
  if (const auto line = last_line_with_text(output.stdout)) return visible_text(*line);
  return "exit status " + std::to_string(output.exit_status);
}
