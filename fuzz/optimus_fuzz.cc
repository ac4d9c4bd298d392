// The readers of optimus-manager's answers on arbitrary client output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "optimus/optimus.h"
#include "shell/shell.h"
#include "text/visible.h"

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
  if (size == 0) return 0;
  // The first byte picks the client's exit status, the rest is its stdout.
  const int status = data[0] % 3 == 0 ? 0 : data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  ShellOutput answer;
  answer.stdout = std::string(text);
  answer.exit_status = status;
  const bool names_nvidia = naive_contains(text, "nvidia");
  const ModeReading mode = parse_mode_answer(answer);
  const ModeReading startup = parse_startup_answer(answer);
  require(mode.mode != "nvidia" || names_nvidia, "nvidia mode only from an answer naming it");
  require(startup.mode != "nvidia" || names_nvidia, "nvidia startup only from an answer naming it");
  const bool has_mode_line = has_line_starting_with(text, "Current mode:") ||
                             has_line_starting_with(text, "Current GPU mode :");
  if (!has_mode_line) {
    // Without a mode line a failed client tells nothing, and a client that
    // did well is read as a whole, as old clients answered.
    if (status != 0) {
      require(!mode.mode && !mode.failure.empty(), "a failed client's mode is unknown, with why");
    } else {
      require(mode.mode == std::string(to_text(parse_gpu_mode(text))),
              "without a mode line the answer is read as a whole");
    }
  }
  require(status != 0 || mode.mode.has_value(), "a client that did well always gives a mode");
  // Which client answered comes from a mode line alone: the black-screen
  // hint is given only for the one that says "Current GPU mode :".
  require((mode.client != OptimusClient::Unknown) == has_mode_line,
          "the client is told by a mode line, and only by one");
  require(
      mode.client != OptimusClient::Legacy || has_line_starting_with(text, "Current GPU mode :"),
      "the client that switches at once only from its own mode line");
  if (!has_line_starting_with(text, "Startup mode") &&
      !has_line_starting_with(text, "GPU mode for next startup :") && status == 0) {
    require(startup.mode == std::string(to_text(parse_gpu_mode(text))),
            "without a startup line the answer is read as a whole");
  }
  // The same bytes as the client's streams: the line shown is one line.
  ShellOutput output;
  output.stdout = std::string(text.substr(0, text.size() / 2));
  output.stderr = std::string(text.substr(text.size() / 2));
  output.exit_status = 1;
  const std::string line = client_failure_line(output);
  require(!line.empty() && line.find('\n') == std::string::npos, "one line, never empty");
  // The line is shown escaped, as the client's own text is.
  require(
      !line.starts_with("Log at") || visible_text(output.stderr).find(line) != std::string::npos,
      "a Log at line is the reason only on stderr");
  return 0;
}
