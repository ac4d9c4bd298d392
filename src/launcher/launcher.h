// Running one program of the user's through primusrun.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Starts "primusrun" with the words as its arguments (no shell), on the
// tool's own terminal, waits, then turns the GPU off if it was left on.
// Returns the program's exit code, or 1 when a signal ended it.
std::int32_t launch_with_primusrun(const std::vector<std::string>& words);
