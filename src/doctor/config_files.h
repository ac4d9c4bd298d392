// Settings spread over directories of small files, as modprobe.d(5) and
// udev read them: the order the files are read in, module options, udev
// assignments, shell variable assignments and INI keys, each found with the
// file and line that says it. Text in, values out: nothing here reads a file.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doctor/facts.h"

// A directory and the names in it.
using DirectoryListing = std::pair<std::string, std::vector<std::string>>;

// The paths of the files whose names end in SUFFIX, in the order modprobe
// and udev read them: by name, whatever the directory; a name seen in an
// earlier directory of the list hides the same name in later ones.
std::vector<std::string> config_file_order(const std::vector<DirectoryListing>& directories,
                                           std::string_view suffix);

// Where a setting is written: "/etc/modprobe.d/nvidia.conf:3", or
// "the kernel command line (/proc/cmdline)".
struct Setting {
  std::string where;
  std::string value;
  bool operator==(const Setting&) const = default;
};

inline constexpr std::string_view kCommandLineWhere = "the kernel command line (/proc/cmdline)";

// Every setting of the module's option, in the order modprobe applies them
// (the files, then the kernel command line's MODULE.OPTION=VALUE): the last
// one wins. Lines "options MODULE NAME=VALUE ..."; comments passed over.
std::vector<Setting> module_option_settings(const std::vector<FileText>& files,
                                            const std::optional<std::string>& command_line,
                                            std::string_view module, std::string_view option);

// A module option's number as modprobe passes it to the driver: decimal,
// or hexadecimal after 0x; nothing for anything else.
std::optional<unsigned long> option_number(std::string_view value);

// The value of "Name: value" in the driver's params file, without the
// quotes it puts around text values.
std::optional<std::string> driver_param(std::string_view params, std::string_view name);

// The udev rule lines that set power/control to "on" for an NVIDIA PCI
// function when it is added or bound: "/etc/udev/rules.d/80-x.rules:2".
std::vector<std::string> udev_control_on_lines(const std::vector<FileText>& rules);

// The assignments of NAME=VALUE ("export" before it, quotes around the
// value, allowed) in a shell or environment.d file, for the names given.
std::vector<Setting> variable_settings(const FileText& file,
                                       std::span<const std::string_view> names);

// KEY in [SECTION] of an INI file, as Python's configparser and GLib's key
// files both read the simple cases: "=" (or ":") with spaces around it, "#"
// and ";" comments, the last line for the key winning. Keys are matched
// without regard to case. Of several files, the last that sets it wins.
std::optional<Setting> ini_setting(const std::vector<FileText>& files, std::string_view section,
                                   std::string_view key);
