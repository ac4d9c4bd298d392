// Starting the user's program with render offload: its environment, its
// arguments passed without a shell, and the status and messages of `run`
// for each way a program ends.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "captured_stdout.h"
#include "launcher/launcher.h"
#include "scratch_dir.h"
#include "shell/shell.h"
#include "text/split.h"

namespace {

const std::vector<std::string> kOffload = {"__NV_PRIME_RENDER_OFFLOAD=1",
                                           "__VK_LAYER_NV_optimus=NVIDIA_only",
                                           "__GLX_VENDOR_LIBRARY_NAME=nvidia"};

std::vector<std::string> with_offload(std::vector<std::string> entries) {
  entries.insert(entries.end(), kOffload.begin(), kOffload.end());
  return entries;
}

TEST(OffloadEnvironment, AddsOrReplacesTheThreeVariables) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> rows[] = {
      {{}, kOffload},
      {{"PATH=/usr/bin", "HOME=/home/lab"}, with_offload({"PATH=/usr/bin", "HOME=/home/lab"})},
      {{"__GLX_VENDOR_LIBRARY_NAME=mesa", "A=1"}, with_offload({"A=1"})},
      {{"__VK_LAYER_NV_optimus=", "__NV_PRIME_RENDER_OFFLOAD=0", "B=2"}, with_offload({"B=2"})},
      {{"__GLX_VENDOR_LIBRARY_NAME=nvidia", "__GLX_VENDOR_LIBRARY_NAME=mesa"}, kOffload},
      {{"__NV_PRIME_RENDER_OFFLOAD"}, kOffload},
      {{"__NV_PRIME_RENDER_OFFLOAD_PROVIDER=NVIDIA-G0", "X=__GLX_VENDOR_LIBRARY_NAME=a"},
       with_offload(
           {"__NV_PRIME_RENDER_OFFLOAD_PROVIDER=NVIDIA-G0", "X=__GLX_VENDOR_LIBRARY_NAME=a"})},
  };
  for (const auto& [environment, expected] : rows)
    EXPECT_EQ(offload_environment(environment), expected) << testing::PrintToString(environment);
}

// Each signal as bash's `kill -l` names it, the real-time ones included;
// the two the C library keeps for itself have no name there.
TEST(SignalName, AsKillDashLNamesThem) {
  const ShellOutput names =
      run_shell("bash", "for n in {1..64}; do printf '%s\\n' \"$(kill -l $n)\"; done");
  ASSERT_EQ(names.exit_status, 0) << names.stderr;
  const std::vector<std::string_view> lines = split(names.stdout, '\n');
  ASSERT_EQ(lines.size(), 65U) << names.stdout;
  for (int number = 1; number <= 64; ++number) {
    const std::string_view name = lines[static_cast<size_t>(number - 1)];
    // SIGIO has a second name, which the C library gives.
    const std::string expected = number == SIGIO ? "SIGPOLL"
                                 : name.empty()  ? std::to_string(number)
                                                 : "SIG" + std::string(name);
    EXPECT_EQ(signal_name(number), expected) << number;
  }
  EXPECT_EQ(signal_name(SIGRTMIN + 3), "SIGRTMIN+3");
}

struct LaunchCase {
  const char* name;
  std::vector<std::string> words;
  std::int32_t status;
  std::string output;
  // The row's own PATH, whatever the caller's; @ stands for a scratch tree
  // with a directory no one but root may search (locked), one with files
  // that may not be executed (plain: kelpo-test-plain, sh) and one with a
  // directory named sh (dir).
  std::string path = "/usr/bin:/bin";
};

void PrintTo(const LaunchCase& row, std::ostream* out) { *out << row.name; }

