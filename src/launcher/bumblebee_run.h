// `run` through Bumblebee: optimus-manager out of the way and bumblebeed up
// for the program, then the machine put back as it was found, also when
// kelpo is told to end (SIGTERM, SIGHUP) or its output is gone.
#pragma once

#include <string>
#include <vector>

#include "nvidia/power_state.h"
#include "services/services.h"

// What the run may change, as it was before it.
struct AsFound {
  bool bumblebeed_running = false;  // so it is neither started nor stopped
  bool optimus_up = false;          // so it is stopped, and started again after
  PowerState power = PowerState::Unknown;
};

// From the answers of `systemctl status` and bbswitch before the first step.
// optimus-manager counts as up when its stop would run (active, failed, or
// no answer), so that what the run stops it starts again.
AsFound as_found(const UnitStatus& bumblebeed, const UnitStatus& optimus, PowerState power);

// Whether the GPU is to be turned off after the run: only when bbswitch read
// OFF before it and reads ON now. A GPU the user had turned on stays on.
bool gpu_off_after_run(PowerState before, PowerState now);

// Runs the words through primusrun between the unit steps, and puts back
// what the run changed. The exit status: the program's; 1 when a step before
// it failed, or when it ended with 0 and a step after it failed; 128 + N when
// signal N came before the program started (it is not started then) or
// while the machine was put back; 101, once the machine is back, when
// standard output was lost.
int run_with_bumblebee(const std::vector<std::string>& words);
