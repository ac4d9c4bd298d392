// The status report: six aligned lines about the machine.
#pragma once

#include <string_view>

// False when a missing setting could not be created (the report still shows).
bool print_status(std::string_view invocation_name);
