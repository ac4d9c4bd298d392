// decode_lossy_utf8 on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "text/utf8.h"

// libFuzzer calls the target by this name.
extern "C" int LLVMFuzzerTestOneInput(  // NOLINT(readability-identifier-naming)
    const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = decode_lossy_utf8(bytes);
  require(is_valid_utf8(text), "the decoded text is valid UTF-8");
  if (is_valid_utf8(bytes)) require(text == bytes, "valid input comes back unchanged");
  // Each byte gives at most one U+FFFD of three bytes.
  require(text.size() <= 3 * bytes.size(), "at most three bytes out per byte in");
  require(decode_lossy_utf8(text) == text, "decoding twice changes nothing");
  return 0;
}
