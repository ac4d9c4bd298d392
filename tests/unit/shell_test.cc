// run_shell against the real bash, and quoting for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/shell.h"

namespace {

TEST(RunShell, CapturesBothStreamsAndTheStatus) {
  const ShellOutput nothing = run_shell("bash", "exit 0");
  EXPECT_EQ(nothing.stdout, "");
  EXPECT_EQ(nothing.stderr, "");
  EXPECT_EQ(nothing.exit_status, 0);

  // Each stream goes to its own field with its line end kept, and a failing status comes back as
  // the shell gave it.
  const ShellOutput letter = run_shell("bash", "echo a; echo b >&2; exit 3");
  EXPECT_EQ(letter.stdout, "a\n");
  EXPECT_EQ(letter.stderr, "b\n");
  EXPECT_EQ(letter.exit_status, 3);
}

TEST(RunShell, ReplacesInvalidBytes) {
  // Octal 377 is the byte 0xFF, which is never valid in UTF-8; it comes back as the three bytes of
  // U+FFFD. The expected literal is split because "b" would otherwise be read as another hex
  // digit.
  const ShellOutput out = run_shell("bash", "printf 'a\\377b'");
  EXPECT_EQ(out.stdout, "a\xEF\xBF\xBD" "b");
}

TEST(RunShell, StandardInputIsEmpty) {
  // cat returns at once only if its input is already at its end; an inherited terminal would leave
  // the test waiting.
  const ShellOutput out = run_shell("bash", "cat; echo done");
  EXPECT_EQ(out.stdout, "done\n");
}

TEST(RunShell, SignalGivesStatusOne) {
  // `$$` is the shell itself, so it dies without an exit status of its own and 1 is given in its
  // place, whichever signal it was.
  EXPECT_EQ(run_shell("bash", "kill -KILL $$").exit_status, 1);
  EXPECT_EQ(run_shell("bash", "kill -TERM $$").exit_status, 1);
}

TEST(RunShell, ChildHasDefaultSigpipeAndEmptyMask) {
  // The tool ignores SIGPIPE for itself; a child must not inherit that.
  const ShellOutput out = run_shell("bash", "grep -E '^(SigIgn|SigBlk)' /proc/self/status");
  // Signal n is bit n - 1 in these masks, so SIGPIPE, 13, is 0x1000.
  const unsigned long sigpipe_bit = 1ul << (13 - 1);
  for (const char* field : {"SigIgn:", "SigBlk:"}) {
    const size_t at = out.stdout.find(field);
    ASSERT_NE(at, std::string::npos) << out.stdout;
    // Both field names are seven characters long; stoul skips the tab after them and stops at the
    // line end.
    const unsigned long mask = std::stoul(out.stdout.substr(at + 7), nullptr, 16);
    EXPECT_EQ(mask & sigpipe_bit, 0u) << field;
    // Only the blocked mask must be wholly empty; other ignored signals may come from whatever
    // started the test.
    if (std::string(field) == "SigBlk:") {
      EXPECT_EQ(mask, 0u);
    }
  }
}

TEST(RunShell, DrainsAFullStderrBeforeStdout) {
  // More than a pipe holds on stderr first: reading only stdout would stall.
  const ShellOutput out =
      run_shell("bash", "head -c 1048576 /dev/zero | tr '\\0' e >&2; printf done");
  EXPECT_EQ(out.stderr.size(), 1048576u);
  EXPECT_EQ(out.stderr.find_first_not_of('e'), std::string::npos);
  EXPECT_EQ(out.stdout, "done");
  EXPECT_EQ(out.exit_status, 0);
}

TEST(RunShell, ShellNotFoundGivesStatus126) {
  const char* old_path = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer from getenv.
  const std::string saved = old_path ? old_path : "";
  const std::filesystem::path empty_dir = std::filesystem::temp_directory_path() / "kelpo-no-bash";
  std::filesystem::create_directories(empty_dir);
  setenv("PATH", empty_dir.c_str(), 1);
  const ShellOutput out = run_shell("bash", "echo hi");
  // PATH belongs to the whole process, so it is put back before any check.
  setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove(empty_dir);
  EXPECT_EQ(out.stdout, "");
  EXPECT_EQ(out.exit_status, 126);
  EXPECT_EQ(out.stderr, "No such file or directory (os error 2)");
}

TEST(QuoteWord, BashReadsOneLiteralWord) {
  const std::string words[] = {
      "plain", "", "a b", "a'b", "'", "''", "$(id)", "`id`", "x; touch /tmp/owned",
      "line\nbreak", "-n", "\\", "\"q\"", "*", "~", "a\xFF" "b",
  };
  for (const std::string& word : words) {
    // The first count is 0, as the shell has no arguments; after `set --` it must be 1. A word
    // that was split would give 2 or more, and a lost empty word 0.
    const ShellOutput out = run_shell("bash", "printf '%s|%s' \"$#\" " + quote_word(word) +
                                                  " ; set -- " + quote_word(word) +
                                                  "; printf '|%s' \"$#\"");
    EXPECT_EQ(out.exit_status, 0) << word;
    // printf echoes the word back; the invalid byte comes back replaced.
    std::string expected_word = word == "a\xFF" "b" ? "a\xEF\xBF\xBD" "b" : word;
    EXPECT_EQ(out.stdout, "0|" + expected_word + "|1") << word;
  }
}

}  // namespace
