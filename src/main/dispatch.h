// One invocation: the root rule, the own-unit check, the ten commands.
#pragma once

#include <string>
#include <vector>

// Carries out the command the arguments name and returns the exit status:
// 0 for success, 1 for failure. args[0] is the invocation name.
int run_command(const std::vector<std::string>& args);
