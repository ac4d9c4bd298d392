// Whether a unit is installed, judged from the unit files in systemd's unit
// directories: a check that starts no process, for decisions made on every
// invocation (the own-unit warning) or before a question to systemctl would
// be asked at all.
#pragma once

#include <array>
#include <span>
#include <string_view>

// The directories systemd loads system units from, highest priority first.
inline constexpr std::array<std::string_view, 5> kUnitDirectories = {
    "/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
    "/usr/lib/systemd/system", "/lib/systemd/system"};

// Whether UNIT.service exists (links followed: a masked unit counts) in
// one of the directories.
bool unit_file_installed(std::string_view unit,
                         std::span<const std::string_view> directories = kUnitDirectories);

// Whether the unit of either GPU switching service is installed.
bool any_gpu_service_installed(std::span<const std::string_view> directories = kUnitDirectories);
