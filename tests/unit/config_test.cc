// Reading the default-service setting out of the configuration text.
#include <gtest/gtest.h>

#include "config/config.h"

namespace {

// Runs parse_default_setting over small configuration texts, one per row, and compares the value
// it returns. The rows fix which line counts, where the value ends and what is trimmed.
struct ParseCase {
  const char* name;
  std::string text;
  // Nothing means no line sets the key; an empty string means a line sets it to an empty value.
  // Callers can tell the two apart.
  std::optional<std::string> expected;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const ParseCase& row, std::ostream* out) { *out << row.name; }


class ParseDefaultTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseDefaultTest, FindsTheFirstDefaultLine) {
  EXPECT_EQ(parse_default_setting(GetParam().text), GetParam().expected);
}

// The key must match exactly, case included, and a second equals sign ends the value. The last row
// trims U+00A0, U+3000, U+2003 and U+0085; its literal is split because the d of default would be
// read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseDefaultTest,
    testing::Values(
        ParseCase{"written_form", "default = bumblebee", "bumblebee"},
        ParseCase{"no_spaces", "default=optimus", "optimus"},
        ParseCase{"tabs_and_crlf", "\tdefault\t=\toptimus \r\n", "optimus"},
        ParseCase{"second_equals_ends_value", "default = bumblebee = optimus", "bumblebee"},
        ParseCase{"first_of_two_wins", "default = bumblebee\ndefault = optimus\n", "bumblebee"},
        ParseCase{"empty_value", "default =\n", ""},
        ParseCase{"empty_value_before_second_equals", "default==optimus", ""},
        ParseCase{"other_word_unchanged", "default = nvidia", "nvidia"},
        ParseCase{"later_line", "# kelpo\nother = 1\n default = bumblebee", "bumblebee"},
        ParseCase{"capital_key", "Default = bumblebee", std::nullopt},
        ParseCase{"commented_key", "#default = bumblebee", std::nullopt},
        ParseCase{"no_equals", "default\n", std::nullopt},
        ParseCase{"word_inside_key", "defaults = bumblebee", std::nullopt},
        ParseCase{"empty_text", "", std::nullopt},
        ParseCase{"unicode_spaces_trimmed", "\xC2\xA0" "default\xE3\x80\x80=\xE2\x80\x83optimus\xC2\x85",
                  "optimus"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
