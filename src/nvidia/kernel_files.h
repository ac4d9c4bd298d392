// Direct reads of the small files the kernel provides in sysfs and procfs:
// open, read and readlink in the tool itself, never a process.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The whole file, or nothing when it cannot be opened or read. At most
// 64 KiB are read: no attribute file the tool reads comes near that.
std::optional<std::string> read_kernel_file(const std::string& path);

// The first line of the file without its line end, as sysfs attributes hold
// one value each; nothing when the file cannot be read.
std::optional<std::string> read_kernel_value(const std::string& path);

// Whether the path exists (any file type, links followed).
bool kernel_file_exists(const std::string& path);

// The last component of a symbolic link's target ("nvidia" for a link to
// "../../../bus/pci/drivers/nvidia"), or nothing when it is not a link.
std::optional<std::string> read_link_name(const std::string& path);

// The names in a directory, without "." and "..", sorted; empty when it
// cannot be read.
std::vector<std::string> list_directory(const std::string& path);
