// The bytes of styled text, and writes that the kernel takes only in part.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "console/console.h"

namespace {

TEST(Paint, BoldComesBeforeTheColour) {
  EXPECT_EQ(paint("Error:", {Colour::Red, true}), "\x1b[1;31mError:\x1b[0m");
  EXPECT_EQ(paint("Warning:", {Colour::Yellow, true}), "\x1b[1;33mWarning:\x1b[0m");
  EXPECT_EQ(paint("==>", {Colour::Green, false}), "\x1b[32m==>\x1b[0m");
  EXPECT_EQ(paint("active  ", {Colour::Green, false}), "\x1b[32mactive  \x1b[0m");
  EXPECT_EQ(paint("x", {Colour::Black, false}), "\x1b[30mx\x1b[0m");
  EXPECT_EQ(paint("x", {Colour::Purple, false}), "\x1b[35mx\x1b[0m");
  EXPECT_EQ(paint("x", {Colour::White, true}), "\x1b[1;37mx\x1b[0m");
  EXPECT_EQ(paint("x", {std::nullopt, true}), "\x1b[1mx\x1b[0m");
  EXPECT_EQ(paint("plain", {}), "plain");
}

TEST(DescribeOsError, NamesTheNumber) {
  EXPECT_EQ(describe_os_error(2), "No such file or directory (os error 2)");
}

// A non-blocking pipe that no one reads takes bytes until it is full and
// then refuses the rest with EAGAIN: the write that fills it comes back
// short, and only going on with the rest shows that not all got through.
struct ShortWriteCase {
  const char* name;
  long pipes;  // size of the bytes: this many times what the pipe holds ...
  long plus;   // ... plus this many
  int error;   // what write_fully gives
};

void PrintTo(const ShortWriteCase& row, std::ostream* out) { *out << row.name; }

class ShortWriteTest : public testing::TestWithParam<ShortWriteCase> {};

TEST_P(ShortWriteTest, ReportsTheBytesThePipeCouldNotTake) {
  const ShortWriteCase& row = GetParam();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  const long capacity = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const auto size = static_cast<size_t>(capacity * row.pipes + row.plus);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);

  EXPECT_EQ(write_fully(fds[1], bytes), row.error);

  std::string arrived;
  char buffer[65536];
  ssize_t got = 0;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0)
    arrived.append(buffer, static_cast<size_t>(got));
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(arrived.size(), std::min(size, static_cast<size_t>(capacity)));
  EXPECT_TRUE(arrived == bytes.substr(0, arrived.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShortWriteTest,
    testing::Values(ShortWriteCase{"one_byte", 0, 1, 0},
                    ShortWriteCase{"a_byte_less_than_the_pipe_holds", 1, -1, 0},
                    ShortWriteCase{"what_the_pipe_holds", 1, 0, 0},
                    ShortWriteCase{"a_byte_more", 1, 1, EAGAIN},
                    ShortWriteCase{"three_pipes_worth", 3, 0, EAGAIN}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
