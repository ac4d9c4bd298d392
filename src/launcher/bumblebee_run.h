// `run` through Bumblebee: optimus-manager out of the way and bumblebeed up
// for the program, then the machine put back as it was found, also when
// kelpo is told to end (SIGTERM, SIGHUP) or its output is gone.
#pragma once

#include <string>
#include <vector>

// Runs the words through primusrun between the unit steps, then puts back
// what the run changed, and only that: bumblebeed is stopped again when it
// was not running before, optimus-manager started again when its stop ran
// (it was active, a failed unit too, or systemctl gave no answer), and the
// GPU turned off when bbswitch read OFF before and reads ON after. The exit
// status: the program's; 1 when a step before it failed, or when it ended
// with 0 and a step after it failed; 128 + N when signal N came before the
// program started (it is not started then) or while the machine was put
// back; 101, once the machine is back, when standard output was lost.
int run_with_bumblebee(const std::vector<std::string>& words);
