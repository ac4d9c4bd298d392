// The two unit-status queries on arbitrary systemctl output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "services/services.h"

// libFuzzer calls the target by this name.
extern "C" int LLVMFuzzerTestOneInput(  // NOLINT(readability-identifier-naming)
    const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  require(status_says_active(text) == !naive_contains(text, "inactive"),
          "active exactly when \"inactive\" is absent");
  require(status_says_enabled(text) == naive_contains(text, "enabled;"),
          "enabled exactly when \"enabled;\" is present");
  return 0;
}
