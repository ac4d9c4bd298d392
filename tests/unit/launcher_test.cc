// Starting the user's program with render offload: its environment, its
// arguments passed without a shell, and the status and messages of `run`
// for each way a program ends.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "captured_stdout.h"
#include "launcher/launcher.h"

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

struct LaunchCase {
  const char* name;
  std::vector<std::string> words;
  std::int32_t status;
  std::string output;
};

void PrintTo(const LaunchCase& row, std::ostream* out) { *out << row.name; }

class LaunchWithOffloadTest : public testing::TestWithParam<LaunchCase> {
 protected:
  // An offload variable already set to another value, and one of the user's.
  void SetUp() override {
    setenv("__GLX_VENDOR_LIBRARY_NAME", "mesa", 1);
    setenv("KELPO_TEST_KEPT", "kept", 1);
  }
  void TearDown() override {
    unsetenv("__GLX_VENDOR_LIBRARY_NAME");
    unsetenv("KELPO_TEST_KEPT");
  }
};

TEST_P(LaunchWithOffloadTest, EndsAsTheProgramDid) {
  const LaunchCase& row = GetParam();
  struct sigaction int_before {};
  struct sigaction quit_before {};
  sigaction(SIGINT, nullptr, &int_before);
  sigaction(SIGQUIT, nullptr, &quit_before);
  LaunchResult result;
  std::string output;
  {
    CapturedStdout captured;
    result = launch_with_offload(row.words);
    output = captured.text();
  }
  EXPECT_EQ(result.status, row.status);
  EXPECT_TRUE(result.steps_after_succeeded);
  EXPECT_EQ(output, row.output);
  // Ctrl-C is the tool's again once the program has ended.
  struct sigaction int_after {};
  struct sigaction quit_after {};
  sigaction(SIGINT, nullptr, &int_after);
  sigaction(SIGQUIT, nullptr, &quit_after);
  EXPECT_EQ(int_after.sa_handler, int_before.sa_handler);
  EXPECT_EQ(quit_after.sa_handler, quit_before.sa_handler);
}

const std::string kStarting = "==> Starting program\n";
const std::string kFinished = "==> Finished program\n";
std::string signal_error(const char* name) {
  return std::string("Error: Program was terminated by signal ") + name + "!\n";
}
const std::string kCannotStart = "Error: Failed to start the command!\n";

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
        LaunchCase{"program_not_found_cannot_start",
                   {"kelpo-test-no-such-program", "-info"},
                   127,
                   kStarting + kCannotStart +
                       "==> kelpo-test-no-such-program: No such file or directory\n"},
        LaunchCase{"directory_cannot_start",
                   {"/"},
                   127,
                   kStarting + kCannotStart + "==> /: Permission denied\n"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
