// `nvidia on|off` through the bbswitch file: the NVIDIA modules unloaded
// and the file written as root, then read back.
#pragma once

#include "nvidia/power_state.h"

// "Turning on the NVIDIA GPU" or "Turning off the NVIDIA GPU".
void print_gpu_power_change(PowerState state);

// Prints what it does, then for Off unloads the NVIDIA modules and writes
// OFF, each step with root rights; for On writes ON. Reads nothing back.
// Returns false, after saying which step, when sudo refused one; the steps
// after it are not tried.
bool set_gpu_power(PowerState state);

// Reads bbswitch again after set_gpu_power: true when the GPU is in the
// wanted state, otherwise false after an error that says what it found.
bool confirm_gpu_power(PowerState wanted);

// The error for a bbswitch file that gives no state.
void print_bbswitch_unreadable();
