// The one setting the tool keeps: the default service, in /etc/default/kelpo.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The value of the first line whose trimmed key is "default", trimmed, or
// nothing when no line qualifies. A line is split at every "="; the value is
// the text between the first and the second.
std::optional<std::string> parse_default_setting(std::string_view text);

// The stored setting, and whether creating a missing one failed.
struct DefaultService {
  std::string value;
  bool creation_failed = false;
  bool refused = false;  // sudo refused: no later step should ask again
};

// The stored default service as written. When the setting is missing and
// a GPU switching service is installed, it says so, has the file created
// through `invocation_name default optimus` with root rights, and gives
// "optimus"; a failure to create it is reported. Missing with neither
// installed, nothing is said or created and it gives "none".
DefaultService read_default_service(std::string_view invocation_name, bool services_installed);

// The stored setting as the caller can read it, with nothing said or
// created: nothing when the file is missing, unreadable or holds no setting.
std::optional<std::string> stored_default_service();

// Stores "default = " + value, as root only, by replacing the file whole (see
// replace_file): a failure leaves the old file as it was and ends the program
// with status 101.
void write_default_service(std::string_view value);
