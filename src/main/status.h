// The status report: six aligned lines about the machine.
#pragma once

#include <string_view>

void print_status(std::string_view invocation_name);
