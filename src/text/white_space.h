// Trimming by the Unicode White_Space property, for hand-edited files.
#pragma once

#include <string_view>

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The text without White_Space characters at either end. The text is
// expected to be valid UTF-8; bytes that do not decode are never trimmed.
std::string_view trim_white_space(std::string_view text);
