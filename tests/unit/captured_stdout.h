// Standard output, where the tool's messages go, caught in a file for the
// length of one call.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

class CapturedStdout {
 public:
  CapturedStdout() {
    std::fflush(stdout);
    char name[] = "/tmp/kelpo-stdout-XXXXXX";
    file_ = mkstemp(name);
    unlink(name);
    saved_ = dup(STDOUT_FILENO);
    dup2(file_, STDOUT_FILENO);
  }
  ~CapturedStdout() {
    restore();
    close(file_);
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // What was written, without the SGR colour sequences.
  std::string text() {
    restore();
    std::string bytes;
    char buffer[4096];
    ssize_t got = 0;
    lseek(file_, 0, SEEK_SET);
    while ((got = read(file_, buffer, sizeof buffer)) > 0)
      bytes.append(buffer, static_cast<size_t>(got));
    std::string plain;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\x1b') {
        i = bytes.find('m', i);
        if (i == std::string::npos) break;
      } else {
        plain += bytes[i];
      }
    }
    return plain;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  int file_ = -1;
  int saved_ = -1;
};
