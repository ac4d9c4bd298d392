// The readers of optimus-manager's answers on arbitrary client output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "optimus/optimus.h"
#include "shell/shell.h"

namespace {

bool has_line_starting_with(std::string_view text, std::string_view prefix) {
  size_t start = 0;
  while (true) {
    if (text.substr(start).starts_with(prefix)) return true;
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

// libFuzzer calls the target by this name.
extern "C" int LLVMFuzzerTestOneInput(  // NOLINT(readability-identifier-naming)
    const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool names_nvidia = naive_contains(text, "nvidia");
  const GpuMode mode = parse_mode_answer(text);
  const GpuMode startup = parse_startup_answer(text);
  require(mode == GpuMode::Intel || names_nvidia, "nvidia mode only from an answer naming it");
  require(startup == GpuMode::Intel || names_nvidia,
          "nvidia startup only from an answer naming it");
  if (!has_line_starting_with(text, "Current mode:") &&
      !has_line_starting_with(text, "Current GPU mode :")) {
    require(mode == parse_gpu_mode(text), "without a mode line the answer is read as a whole");
  }
  if (!has_line_starting_with(text, "Startup mode") &&
      !has_line_starting_with(text, "GPU mode for next startup :")) {
    require(startup == parse_gpu_mode(text),
            "without a startup line the answer is read as a whole");
  }
  // The same bytes as the client's streams: the line shown is one line.
  ShellOutput output;
  output.stdout = std::string(text.substr(0, size / 2));
  output.stderr = std::string(text.substr(size / 2));
  output.exit_status = 1;
  const std::string line = client_failure_line(output);
  require(!line.empty() && line.find('\n') == std::string::npos, "one line, never empty");
  return 0;
}
