// The C library's execvp and posix_spawnp report EACCES for a name found
// nowhere once any directory of PATH refused them a search, as happens with
// root's PATH kept after `su`: "Permission denied" for a program that is
// not there. The shell reports it as not found; so does kelpo.
#include "shell/program_path.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

std::string_view path_search_list() {
  const char* path = getenv("PATH");
  // execvp's search list when PATH is not set.
  return path != nullptr ? path : "/bin:/usr/bin";
}

ProgramPath find_program(std::string_view name, std::string_view search_list) {
  if (name.find('/') != std::string_view::npos) return ProgramPath{std::string(name), 0};
  if (name.empty()) return ProgramPath{"", ENOENT};
  bool refused = false;
  size_t start = 0;
  while (start <= search_list.size()) {
    size_t end = search_list.find(':', start);
    if (end == std::string_view::npos) end = search_list.size();
    std::string candidate(search_list.substr(start, end - start));
    start = end + 1;
    if (candidate.empty()) candidate.push_back('.');
    candidate += '/';
    candidate += name;
    struct stat info {};
    // A directory that cannot be searched makes stat fail as for a missing file.
    if (stat(candidate.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    if (access(candidate.c_str(), X_OK) == 0) return ProgramPath{std::move(candidate), 0};
    refused = true;
  }
  return ProgramPath{"", refused ? EACCES : ENOENT};
}
