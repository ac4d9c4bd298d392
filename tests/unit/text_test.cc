// White_Space trimming and splitting.
#include <gtest/gtest.h>

#include "text/split.h"
#include "text/white_space.h"

namespace {

struct TrimCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const TrimCase& row, std::ostream* out) { *out << row.name; }


class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, RemovesWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrimTest,
    testing::Values(
        TrimCase{"empty", "", ""},
        TrimCase{"only_spaces", " \t\r\n\v\f ", ""},
        TrimCase{"inner_space_kept", "  a b  ", "a b"},
        TrimCase{"carriage_return", "optimus\r", "optimus"},
        TrimCase{"next_line_u0085", "\xC2\x85x\xC2\x85", "x"},
        TrimCase{"no_break_space", "\xC2\xA0x\xC2\xA0", "x"},
        TrimCase{"ogham_space", "\xE1\x9A\x80x", "x"},
        TrimCase{"en_quad_to_hair_space", "\xE2\x80\x80x\xE2\x80\x8A", "x"},
        TrimCase{"line_and_paragraph_separator", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
        TrimCase{"narrow_nbsp_math_ideographic", "\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},
        // Zero width space and the byte order mark are not White_Space.
        TrimCase{"zero_width_space_kept", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        TrimCase{"bom_kept", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        // A trailing multibyte letter must not be mistaken for a space.
        TrimCase{"trailing_letter_kept", "x\xC3\xA9", "x\xC3\xA9"},
        TrimCase{"trailing_three_byte_letter_kept", "x\xE2\x82\xAC ", "x\xE2\x82\xAC"},
        TrimCase{"replacement_char_kept", "\xEF\xBF\xBD ", "\xEF\xBF\xBD"},
        TrimCase{"lone_continuation_kept", "\x85 ", "\x85"},
        // Overlong forms of a space and a tab do not decode, so they stay.
        TrimCase{"overlong_spaces_kept", "\xC0\xA0x\xE0\x80\x89", "\xC0\xA0x\xE0\x80\x89"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Split, KeepsEmptyPiecesAndTheLastOne) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split("", '\n'), (Pieces{""}));
  EXPECT_EQ(split("a\n", '\n'), (Pieces{"a", ""}));
  EXPECT_EQ(split("a==b", '='), (Pieces{"a", "", "b"}));
  EXPECT_EQ(split("=", '='), (Pieces{"", ""}));
}

}  // namespace
