// Replacing a file whole, in a scratch directory: which file a path leads
// to, the mode and owner the new file gets, and a directory left exactly as
// it was (no new file behind) when the replacement fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/replace_file.h"
#include "scratch_dir.h"

namespace {

// Shorter than kOld (17 bytes against 30), so writing over the old file without cutting it would
// leave a visible tail.
const char kNew[] = "default = optimus";

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again without end. The searched text must not be empty, since an empty one is found
// at every position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// "{dir}" and "{pid}" in a name or a link stand for the scratch directory and
// this process's id, which a row cannot know.
std::string expand(const std::string& text, const std::string& dir) {
  return replace_all(replace_all(text, "{dir}", dir), "{pid}", std::to_string(getpid()));
}

// Undoes expand for names and link texts. The directory goes first: if its path happened to
// contain the digits of the process id, replacing those first would keep the directory from being
// found.
std::string contract(const std::string& text, const std::string& dir) {
  return replace_all(replace_all(text, dir, "{dir}"), std::to_string(getpid()), "{pid}");
}

// A directory's content as name -> "file MODE BYTES", "link TEXT", "dir" or
// "fifo"; names of entries in subdirectories hold a "/".
using Listing = std::map<std::string, std::string>;

// The map is walked in key order, so "real" is made before "real/kelpo.conf"; a directory
// therefore needs its own entry. Links may come before their targets or have none.
void make(const std::string& dir, const Listing& entries) {
  for (const auto& [name, what] : entries) {
    const std::string path = dir + "/" + expand(name, dir);
    int result = 0;
    if (what == "dir") {
      result = mkdir(path.c_str(), 0755);
    } else if (what == "fifo") {
      result = mkfifo(path.c_str(), 0644);
    } else if (what.rfind("link ", 0) == 0) {
      result = symlink(expand(what.substr(5), dir).c_str(), path.c_str());
    } else {
      // "file 0640 bytes"
      const mode_t mode = static_cast<mode_t>(std::stoul(what.substr(5, 4), nullptr, 8));
      // In "file 0640 bytes" the mode is the four characters from offset 5, read as octal, and the
      // content starts at offset 10, after the space. The mode must have exactly four digits.
      const std::string bytes = what.substr(10);
      // O_EXCL makes an entry that exists already an error. The real mode is set by fchmod after
      // the write: the umask would cut a mode given to open, and writing can clear the set-ID
      // bits.
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      result = fd < 0 ? -1 : 0;
      if (fd >= 0) {
        const bool whole = write(fd, bytes.data(), bytes.size()) ==
                           static_cast<ssize_t>(bytes.size());
        if (!whole || fchmod(fd, mode) != 0) result = -1;
        if (close(fd) != 0) result = -1;
      }
    }
    ASSERT_EQ(result, 0) << name << ": " << std::strerror(errno);
  }
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::string bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
    std::fclose(file);
  }
  return bytes;
}

// Describes the tree in the form make takes, so a row's before and after can be compared directly.
// lstat reports a link itself, not its target, and the walk does not enter linked directories.
Listing list(const std::string& dir) {
  Listing entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string path = entry.path().string();
    const std::string name = contract(path.substr(dir.size() + 1), dir);
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      entries[name] = "gone";
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      entries[name] = "dir";
    } else if (S_ISFIFO(info.st_mode)) {
      // Pipes are told apart before anything is read: opening one for reading would block until a
      // writer came.
      entries[name] = "fifo";
    } else if (S_ISLNK(info.st_mode)) {
      char text[PATH_MAX];
      // readlink adds no terminating null, so the string is built from the returned length, with
      // -1 taken as empty.
      const ssize_t length = readlink(path.c_str(), text, sizeof text);
      entries[name] = "link " + contract(std::string(text, static_cast<size_t>(
                                                               length < 0 ? 0 : length)),
                                         dir);
    } else {
      char mode[8];
      // Four octal digits with leading zeros, such as 0640, the set-ID and sticky bits included;
      // the file type bits are masked off.
      std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
      entries[name] = std::string("file ") + mode + " " + read_file(path);
    }
  }
  return entries;
}

struct ReplaceCase {
  const char* name;
  Listing before;
  std::string path;  // under the scratch directory
  // Empty when the replacement is expected to succeed; error_number is then not looked at.
  std::optional<ReplaceStep> failed_step;
  int error_number;
  Listing after;  // what the directory holds afterwards
};

