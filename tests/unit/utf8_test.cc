// Lossy UTF-8 decoding.
#include "text/utf8.h"

#include <gtest/gtest.h>

namespace {

struct DecodeCase {
  // Becomes the test name's suffix, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  // A std::string, so that a row can carry a NUL by giving its length.
  std::string input;
  std::string expected;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const DecodeCase& row, std::ostream* out) { *out << row.name; }


// U+FFFD in UTF-8; as a std::string it can be joined to literals with +.
const std::string R = "\xEF\xBF\xBD";

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

// Bytes that could begin a character share one R: E2 82 before z gives one. E0 80 AF gives three,
// since 80 cannot follow E0.
TEST_P(DecodeTest, ReplacesEachMaximalSubpart) {
  EXPECT_EQ(decode_lossy_utf8(GetParam().input), GetParam().expected);
}

// In cut_then_valid, C3 ends the broken sequence but is not consumed with it: it starts the next
// character.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTest,
    testing::Values(
        DecodeCase{"empty", "", ""},
        DecodeCase{"ascii_with_line_end", "a\n", "a\n"},
        DecodeCase{"valid_multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        DecodeCase{"lone_ff", "a\xFFz", "a" + R + "z"},
        DecodeCase{"lone_continuation", "\x80\xBF", R + R},
        DecodeCase{"truncated_three_byte", "\xE2\x82z", R + "z"},
        DecodeCase{"truncated_at_end", "ok\xF0\x9F\x98", "ok" + R},
        DecodeCase{"overlong_two_byte", "\xC0\xAF", R + R},
        DecodeCase{"overlong_three_byte", "\xE0\x80\xAF", R + R + R},
        DecodeCase{"surrogate", "\xED\xA0\x80", R + R + R},
        DecodeCase{"past_max_code_point", "\xF4\x90\x80\x80", R + R + R + R},
        DecodeCase{"f5_lead", "\xF5\x80", R + R},
        DecodeCase{"cut_then_valid", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
        DecodeCase{"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
