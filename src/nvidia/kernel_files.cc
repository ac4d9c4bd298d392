// Reads with system calls only: a status bar runs the tool every second, and
// the GPU's power files must be read without starting anything.
#include "nvidia/kernel_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns files, links and directories into strings and sorted name lists. A failed open, read or
// link lookup comes back as an empty optional, and a directory that cannot be opened as an empty
// list. read_kernel_value is built on read_kernel_file and cuts its text at the first newline.
constexpr size_t kReadLimit = 65536;

}  // namespace

std::optional<std::string> read_kernel_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (text.size() < kReadLimit) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal that arrives before any data is no failure: the same read is tried again.
      if (errno == EINTR) continue;
      close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  // The size is checked only before each read, so the last append can overshoot: 65,535 bytes held
  // plus 4,096 read would be 69,631.
  if (text.size() > kReadLimit) text.resize(kReadLimit);
  return text;
}

std::optional<std::string> read_kernel_value(const std::string& path) {
  std::optional<std::string> text = read_kernel_file(path);
  if (!text) return std::nullopt;
  const size_t end = text->find('\n');
  if (end != std::string::npos) text->resize(end);
  return text;
}

bool kernel_file_exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

std::optional<std::string> read_link_name(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  // readlink cuts a long target without an error, so a full buffer may have lost its tail and
  // counts as a failure.
  if (length < 0 || static_cast<size_t>(length) == sizeof target) return std::nullopt;
  std::string_view whole(target, static_cast<size_t>(length));
  while (whole.ends_with('/')) whole.remove_suffix(1);
  const size_t slash = whole.rfind('/');
  if (slash != std::string_view::npos) whole.remove_prefix(slash + 1);
  return std::string(whole);
}

std::vector<std::string> list_directory(const std::string& path) {
  std::vector<std::string> names;
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return names;
  // readdir's entries are valid until the next call; each is copied at once.
  while (const dirent* entry = readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(directory);
  // readdir promises no order; find_nvidia_gpu takes the first match, so sorting keeps its choice
  // stable.
  std::sort(names.begin(), names.end());
  return names;
}