// gtest finds this by the argument's type and prints the row's name in its messages instead of the
// raw bytes.
void PrintTo(const ReplaceCase& row, std::ostream* out) { *out << row.name; }

class ReplaceFileTest : public testing::TestWithParam<ReplaceCase> {};

// Every row runs with umask 022: a new file is 0644.
TEST_P(ReplaceFileTest, LeavesTheDirectoryAsTheRowSays) {
  const ReplaceCase& row = GetParam();
  ScratchDir scratch;
  make(scratch.path(), row.before);
  // The umask belongs to the whole process, so it is put back straight after the call, before a
  // failed assertion can leave the test.
  const mode_t caller_umask = umask(022);
  const std::optional<ReplaceFailure> failure =
      replace_file(scratch.path() + "/" + expand(row.path, scratch.path()), kNew);
  umask(caller_umask);
  if (row.failed_step) {
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->step, *row.failed_step);
    EXPECT_EQ(failure->error_number, row.error_number) << std::strerror(failure->error_number);
  } else {
    EXPECT_FALSE(failure.has_value()) << std::strerror(failure->error_number);
  }
  // Checked for failures as well as successes: a temporary left behind would appear as an extra
  // entry.
  EXPECT_EQ(list(scratch.path()), row.after);
}

const std::string kOld = "default = bumblebee\n# by hand\n";
// 0640 is neither the 0644 of a new file under umask 022 nor the private 0600, so it can only come
// from the file being replaced.
const std::string kWritten = std::string("file 0640 ") + kNew;

// In the rows that fail, the listing afterwards equals the one before. The row with two files
// named "last" tells apart where a link is read from: "last" in sub/next means sub/last, and the
// one at the top must keep its old bytes. The row for a crashed run occupies .kelpo.{pid} and
// expects that file untouched while the replacement still succeeds. Row names become test names,
// so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplaceFileTest,
    testing::Values(
        ReplaceCase{"new_file_is_0666_less_the_umask", {}, "kelpo", {}, 0,
                    {{"kelpo", std::string("file 0644 ") + kNew}}},
        ReplaceCase{"longer_old_file_leaves_no_tail_and_keeps_its_mode",
                    {{"kelpo", "file 0640 " + kOld}}, "kelpo", {}, 0, {{"kelpo", kWritten}}},
        ReplaceCase{"mode_of_a_file_only_root_reads", {{"kelpo", "file 0600 " + kOld}}, "kelpo",
                    {}, 0, {{"kelpo", std::string("file 0600 ") + kNew}}},
        ReplaceCase{"relative_link_target_replaced_link_kept",
                    {{"kelpo", "link real/kelpo.conf"}, {"real", "dir"},
                     {"real/kelpo.conf", "file 0640 " + kOld}},
                    "kelpo", {}, 0,
                    {{"kelpo", "link real/kelpo.conf"}, {"real", "dir"},
                     {"real/kelpo.conf", kWritten}}},
        ReplaceCase{"absolute_link", {{"kelpo", "link {dir}/kelpo.conf"},
                                      {"kelpo.conf", "file 0640 " + kOld}},
                    "kelpo", {}, 0,
                    {{"kelpo", "link {dir}/kelpo.conf"}, {"kelpo.conf", kWritten}}},
        ReplaceCase{"link_to_a_link_read_from_the_second_links_directory",
                    {{"kelpo", "link sub/next"}, {"sub", "dir"}, {"sub/next", "link last"},
                     {"sub/last", "file 0640 " + kOld}, {"last", "file 0640 " + kOld}},
                    "kelpo", {}, 0,
                    {{"kelpo", "link sub/next"}, {"sub", "dir"}, {"sub/next", "link last"},
                     {"sub/last", kWritten}, {"last", "file 0640 " + kOld}}},
        ReplaceCase{"dangling_link_makes_its_target", {{"kelpo", "link kelpo.conf"}}, "kelpo",
                    {}, 0,
                    {{"kelpo", "link kelpo.conf"},
                     {"kelpo.conf", std::string("file 0644 ") + kNew}}},
        ReplaceCase{"file_left_by_a_crashed_run_is_not_taken",
                    {{"kelpo", "file 0640 " + kOld}, {".kelpo.{pid}", "file 0600 half"}},
                    "kelpo", {}, 0,
                    {{"kelpo", kWritten}, {".kelpo.{pid}", "file 0600 half"}}},
        ReplaceCase{"link_to_itself", {{"kelpo", "link kelpo"}}, "kelpo", ReplaceStep::Open,
                    ELOOP, {{"kelpo", "link kelpo"}}},
        ReplaceCase{"directory", {{"kelpo", "dir"}}, "kelpo", ReplaceStep::Open, EISDIR,
                    {{"kelpo", "dir"}}},
        ReplaceCase{"link_to_a_pipe_keeps_the_pipe", {{"kelpo", "link pipe"}, {"pipe", "fifo"}},
                    "kelpo", ReplaceStep::Open, ENOTSUP,
                    {{"kelpo", "link pipe"}, {"pipe", "fifo"}}},
        ReplaceCase{"missing_directory", {}, "missing/kelpo", ReplaceStep::Open, ENOENT, {}},
        ReplaceCase{"file_in_place_of_the_directory", {{"etc", "file 0644 x"}}, "etc/kelpo",
                    ReplaceStep::Open, ENOTDIR, {{"etc", "file 0644 x"}}},
        ReplaceCase{"link_into_a_missing_directory", {{"kelpo", "link missing/kelpo"}}, "kelpo",
                    ReplaceStep::Open, ENOENT, {{"kelpo", "link missing/kelpo"}}}),
    [](const auto& row) { return std::string(row.param.name); });

