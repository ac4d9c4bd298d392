// The status report: six aligned lines about the machine.
#pragma once

#include <string>
#include <string_view>

#include "optimus/optimus.h"

// False when a missing setting could not be created (the report still shows).
bool print_status(std::string_view invocation_name);

// Line 5: the present mode, and the one a switch waits to take at the next
// login, which today's client makes of every switch; "unknown" without a mode.
std::string present_mode_text(const ModeReading& reading);
