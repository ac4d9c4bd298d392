// The watch's output over a pipe of the test's own, whose reader stops
// reading and comes back, or leaves: no write waits for it, the lines kept
// come out in order, those past the bound are said, a reader gone is an
// error. A write that waited would hang: alarm() bounds each test.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "console/console.h"
#include "watch/watch_output.h"

namespace {

WatchTime at(long long ms) {
  const std::string seconds = std::to_string(ms / 1000);
  return WatchTime{ms, "12:00:" + (seconds.size() < 2 ? "0" + seconds : seconds)};
}

// A pipe of two pages, its reader the test's: poll says it takes more
// while a page is free, and the lines then written share that page.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(pipe2(ends_, O_CLOEXEC), 0);
    EXPECT_GT(fcntl(ends_[1], F_SETPIPE_SZ, 8192), 0);
    // A write to a reader gone fails, as kelpo has it, instead of killing.
    signal(SIGPIPE, SIG_IGN);
    alarm(20);
  }
  ~Pipe() {
    alarm(0);
    for (const int end : ends_) {
      if (end >= 0) close(end);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int writer() const { return ends_[1]; }
  // Filled by the test's own writes, which alone are non-blocking.
  void fill() {
    const int flags = fcntl(ends_[1], F_GETFL);
    fcntl(ends_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string page(4096, 'x');
    while (write(ends_[1], page.data(), page.size()) > 0) {
    }
    fcntl(ends_[1], F_SETFL, flags);
  }
  // All the reader may take now.
  std::string take() {
    std::string bytes;
    const int flags = fcntl(ends_[0], F_GETFL);
    fcntl(ends_[0], F_SETFL, flags | O_NONBLOCK);
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(ends_[0], buffer, sizeof buffer)) > 0)
      bytes.append(buffer, static_cast<size_t>(got));
    fcntl(ends_[0], F_SETFL, flags);
    return bytes;
  }
  void close_reader() {
    close(ends_[0]);
    ends_[0] = -1;
  }

 private:
  int ends_[2] = {-1, -1};
};

std::string line(int n) { return "12:00:01 line " + std::to_string(n) + "\n"; }

TEST(WatchOutput, ABlockedOutputKeepsTheFirstLinesAndSaysTheRest) {
  Pipe pipe;
  pipe.fill();
  WatchOutput output;
  output.fd = pipe.writer();
  const int said = static_cast<int>(kMostLinesWaiting) + 3;
  for (int n = 0; n < said; ++n) say(output, line(n), at(1000 + n));
  EXPECT_FALSE(write_waiting(output, at(2000)));
  EXPECT_EQ(pipe.take(), std::string(8192, 'x'));
  // The reader back: the lines kept, then what was not shown since the
  // first had to wait.
  EXPECT_TRUE(write_waiting(output, at(4000)));
  std::string expected;
  for (int n = 0; n < static_cast<int>(kMostLinesWaiting); ++n) expected += line(n);
  expected += "12:00:04 3 lines not shown: the output was blocked for 3.0 s\n";
  EXPECT_EQ(pipe.take(), expected);
  EXPECT_EQ(not_shown_text(output), "; 3 lines not shown");
  // Taken again at once: nothing more to say.
  say(output, line(99), at(5000));
  EXPECT_EQ(pipe.take(), line(99));
  EXPECT_EQ(not_shown_text(output), "; 3 lines not shown");
}

// Blocked at the end: the summary kept past the bound, and no line of
// what was not shown after it (the summary says it).
TEST(WatchOutput, TheEndIsKeptAndSaysWhatWasNotShown) {
  Pipe pipe;
  pipe.fill();
  WatchOutput output;
  output.fd = pipe.writer();
  for (int n = 0; n < static_cast<int>(kMostLinesWaiting) + 1; ++n) say(output, line(n), at(1000));
  output.ended = true;
  say(output, "summary" + not_shown_text(output) + "\n", at(2000), true);
  pipe.take();
  EXPECT_TRUE(write_waiting(output, at(3000)));
  std::string expected;
  for (int n = 0; n < static_cast<int>(kMostLinesWaiting); ++n) expected += line(n);
  EXPECT_EQ(pipe.take(), expected + "summary; 1 line not shown\n");
}

// A line longer than the pipe takes at once goes in pieces, whole in the
// end; none waits.
TEST(WatchOutput, ALongLineGoesInPieces) {
  Pipe pipe;
  WatchOutput output;
  output.fd = pipe.writer();
  std::string long_line(10000, 'p');
  long_line += "\n";
  say(output, long_line, at(1000));
  std::string got = pipe.take();
  EXPECT_LT(got.size(), long_line.size());
  while (!write_waiting(output, at(1000))) got += pipe.take();
  got += pipe.take();
  EXPECT_EQ(got, long_line);
}

TEST(WatchOutput, AReaderGoneIsLostOutput) {
  Pipe pipe;
  pipe.close_reader();
  WatchOutput output;
  output.fd = pipe.writer();
  try {
    say(output, line(1), at(1000));
    ADD_FAILURE() << "no error";
  } catch (const OutputLost& lost) {
    EXPECT_EQ(lost.error_number, EPIPE);
  }
}

}  // namespace
