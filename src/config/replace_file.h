// Replacing a file's whole content at once, so that a reader, a failed write
// or a crash finds the old bytes or the new ones, never a mix or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The step of a replacement that failed.
enum class ReplaceStep {
  Open,           // following the links, looking at the file, making the new file
  Write,          // writing or closing the new file
  Owner,          // giving the new file the old one's owner
  Mode,           // giving it the old one's permission bits
  Sync,           // flushing the new file to the disk
  Rename,         // putting the new file in the old one's place
  SyncDirectory,  // flushing the directory that holds it
};

struct ReplaceFailure {
  ReplaceStep step;
  int error_number;
};

// Writes bytes to a new file beside the file that `path` names, flushes it,
// gives it that file's owner and permission bits (a file that did not exist:
// 0666 less the umask), renames it over that file and flushes the directory.
// A symbolic link at `path` is followed, and the file it leads to is
// replaced; the link stays. Only a regular file or a missing one is
// replaced. A failure before the rename leaves the old file as it was and
// removes the new one; after the rename only the directory's flush can fail.
std::optional<ReplaceFailure> replace_file(const std::string& path, std::string_view bytes);
