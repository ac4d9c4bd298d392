// systemd units: two queries by substring, four actions with root rights.
#pragma once

#include <string>
#include <string_view>

// A unit is active unless its status text says "inactive".
bool is_unit_active(std::string_view unit);
// A unit is enabled when its status text says "enabled;".
bool is_unit_enabled(std::string_view unit);

// Each returns whether systemctl exited with 0; callers do not look.
bool enable_unit(std::string_view unit);
bool disable_unit(std::string_view unit);
bool start_unit(std::string_view unit);
bool stop_unit(std::string_view unit);

// A unit whose text form asks systemd afresh each time it is written.
struct ServiceState {
  std::string unit;
};

// "active"/"inactive" and "(enabled)"/"(disabled)", coloured, 19 columns.
std::string to_text(const ServiceState& state);

// What the status text of a unit says, for the two queries.
bool status_says_active(std::string_view status_text);
bool status_says_enabled(std::string_view status_text);
