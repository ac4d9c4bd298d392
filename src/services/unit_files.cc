// A unit file is looked for with stat alone.
#include "services/unit_files.h"

#include <string>
#include <sys/stat.h>

bool unit_file_installed(std::string_view unit, std::span<const std::string_view> directories) {
  for (const std::string_view directory : directories) {
    std::string path(directory);
    path += '/';
    path += unit;
    path += ".service";
    struct stat info {};
    // Every stat failure, a dangling link's included, just moves on to the next directory, and the
    // first hit ends the search, so the order of directories cannot change the answer.
    if (stat(path.c_str(), &info) == 0) return true;
  }
  return false;
}

bool any_gpu_service_installed(std::span<const std::string_view> directories) {
  return unit_file_installed("optimus-manager", directories) ||
         unit_file_installed("bumblebeed", directories);
}
