// One invocation: the root rule, the own-unit check, the ten commands.
#pragma once

#include <string>
#include <vector>

// Carries out the command the arguments name and returns the exit status:
// 0 for success, 1 for failure, and for `run` the program's own status.
// args[0] is the invocation name.
int run_command(const std::vector<std::string>& args);
