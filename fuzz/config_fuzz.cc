// parse_default_setting on arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "config/config.h"
#include "text/white_space.h"

// libFuzzer calls the target by this name.
extern "C" int LLVMFuzzerTestOneInput(  // NOLINT(readability-identifier-naming)
    const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> value = parse_default_setting(text);
  if (!naive_contains(text, "default") || !naive_contains(text, "="))
    require(!value, "no setting without the key and an equals sign");
  if (!value) return 0;
  require(!naive_contains(*value, "\n"), "the value holds no line end");
  require(!naive_contains(*value, "="), "the value ends at the second equals sign");
  require(naive_contains(text, *value), "the value is taken from the text");
  require(white_space_prefix(*value) == 0 && white_space_suffix(*value) == 0,
          "the value is trimmed");
  // A line written the way the tool writes it, put first, wins.
  const std::string written = "default = " + *value + "\n";
  require(parse_default_setting(written + std::string(text)) == value,
          "the written form reads back and the first line wins");
  return 0;
}
