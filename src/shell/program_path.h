// Finding the program a name stands for on PATH, as the shell does.
#pragma once

#include <string>
#include <string_view>

// The file to start for a name, or why there is none.
struct ProgramPath {
  std::string path;      // empty when error_number is set
  int error_number = 0;  // ENOENT: found nowhere; EACCES: found, not executable
};

// PATH, or the C library's list when PATH is not set.
std::string_view path_search_list();

// A name with a slash is its own path. Any other name is looked for in each
// directory of the colon-separated list in turn (an empty entry is the
// working directory): the first executable file of that name that is not a
// directory. A directory that cannot be searched is passed over, as the
// shell does, and so is a directory of that name; a file that may not be
// executed counts only when nothing executable follows it, with EACCES.
ProgramPath find_program(std::string_view name, std::string_view search_list);