class LaunchWithOffloadTest : public testing::TestWithParam<LaunchCase> {
 protected:
  // An offload variable already set to another value, and one of the user's.
  void SetUp() override {
    setenv("__GLX_VENDOR_LIBRARY_NAME", "mesa", 1);
    setenv("KELPO_TEST_KEPT", "kept", 1);
    if (const char* path = getenv("PATH")) saved_path_ = path;
    const std::string& top = scratch_.path();
    for (const char* file : {"/plain/kelpo-test-plain", "/plain/sh"}) {
      std::filesystem::create_directories(top + "/plain");
      std::ofstream(top + file) << "#!/bin/sh\necho ran\n";
      chmod((top + file).c_str(), 0644);
    }
    std::filesystem::create_directories(top + "/dir/sh");
    std::filesystem::create_directories(top + "/locked");
    chmod((top + "/locked").c_str(), 0);
    std::string path = GetParam().path;
    for (size_t at = path.find('@'); at != std::string::npos; at = path.find('@', at + 1))
      path.replace(at, 1, top);
    setenv("PATH", path.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("__GLX_VENDOR_LIBRARY_NAME");
    unsetenv("KELPO_TEST_KEPT");
    setenv("PATH", saved_path_.c_str(), 1);
    chmod((scratch_.path() + "/locked").c_str(), 0755);
  }

 private:
  ScratchDir scratch_;
  std::string saved_path_ = "/usr/bin:/bin";
};

const std::string kStarting = "==> Starting program\n";
const std::string kFinished = "==> Finished program\n";
std::string signal_error(const char* name) {
  return std::string("Error: Program was terminated by signal ") + name + "!\n";
}
const std::string kCannotStart = "Error: Failed to start the command!\n";

TEST_P(LaunchWithOffloadTest, EndsAsTheProgramDid) {
  const LaunchCase& row = GetParam();
  struct sigaction int_before {};
  struct sigaction quit_before {};
  sigaction(SIGINT, nullptr, &int_before);
  sigaction(SIGQUIT, nullptr, &quit_before);
  sigset_t mask_before;
  sigprocmask(SIG_BLOCK, nullptr, &mask_before);
  LaunchResult result;
  std::string output;
  {
    CapturedStdout captured;
    result = launch_with_offload(row.words);
    output = captured.text();
  }
  EXPECT_EQ(result.status, row.status);
  EXPECT_EQ(result.started, row.output.find(kCannotStart) == std::string::npos);
  EXPECT_FALSE(result.lost_output);
  EXPECT_EQ(output, row.output);
  // SIGTERM and SIGHUP are held no longer.
  sigset_t mask_after;
  sigprocmask(SIG_BLOCK, nullptr, &mask_after);
  for (const int signal_number : {SIGTERM, SIGHUP, SIGCHLD})
    EXPECT_EQ(sigismember(&mask_after, signal_number), sigismember(&mask_before, signal_number))
        << signal_number;
  // Ctrl-C is the tool's again once the program has ended.
  struct sigaction int_after {};
  struct sigaction quit_after {};
  sigaction(SIGINT, nullptr, &int_after);
  sigaction(SIGQUIT, nullptr, &quit_after);
  EXPECT_EQ(int_after.sa_handler, int_before.sa_handler);
  EXPECT_EQ(quit_after.sa_handler, quit_before.sa_handler);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaunchWithOffloadTest,
    testing::Values(
        LaunchCase{"environment",
                   {"sh", "-c",
                    "printf '%s|%s|%s|%s\\n' \"$__NV_PRIME_RENDER_OFFLOAD\" "
                    "\"$__VK_LAYER_NV_optimus\" \"$__GLX_VENDOR_LIBRARY_NAME\" "
                    "\"$KELPO_TEST_KEPT\""},
                   0,
                   kStarting + "1|NVIDIA_only|nvidia|kept\n" + kFinished},
        LaunchCase{"arguments_reach_the_program_without_a_shell",
                   {"printf", "[%s]", "a b", "$HOME", "*", "'"},
                   0,
                   kStarting + "[a b][$HOME][*][']" + kFinished},
        LaunchCase{"exit_status_passed_on", {"sh", "-c", "exit 3"}, 3, kStarting + kFinished},
        LaunchCase{
            "path_with_a_slash_taken_as_is", {"/bin/sh", "-c", "exit 4"}, 4, kStarting + kFinished},
        LaunchCase{"sigterm_is_143",
                   {"sh", "-c", "kill -TERM $$"},
                   143,
                   kStarting + signal_error("SIGTERM") + kFinished},
        // The tool ignores SIGINT while it waits; the program must not.
        LaunchCase{"sigint_reaches_the_program",
                   {"sh", "-c", "kill -INT $$"},
                   130,
                   kStarting + signal_error("SIGINT") + kFinished},
        // No signal that dumps core: a piped core_pattern would reach the
        // host's crash handler whatever the core size limit.
        LaunchCase{"sigkill_is_137",
                   {"sh", "-c", "kill -KILL $$"},
                   137,
                   kStarting + signal_error("SIGKILL") + kFinished},
        LaunchCase{"sigint_to_the_tool_is_ignored_while_it_waits",
                   {"sh", "-c", "kill -INT $PPID; kill -QUIT $PPID; exit 5"},
                   5,
                   kStarting + kFinished},
        // The parent is this test: the signal it is sent comes back to the
        // program, which ends as its trap says, and so does the launch. The
        // loop runs until the trap does.
        LaunchCase{"sigterm_to_the_tool_is_passed_on",
                   {"sh", "-c", "trap 'exit 9' TERM; kill -TERM $PPID; while :; do :; done"},
                   9,
                   kStarting + kFinished},
        LaunchCase{"sighup_to_the_tool_is_passed_on",
                   {"sh", "-c", "trap 'exit 8' HUP; kill -HUP $PPID; while :; do :; done"},
                   8,
                   kStarting + kFinished},
        LaunchCase{"sigterm_passed_on_ends_a_program_without_a_trap",
                   {"sh", "-c", "kill -TERM $PPID; while :; do :; done"},
                   143,
                   kStarting + signal_error("SIGTERM") + kFinished},
        // A real-time signal has no abbreviation of its own.
        LaunchCase{"real_time_signal_named_as_kill_names_it",
                   {"bash", "-c", "kill -s RTMIN+3 $$"},
                   128 + SIGRTMIN + 3,
                   kStarting + signal_error("SIGRTMIN+3") + kFinished},
        LaunchCase{"program_not_found_cannot_start",
                   {"kelpo-test-no-such-program", "-info"},
                   127,
                   kStarting + kCannotStart +
                       "==> kelpo-test-no-such-program: No such file or directory\n"},
        // A directory of PATH that cannot be searched (as after `su` without
        // `-`, with root's PATH) is passed over, as the shell does.
        LaunchCase{"not_found_past_an_unsearchable_directory_cannot_start",
                   {"kelpo-test-no-such-program"},
                   127,
                   kStarting + kCannotStart +
                       "==> kelpo-test-no-such-program: No such file or directory\n",
                   "@/locked:/usr/bin:/bin"},
        LaunchCase{"found_but_not_executable_cannot_start",
                   {"kelpo-test-plain"},
                   127,
                   kStarting + kCannotStart + "==> kelpo-test-plain: Permission denied\n",
                   "@/locked:@/plain:/usr/bin:/bin"},
        LaunchCase{"a_directory_and_a_file_not_executable_are_passed_over",
                   {"sh", "-c", "exit 6"},
                   6,
                   kStarting + kFinished,
                   "@/dir:@/plain:/usr/bin:/bin"},
        LaunchCase{"directory_cannot_start",
                   {"/"},
                   127,
                   kStarting + kCannotStart + "==> /: Permission denied\n"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
