// Power of the discrete NVIDIA GPU through the bbswitch file.
#pragma once

#include <string>
#include <string_view>

enum class PowerState { On, Off, Unknown };

std::string_view to_text(PowerState state);  // "on", "off", "unknown"

// "ON" and "OFF" exactly; anything else is Unknown.
PowerState parse_power_state(std::string_view bbswitch_field);

PowerState read_gpu_power();

// The second whitespace-separated word of each line of the bbswitch file's
// text, joined: what `awk '{ printf $2 }'` gives, as `status` reads it.
std::string bbswitch_fields(std::string_view text);

// The state in the bbswitch file's text ("0000:01:00.0 ON\n") as
// read_gpu_power reads it, without a process: the second word of each line,
// joined, as `awk '{ printf $2 }'` gives them.
PowerState bbswitch_file_state(std::string_view text);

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
