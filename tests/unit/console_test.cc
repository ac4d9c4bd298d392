// The bytes of styled text.
#include <gtest/gtest.h>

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

}  // namespace
