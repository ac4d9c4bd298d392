// The two halves of a file's path, for the files the tool replaces through a
// temporary file beside them.
#pragma once

#include <string>

// The directory part: "." for a bare name, "/" for a file in the root.
std::string directory_of(const std::string& path);

// The part after the last slash.
std::string name_of(const std::string& path);
