// The NVIDIA GPU's power as a state word (on, off, unknown), and the
// bbswitch file's text read as one.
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
