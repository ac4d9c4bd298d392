// Splitting text at a separator, keeping empty pieces.
#pragma once

#include <string_view>
#include <vector>

// Every piece between separators, in order, including an empty last piece
// after a trailing separator. The empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator);
