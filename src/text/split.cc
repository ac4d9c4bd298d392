// Splitting text at a separator.
#include "text/split.h"

#include "text/white_space.h"

// Cuts text into views that borrow the caller's buffer, which must outlive them; the last-line
// search filters those same pieces.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    // After a trailing separator this equals the text's size, which substr accepts: "a," gives "a"
    // and "".
    start = end + 1;
  }
}

std::optional<std::string_view> last_line_with_text(std::string_view text,
                                                    std::string_view skip_prefix) {
  std::optional<std::string_view> last;
  for (std::string_view line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim_white_space(line).empty()) continue;
    // Every line starts with an empty prefix, so without the first test none would remain.
    if (!skip_prefix.empty() && line.starts_with(skip_prefix)) continue;
    last = line;
  }
  return last;
}
