// Running one program of the user's on the NVIDIA GPU: through primusrun
// (Bumblebee), or started directly with the driver's render offload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How a launch ended. `status` is the program's exit code, 128 + N when
// signal N ended it, or 127 when it could not be started, so that `run` can
// end as a shell would. `steps_after_succeeded` is false when a step after
// the program failed (the GPU was left on); its error is printed already.
struct LaunchResult {
  std::int32_t status = 0;
  bool steps_after_succeeded = true;
};

// A signal as `kill -l` names it: "SIGTERM"; a real-time one "SIGRTMIN",
// "SIGRTMIN+3", ... up to the middle of their range, then "SIGRTMAX-N" and
// "SIGRTMAX"; a number without a name as its digits.
std::string signal_name(int signal_number);

// Starts "primusrun" with the words as its arguments (no shell), on the
// tool's own terminal, and waits. Then, when bbswitch reads on, turns the
// GPU off and reads it back.
LaunchResult launch_with_primusrun(const std::vector<std::string>& words);

// Starts words[0], looked up on PATH as the shell does (find_program), with
// the words as its arguments (no shell), on the tool's own terminal, with
// the render offload variables in its environment, and waits. No power step
// follows: the driver puts the GPU to sleep by itself. A program found
// nowhere is "No such file or directory", one found but not executable
// "Permission denied"; either gives status 127.
LaunchResult launch_with_offload(const std::vector<std::string>& words);

// The environment entries ("NAME=value") with the three render offload
// variables set: an entry of the same name is dropped, and the three are
// added at the end.
std::vector<std::string> offload_environment(const std::vector<std::string>& environment);
