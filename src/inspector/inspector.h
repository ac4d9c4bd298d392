// Checks made before the tool acts. Each prints what it finds wrong and
// returns true when it found a problem; the caller decides what follows.
#pragma once

#include <string_view>

// gdm needs gdm-prime and Wayland off before optimus-manager can switch.
bool check_display_manager();
// Warns when the tool's own unit "kelpo" is not enabled while the unit of
// either GPU switching service is installed, which it would look after.
bool check_own_unit();
// Refuses work on the NVIDIA GPU while optimus-manager already drives it.
bool check_already_nvidia();

// The number of lines of gdm's custom.conf that leave Wayland on: lines
// that name WaylandEnable and are commented out or set it to true.
int count_wayland_lines(std::string_view custom_conf);
