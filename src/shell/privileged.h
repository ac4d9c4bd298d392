// Running a command line with root rights: directly as root, else via sudo.
#pragma once

#include <string_view>

#include "shell/shell.h"

// What a line run with root rights gave, and whether sudo refused to run it
// at all (a wrong password three times, a user not in sudoers, no sudo).
struct PrivilegedOutput {
  ShellOutput output;
  bool refused = false;
};

// As root, runs the line unchanged. Otherwise probes "sudo -n true", prints
// the privilege notice when sudo would have to ask, and runs "sudo " + line.
// `output` is the result of the last command run; the probe's is never
// returned. A failed run that followed a failed probe is asked about once
// more with "sudo -n true": rights at hand then mean sudo took the password
// and the line itself failed; none mean sudo refused.
PrivilegedOutput run_privileged(std::string_view line);

// The line that says why a command failed: the last line of its stderr that
// is not blank, else the last of its stdout, else "exit status N"; without
// its line end or a carriage return before it, through visible_text.
std::string failure_line(const ShellOutput& output);
