// visible_text on arbitrary bytes: nothing a terminal obeys comes out, and
// the escapes can be read back into the bytes that went in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "text/visible.h"

namespace {

// Whether a terminal could take the text as control: a C0 byte, DEL, or a
// C1 control in its UTF-8 form.
bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes back from the shown text: \\ a backslash, \xNN a byte; false
// for any other use of a backslash.
bool read_back(std::string_view shown, std::string& bytes) {
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      bytes += shown[i];
      continue;
    }
    if (i + 1 < shown.size() && shown[i + 1] == '\\') {
      bytes += '\\';
      ++i;
      continue;
    }
    if (i + 3 >= shown.size() || shown[i + 1] != 'x') return false;
    const int high = hex_value(shown[i + 2]);
    const int low = hex_value(shown[i + 3]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high * 16 + low);
    i += 3;
  }
  return true;
}

}  // namespace

// libFuzzer calls the target by this name.
extern "C" int LLVMFuzzerTestOneInput(  // NOLINT(readability-identifier-naming)
    const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string shown = visible_text(bytes);
  require(is_valid_utf8(shown), "the shown text is valid UTF-8");
  require(!has_control(shown), "no control character is shown as it is");
  std::string back;
  require(read_back(shown, back), "every backslash starts an escape");
  require(back == bytes, "the escapes read back into the bytes");
  if (is_valid_utf8(bytes) && !has_control(bytes) && bytes.find('\\') == std::string_view::npos)
    require(shown == bytes, "printable UTF-8 stays as it is");
  return 0;
}
