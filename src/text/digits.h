// Whether a text is a run of digits, for the numbers and hex values the
// kernel writes in /proc and sysfs.
#pragma once

#include <string_view>

// At least one character, each 0-9.
bool is_decimal_digits(std::string_view text);

// At least one character, each 0-9, a-f or A-F.
bool is_hex_digits(std::string_view text);
