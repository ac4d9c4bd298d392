// Direct reads of kernel files, on a scratch tree.
#include <gtest/gtest.h>

#include <string>

#include "nvidia/kernel_files.h"
#include "sysfs_fixture.h"

namespace {

// A file that cannot be read gives nullopt, while an empty one gives an empty string, so callers
// can tell the two apart. read_kernel_value stops at the first line feed and drops it.
TEST(ReadKernelFile, WholeFileFirstLineOrNothing) {
  fixture::ScratchDir scratch;
  const std::string dir = scratch.path();
  fixture::write_file(dir + "/status", "suspended\n");
  fixture::write_file(dir + "/two", "one\ntwo\n");
  fixture::write_file(dir + "/bare", "auto");
  fixture::write_file(dir + "/empty", "");
  fixture::write_file(dir + "/large", std::string(70000, 'x'));

  EXPECT_EQ(read_kernel_file(dir + "/two"), "one\ntwo\n");
  EXPECT_EQ(read_kernel_value(dir + "/status"), "suspended");
  EXPECT_EQ(read_kernel_value(dir + "/two"), "one");
  EXPECT_EQ(read_kernel_value(dir + "/bare"), "auto");
  EXPECT_EQ(read_kernel_value(dir + "/empty"), "");
  // Reading stops at 65536 bytes: the first part of the 70000 is returned, not a failure.
  EXPECT_EQ(read_kernel_file(dir + "/large"), std::string(65536, 'x'));
  EXPECT_EQ(read_kernel_file(dir + "/missing"), std::nullopt);
  EXPECT_EQ(read_kernel_value(dir + "/missing"), std::nullopt);
  EXPECT_EQ(read_kernel_file(dir), std::nullopt);  // a directory opens but does not read
  EXPECT_TRUE(kernel_file_exists(dir + "/empty"));
  // Existing is less than readable: the directory passes here although reading it gave nullopt.
  EXPECT_TRUE(kernel_file_exists(dir));
  EXPECT_FALSE(kernel_file_exists(dir + "/missing"));
}

TEST(ReadLinkName, LastComponentOfTheTarget) {
  fixture::ScratchDir scratch;
  const std::string dir = scratch.path();
  const std::pair<const char*, const char*> links[] = {
      {"driver", "../../../bus/pci/drivers/nvidia"},
      {"slash", "../drivers/nouveau/"},
      {"bare", "i915"},
  };
  for (const auto& [name, target] : links) fixture::make_link(dir + "/" + name, target);
  fixture::write_file(dir + "/file", "nvidia\n");

  EXPECT_EQ(read_link_name(dir + "/driver"), "nvidia");
  // A slash at the end of the target must not yield an empty name.
  EXPECT_EQ(read_link_name(dir + "/slash"), "nouveau");
  EXPECT_EQ(read_link_name(dir + "/bare"), "i915");
  // A regular file is not a link, so its content "nvidia" is not taken for a name.
  EXPECT_EQ(read_link_name(dir + "/file"), std::nullopt);
  EXPECT_EQ(read_link_name(dir + "/missing"), std::nullopt);
}

TEST(ListDirectory, SortedWithoutDotEntries) {
  fixture::ScratchDir scratch;
  const std::string dir = scratch.path();
  for (const char* name : {"renderD129", "card1", "0000:02:00.1", ".hidden"})
    fixture::write_file(dir + "/" + name, "");
  // A link is listed under its own name, whatever it points to.
  fixture::make_link(dir + "/0000:00:02.0", "../devices/0000:00:02.0");

  // Byte order: the dot sorts before digits and digits before letters. Only . and .. are left out,
  // so .hidden stays.
  EXPECT_EQ(list_directory(dir), (std::vector<std::string>{".hidden", "0000:00:02.0",
                                                           "0000:02:00.1", "card1", "renderD129"}));
  // A missing directory looks the same as an empty one.
  EXPECT_EQ(list_directory(dir + "/missing"), std::vector<std::string>{});
}

}  // namespace
