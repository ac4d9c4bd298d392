// The optimus-manager client: read and change the GPU mode.
#pragma once

#include <string>
#include <string_view>

struct ShellOutput;

enum class GpuMode { Intel, Nvidia };

std::string_view to_text(GpuMode mode);  // "intel", "nvidia"

// Nvidia when the text contains "nvidia" anywhere, Intel otherwise.
GpuMode parse_gpu_mode(std::string_view text);

// The answers of --print-mode and --print-startup. Clients print state lines
// (a pending switch, an error naming a card) beside the mode line, so the
// mode line alone decides when there is one: Nvidia exactly when its word is
// "nvidia". An answer without one is read by parse_gpu_mode.
GpuMode parse_mode_answer(std::string_view answer);
GpuMode parse_startup_answer(std::string_view answer);

GpuMode query_optimus_mode();
GpuMode query_startup_mode();

// The line that tells why the client failed: the last line of its stderr
// that is not blank, else the last of its stdout, else "exit status N".
std::string client_failure_line(const ShellOutput& output);

// Stops bumblebeed and starts optimus-manager, then asks for the switch.
// Returns false, after saying why, when the client refused it.
bool switch_optimus_mode(GpuMode mode);
// Sets the mode for the next start; optimus-manager ends as it was found.
// Returns false, after saying why, when the client refused it.
bool set_startup_mode(GpuMode mode);
