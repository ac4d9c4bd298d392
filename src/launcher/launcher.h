// Running one program of the user's on the NVIDIA GPU: through primusrun
// (Bumblebee), or started directly with the driver's render offload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class HeldSignals;

// How a launch ended. `status` is the program's exit code, 128 + N when
// signal N ended it, or 127 when it could not be started, so that `run` can
// end as a shell would. `lost_output`: the error of standard output when the
// messages after the program could not be written (they are dropped, the
// status is kept, and the caller ends with 101 once the machine is back).
struct LaunchResult {
  std::int32_t status = 0;
  bool started = false;
  std::optional<int> lost_output;
};

// A signal as `kill -l` names it: "SIGTERM"; a real-time one "SIGRTMIN",
// "SIGRTMIN+3", ... up to the middle of their range, then "SIGRTMAX-N" and
// "SIGRTMAX"; a number without a name as its digits.
std::string signal_name(int signal_number);

// Starts "primusrun" with the words as its arguments (no shell), on the
// tool's own terminal, and waits, passing SIGTERM and SIGHUP on to it from
// `held`. Ctrl-C and Ctrl-\ are the program's alone meanwhile. The caller
// puts the machine back.
LaunchResult launch_with_primusrun(const std::vector<std::string>& words, HeldSignals& held);

// Starts words[0], looked up on PATH as the shell does (find_program), with
// the words as its arguments (no shell), on the tool's own terminal, with
// the render offload variables in its environment, and waits, passing
// SIGTERM and SIGHUP on to it. No power step follows: the driver puts the
// GPU to sleep by itself. A program found nowhere is "No such file or
// directory", one found but not executable "Permission denied"; either gives
// status 127.
LaunchResult launch_with_offload(const std::vector<std::string>& words);

// The environment entries ("NAME=value") with the three render offload
// variables set: an entry of the same name is dropped, and the three are
// added at the end.
std::vector<std::string> offload_environment(const std::vector<std::string>& environment);
