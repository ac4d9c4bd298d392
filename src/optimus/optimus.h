// The optimus-manager client: read and change the GPU mode.
#pragma once

#include <string_view>

enum class GpuMode { Intel, Nvidia };

std::string_view to_text(GpuMode mode);  // "intel", "nvidia"

// Nvidia when the text contains "nvidia" anywhere, Intel otherwise.
GpuMode parse_gpu_mode(std::string_view text);

GpuMode query_optimus_mode();
GpuMode query_startup_mode();

// Stops bumblebeed and starts optimus-manager, then asks for the switch.
void switch_optimus_mode(GpuMode mode);
// Sets the mode for the next start; optimus-manager ends as it was found.
void set_startup_mode(GpuMode mode);
