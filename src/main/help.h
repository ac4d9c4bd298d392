// The full help and the usage line of one command.
#pragma once

#include <string_view>

// The help, with the name the tool was started by in its usage line.
void print_help(std::string_view invocation_name);

// "Usage: NAME COMMAND PATTERN" for one of the commands that take a value.
void print_usage(std::string_view invocation_name, std::string_view command);