// Linux follows at most 40 links in a path: a chain of 40 is followed, one
// more is a loop.
TEST(ReplaceFile, FollowsAsManyLinksAsTheKernel) {
  for (const int links : {40, 41}) {
    ScratchDir scratch;
    Listing entries{{"target", "file 0640 " + kOld}};
    for (int i = 0; i < links; ++i) {
      // With 40 links the chain is link0 to link39 and link39 points at the target; with 41 there
      // is one more step, link40.
      const std::string next = i + 1 == links ? "target" : "link" + std::to_string(i + 1);
      entries["link" + std::to_string(i)] = "link " + next;
    }
    make(scratch.path(), entries);
    const std::optional<ReplaceFailure> failure =
        replace_file(scratch.path() + "/link0", kNew);
    if (links == 40) {
      EXPECT_FALSE(failure.has_value()) << std::strerror(failure->error_number);
      EXPECT_EQ(read_file(scratch.path() + "/target"), kNew);
    } else {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->error_number, ELOOP);
      // The target exists in both runs, so ELOOP comes from the length of the chain alone, and the
      // old bytes must still be there.
      EXPECT_EQ(read_file(scratch.path() + "/target"), kOld);
    }
  }
}

TEST(ReplaceFile, ReaderOfTheOldFileKeepsTheOldBytes) {
  ScratchDir scratch;
  make(scratch.path(), {{"kelpo", "file 0644 " + kOld}});
  const std::string path = scratch.path() + "/kelpo";
  // Opened before the replacement, so the descriptor stays with the old file even after the name
  // leads to the new one. Had the bytes been written in place, the read below would return the new
  // ones.
  const int reader = open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(replace_file(path, kNew).has_value());
  char buffer[256];
  const ssize_t got = read(reader, buffer, sizeof buffer);
  close(reader);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(got < 0 ? 0 : got)), kOld);
  EXPECT_EQ(read_file(path), kNew);
}

// chown clears the set-user-ID and set-group-ID bits even for root, so the
// mode has to be set after the owner.
TEST(ReplaceFile, KeepsOwnerAndSpecialBitsAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  ScratchDir scratch;
  make(scratch.path(), {{"kelpo", "file 6750 " + kOld}});
  const std::string path = scratch.path() + "/kelpo";
  ASSERT_EQ(chown(path.c_str(), 4321, 8765), 0);
  // The chown above has cleared the special bits that make set, so they are set again to give the
  // old file the mode the test is about.
  ASSERT_EQ(chmod(path.c_str(), 06750), 0);
  EXPECT_FALSE(replace_file(path, kNew).has_value());
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4321u);
  EXPECT_EQ(info.st_gid, 8765u);
  // 06750 is set-user-ID and set-group-ID on top of 0750; a chown made after the chmod would leave
  // 0750 here.
  EXPECT_EQ(info.st_mode & 07777, 06750u);
  EXPECT_EQ(list(scratch.path()), (Listing{{"kelpo", std::string("file 6750 ") + kNew}}));
}

}  // namespace
