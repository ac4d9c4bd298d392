// Running a command line with root rights: directly as root, else via sudo.
#pragma once

#include <string_view>

#include "shell/shell.h"

// As root, runs the line unchanged. Otherwise probes "sudo -n true", prints
// the privilege notice when sudo would have to ask, and runs "sudo " + line.
// Returns the result of the last command run; the probe's is never returned.
ShellOutput run_privileged(std::string_view line);
