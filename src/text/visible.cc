// A terminal acts on control characters wherever they come from: a name
// holding ESC ] 2 ; ... BEL sets the window's title, ESC [ 2 J clears the
// screen, and a C1 CSI (U+009B) does the same on terminals that take it.
#include "text/visible.h"

#include "text/utf8.h"

namespace {

bool is_control(std::string_view character) {
  const auto first = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) return first < 0x20 || first == 0x7f;
  return character.size() == 2 && first == 0xC2 && static_cast<unsigned char>(character[1]) <= 0x9F;
}

void append_escaped(std::string& shown, std::string_view bytes) {
  constexpr std::string_view kHex = "0123456789abcdef";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    shown += "\\x";
    shown += kHex[byte >> 4];
    shown += kHex[byte & 0xf];
  }
}

}  // namespace

std::string visible_text(std::string_view bytes) {
  std::string shown;
  shown.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Sequence sequence = first_utf8_sequence(bytes);
    const std::string_view character = bytes.substr(0, sequence.length);
    bytes.remove_prefix(sequence.length);
    if (!sequence.valid || is_control(character))
      append_escaped(shown, character);
    else if (character == "\\")
      shown += "\\\\";
    else
      shown += character;
  }
  return shown;
}
