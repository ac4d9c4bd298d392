// Splitting text at a separator, keeping empty pieces.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

// Every piece between separators, in order, including an empty last piece
// after a trailing separator. The empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator);

// The last line of the text that holds more than white space, without its
// line end or a carriage return before it; lines that start with
// `skip_prefix` (when it is not empty) are passed over.
std::optional<std::string_view> last_line_with_text(std::string_view text,
                                                    std::string_view skip_prefix = {});
