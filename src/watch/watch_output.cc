// A line is written only once poll says the output takes more, and in
// pieces a pipe with room for one more page takes whole, so that no write
// waits.
#include "watch/watch_output.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <string_view>

#include "console/console.h"

namespace {

// Whether the output takes more now; its errors (a reader gone) show in
// the write that follows.
bool takes_more(int fd) {
  while (true) {
    pollfd waited{fd, POLLOUT, 0};
    const int ready = poll(&waited, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    return ready != 0;
  }
}

std::string lines_text(int count) {
  return std::to_string(count) + (count == 1 ? " line" : " lines");
}

}  // namespace

void say(WatchOutput& output, std::string line, const WatchTime& now, bool kept) {
  if (!kept && output.waiting.size() >= kMostLinesWaiting) {
    ++output.dropped;
    ++output.not_shown;
    return;
  }
  output.waiting.push_back(std::move(line));
  write_waiting(output, now);
}

bool write_waiting(WatchOutput& output, const WatchTime& now) {
  while (!output.waiting.empty()) {
    if (!takes_more(output.fd)) {
      if (!output.blocked_since) output.blocked_since = now.ms;
      return false;
    }
    std::string& line = output.waiting.front();
    const size_t piece = std::min<size_t>(line.size(), PIPE_BUF);
    if (const int error = write_fully(output.fd, std::string_view(line).substr(0, piece)))
      throw OutputLost{error};
    line.erase(0, piece);
    if (!line.empty()) continue;
    output.waiting.pop_front();
    if (output.waiting.empty() && output.dropped > 0 && !output.ended) {
      output.waiting.push_back(
          now.clock + " " + lines_text(output.dropped) + " not shown: the output was blocked for " +
          duration_text(now.ms - output.blocked_since.value_or(now.ms)) + "\n");
      output.dropped = 0;
    }
  }
  output.blocked_since.reset();
  return true;
}

std::string not_shown_text(const WatchOutput& output) {
  return output.not_shown > 0 ? "; " + lines_text(output.not_shown) + " not shown" : "";
}
