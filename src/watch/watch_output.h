// The watch's lines on their way to standard output, which never holds the
// watch up: while a reader takes no more (a pipe nobody reads), the lines
// wait here up to a bound and the GPU is still read; those beyond the bound
// are counted, and said once the output takes lines again.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unistd.h>

#include "watch/wake_log.h"

// The lines kept while the output takes none, the oldest: their times say
// where the blocked span began, and the line after them how much it hid.
inline constexpr size_t kMostLinesWaiting = 16;

struct WatchOutput {
  int fd = STDOUT_FILENO;
  std::deque<std::string> waiting;         // whole lines, with their line ends
  int dropped = 0;                         // since the output last took them all
  int not_shown = 0;                       // in the whole watch
  std::optional<long long> blocked_since;  // ms: since a line had to wait
  // The watch has ended: its summary says what was not shown.
  bool ended = false;
};

// Queues LINE (with its line end), beyond the bound only where KEPT (the
// summary), and writes what the output takes now.
void say(WatchOutput& output, std::string line, const WatchTime& now, bool kept = false);

// Writes the lines waiting as far as the output takes them without waiting
// (poll, never O_NONBLOCK: the open file is shared with other programs);
// once it has taken them all after some were dropped, the line "HH:MM:SS N
// lines not shown: the output was blocked for SPAN", but for a watch that
// has ended. True when none waits. A write that fails throws OutputLost.
bool write_waiting(WatchOutput& output, const WatchTime& now);

// What the summary adds: "; N lines not shown", or nothing.
std::string not_shown_text(const WatchOutput& output);
