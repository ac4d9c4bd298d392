// trim_white_space on arbitrary bytes, valid UTF-8 or not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "text/white_space.h"

// libFuzzer calls the target by this name.
extern "C" int LLVMFuzzerTestOneInput(  // NOLINT(readability-identifier-naming)
    const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view trimmed = trim_white_space(text);
  // An empty result passes whatever it points to; the bounds are compared for a non-empty one.
  require(trimmed.empty() || (trimmed.data() >= text.data() &&
                              trimmed.data() + trimmed.size() <= text.data() + text.size()),
          "the trimmed text lies inside the input");
  require(white_space_prefix(trimmed) == 0, "the trimmed text starts with no White_Space");
  require(white_space_suffix(trimmed) == 0, "the trimmed text ends with no White_Space");
  // The offsets below need a view inside text, which was not required of an empty one, so an empty
  // result is judged by the whole input.
  if (trimmed.empty()) {
    require(all_white_space(text), "only an all-White_Space text trims to nothing");
  } else {
    const auto front = static_cast<size_t>(trimmed.data() - text.data());
    // With 8 bytes in, 2 cut at the front and 5 kept, back is 8 - 2 - 5 = 1. The subtraction
    // relies on the bounds required above.
    const size_t back = text.size() - front - trimmed.size();
    require(all_white_space(text.substr(0, front)), "only White_Space is cut at the front");
    require(all_white_space(text.substr(text.size() - back)),
            "only White_Space is cut at the back");
  }
  require(trim_white_space(trimmed) == trimmed, "trimming twice changes nothing");
  return 0;
}
