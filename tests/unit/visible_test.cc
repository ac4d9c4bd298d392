// Text from outside shown on a terminal: what is written out as an escape,
// and what stays as it is.
#include "text/visible.h"

#include <gtest/gtest.h>

namespace {

struct VisibleCase {
  const char* name;
  std::string input;
  std::string shown;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const VisibleCase& row, std::ostream* out) { *out << row.name; }

class VisibleTest : public testing::TestWithParam<VisibleCase> {};

TEST_P(VisibleTest, ControlsAndBadBytesWrittenOut) {
  EXPECT_EQ(visible_text(GetParam().input), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VisibleTest,
    testing::Values(
        VisibleCase{"empty", "", ""}, VisibleCase{"plain_name", "Xorg", "Xorg"},
        VisibleCase{"printable_ascii_ends", " ~", " ~"},
        // Sets the window's title, rings, clears the screen.
        VisibleCase{"title_and_clear", "\x1b]2;PWN\x07\x1b[2J", "\\x1b]2;PWN\\x07\\x1b[2J"},
        VisibleCase{"c0_line_ends_and_nul", std::string("a\tb\nc\rd\0e\x1f", 10),
                    "a\\x09b\\x0ac\\x0dd\\x00e\\x1f"},
        VisibleCase{"del", "a\x7f", "a\\x7f"},
        // U+009B is CSI on terminals that take C1 controls; U+00A0 is printable.
        VisibleCase{"c1_range", "\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0",
                    "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f\xC2\xA0"},
        VisibleCase{"invalid_bytes", "a\xFF\x80z", "a\\xff\\x80z"},
        VisibleCase{"cut_short_then_valid", "\xE2\x82\xC3\xA9", "\\xe2\\x82\xC3\xA9"},
        VisibleCase{"overlong_and_surrogate", "\xC0\xAF\xED\xA0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
        // An escape's own text in a name stays told apart from the escape.
        VisibleCase{"backslash", "a\\b\\x1b", "a\\\\b\\\\x1b"},
        VisibleCase{"accents_cjk_emoji_kept",
                    "caf\xC3\xA9 \xE6\x98\xBE\xE5\x8D\xA1 \xF0\x9F\x8E\xAE",
                    "caf\xC3\xA9 \xE6\x98\xBE\xE5\x8D\xA1 \xF0\x9F\x8E\xAE"},
        VisibleCase{"replacement_character_kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
