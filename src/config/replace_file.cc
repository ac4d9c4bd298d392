// replace_file: the new content goes to a file of its own in the same
// directory, and rename(2) swaps the directory entry in one step. Git's lock
// files and systemd's atomic writes work the same way.
#include "config/replace_file.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/console.h"
#include "text/path.h"

namespace {

// Linux itself gives up on a path after 40 links.
constexpr int kMaxLinks = 40;
// Names tried for the new file, in case crashed runs left some behind.
constexpr int kMaxNames = 100;

// The file at the end of a chain of links: its path and, when it exists,
// what lstat says of it.
struct Target {
  std::string path;
  bool exists = false;
  struct stat info {};
  int error_number = 0;
};

Target find_target(std::string path) {
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      // A missing file is made; a missing directory fails when it is.
      if (errno == ENOENT) return Target{path, false, {}, 0};
      return Target{path, false, {}, errno};
    }
    if (!S_ISLNK(info.st_mode)) return Target{path, true, info, 0};
    char text[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), text, sizeof text);
    if (length < 0) return Target{path, false, {}, errno};
    if (static_cast<size_t>(length) == sizeof text) return Target{path, false, {}, ENAMETOOLONG};
    const std::string_view link(text, static_cast<size_t>(length));
    if (!link.empty() && link[0] == '/') {
      path = link;
    } else {
      path = directory_of(path);
      path += '/';
      path += link;
    }
  }
  return Target{path, false, {}, ELOOP};
}

// What open(2) with mode 0666 would give a new file.
mode_t new_file_mode() {
  // The umask can only be read by setting it; it is put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666) & ~mask;
}

// Makes a new file, ".NAME.PID" beside the target, and returns its
// descriptor, or -errno. O_EXCL makes sure it is no one else's file.
int create_beside(const std::string& target, std::string& made) {
  const std::string stem =
      directory_of(target) + "/." + name_of(target) + "." + std::to_string(getpid());
  for (int attempt = 0; attempt < kMaxNames; ++attempt) {
    made = attempt == 0 ? stem : stem + "." + std::to_string(attempt);
    // Open to its maker alone until it has its final owner and mode.
    const int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

// Everything the new file gets before it is closed: the bytes, the owner
// and mode, and the flush that puts both on the disk before the rename.
std::optional<ReplaceFailure> fill(int fd, std::string_view bytes, const Target& target) {
  if (const int error = write_fully(fd, bytes)) return ReplaceFailure{ReplaceStep::Write, error};
  if (target.exists && fchown(fd, target.info.st_uid, target.info.st_gid) != 0)
    return ReplaceFailure{ReplaceStep::Owner, errno};
  const mode_t mode = target.exists ? target.info.st_mode & 07777 : new_file_mode();
  if (fchmod(fd, mode) != 0) return ReplaceFailure{ReplaceStep::Mode, errno};
  if (fsync(fd) != 0) return ReplaceFailure{ReplaceStep::Sync, errno};
  return std::nullopt;
}

// Without this the rename itself may be lost in a crash, which would bring
// the old file back.
std::optional<ReplaceFailure> sync_directory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ReplaceFailure{ReplaceStep::SyncDirectory, errno};
  const int error = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  if (error) return ReplaceFailure{ReplaceStep::SyncDirectory, error};
  return std::nullopt;
}

}  // namespace

std::optional<ReplaceFailure> replace_file(const std::string& path, std::string_view bytes) {
  const Target target = find_target(path);
  if (target.error_number) return ReplaceFailure{ReplaceStep::Open, target.error_number};
  // A rename would put a plain file in the place of a directory, a device
  // or a pipe that the link leads to.
  if (target.exists && !S_ISREG(target.info.st_mode))
    return ReplaceFailure{ReplaceStep::Open, S_ISDIR(target.info.st_mode) ? EISDIR : ENOTSUP};

  std::string made;
  const int fd = create_beside(target.path, made);
  if (fd < 0) return ReplaceFailure{ReplaceStep::Open, -fd};
  std::optional<ReplaceFailure> failure = fill(fd, bytes, target);
  // Some file systems report a failed write only when the file is closed.
  if (close(fd) != 0 && errno != EINTR && !failure)
    failure = ReplaceFailure{ReplaceStep::Write, errno};
  if (!failure && rename(made.c_str(), target.path.c_str()) != 0)
    failure = ReplaceFailure{ReplaceStep::Rename, errno};
  if (failure) {
    // Nothing is left to do about a new file that cannot be removed either.
    unlink(made.c_str());
    return failure;
  }
  return sync_directory(directory_of(target.path));
}
