// A path's directory and name, for the files replaced through a temporary
// beside them: the directory is where the temporary goes and what is synced.
#include <gtest/gtest.h>

#include <string>

#include "text/path.h"

namespace {

TEST(Path, DirectoryAndName) {
  struct Row {
    std::string path;
    std::string directory;
    std::string name;
  };
  const Row rows[] = {
      {"/etc/default/kelpo", "/etc/default", "kelpo"},
      {"/etc/udev/rules.d/90-kelpo-nvidia-power.rules", "/etc/udev/rules.d",
       "90-kelpo-nvidia-power.rules"},
      // A file in the root: its directory is the root, never an empty path.
      {"/kelpo", "/", "kelpo"},
      {"/", "/", ""},
      {"kelpo", ".", "kelpo"},
      {"default/kelpo", "default", "kelpo"},
      {"../kelpo", "..", "kelpo"},
      {"/etc/default/", "/etc/default", ""},
      {"", ".", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(directory_of(row.path), row.directory) << row.path;
    EXPECT_EQ(name_of(row.path), row.name) << row.path;
  }
}

}  // namespace
