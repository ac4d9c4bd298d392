// Running one command line through the shell and capturing what it writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct ShellOutput {
  std::string stdout;            // decoded as UTF-8, invalid bytes replaced, never trimmed
  std::int32_t exit_status = 0;  // exit code; 1 after a signal; 126 when not started
  std::string stderr;
};

// Runs `interpreter -c line` with standard input on /dev/null and both
// output streams captured. Never prints and never fails: a shell that cannot
// be started gives empty stdout, status 126 and the error in stderr.
ShellOutput run_shell(std::string_view interpreter, std::string_view line);

// The word in single quotes, so that bash reads it as one literal word
// whatever bytes it holds.
std::string quote_word(std::string_view word);

// Whether a program of that name is on PATH: an executable file, not a
// directory, in one of PATH's directories (find_program).
bool find_on_path(std::string_view program);
