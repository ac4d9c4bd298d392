// Unicode White_Space trimming over UTF-8 text.
#include "text/white_space.h"

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Every White_Space character is at most three bytes long in UTF-8, so the
// decoders below need only the one-, two- and three-byte forms.
char32_t continuation_bits(unsigned char byte) { return byte & 0x3Fu; }

bool is_continuation(unsigned char byte) { return (byte & 0xC0u) == 0x80u; }

// Length of the White_Space character at the start of text, or 0.
size_t space_at_front(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  if ((b0 & 0xE0u) == 0xC0u && text.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    if (!is_continuation(b1)) return 0;
    const char32_t c = (char32_t{b0 & 0x1Fu} << 6) | continuation_bits(b1);
    // An overlong form (C0 A0 for a space) does not decode: it is kept.
    return c >= 0x80 && is_white_space(c) ? 2 : 0;
  }
  if ((b0 & 0xF0u) == 0xE0u && text.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if (!is_continuation(b1) || !is_continuation(b2)) return 0;
    const char32_t c =
        (char32_t{b0 & 0x0Fu} << 12) | (continuation_bits(b1) << 6) | continuation_bits(b2);
    return c >= 0x800 && is_white_space(c) ? 3 : 0;
  }
  return 0;
}

// Length of the White_Space character at the end of text, or 0.
size_t space_at_back(std::string_view text) {
  for (size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    const auto first = static_cast<unsigned char>(tail[0]);
    if (length < 3 && is_continuation(first)) continue;  // not yet at the lead byte
    return space_at_front(tail) == length ? length : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (size_t n = space_at_front(text)) text.remove_prefix(n);
  while (size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}
