// Running one program of the user's through primusrun.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Starts "primusrun" with the words as its arguments (no shell), on the
// tool's own terminal, waits, then turns the GPU off if it was left on.
// Returns the program's exit code, 128 + N when signal N ended it, or 127
// when primusrun could not be started, so that `run` can end as a shell would.
std::int32_t launch_with_primusrun(const std::vector<std::string>& words);
