// SIGTERM and SIGHUP held for a run: taken when the run looks, never acting
// on the test process itself, an ignored one left ignored, and the mask as
// it was afterwards. Passing them on to a program is in launcher_test.cc.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>

#include "launcher/held_signals.h"

namespace {

bool blocked(int signal_number) {
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal_number) == 1;
}

bool pending(int signal_number) {
  sigset_t waiting;
  sigpending(&waiting);
  return sigismember(&waiting, signal_number) == 1;
}

TEST(HeldSignals, TakesWhatCameSinceTheLastLookThenPutsTheMaskBack) {
  ASSERT_FALSE(blocked(SIGTERM));
  ASSERT_FALSE(blocked(SIGHUP));
  {
    HeldSignals held;
    EXPECT_TRUE(blocked(SIGTERM));
    EXPECT_TRUE(blocked(SIGHUP));
    EXPECT_EQ(held.take(), std::nullopt);
    raise(SIGHUP);
    raise(SIGTERM);
    // Both are taken; the higher number comes last.
    EXPECT_EQ(held.take(), SIGTERM);
    EXPECT_FALSE(pending(SIGTERM));
    EXPECT_FALSE(pending(SIGHUP));
    EXPECT_EQ(held.take(), std::nullopt);
    raise(SIGHUP);
    EXPECT_EQ(held.take(), SIGHUP);
  }
  EXPECT_FALSE(blocked(SIGTERM));
  EXPECT_FALSE(blocked(SIGHUP));
}

// As under nohup: a blocked signal is kept even when ignored, so an ignored
// one is not held, and stays ignored.
TEST(HeldSignals, AnIgnoredSignalIsNotHeld) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before {};
  sigaction(SIGHUP, &ignore, &before);
  {
    HeldSignals held;
    EXPECT_FALSE(blocked(SIGHUP));
    EXPECT_TRUE(blocked(SIGTERM));
    raise(SIGHUP);
    EXPECT_FALSE(pending(SIGHUP));
    EXPECT_EQ(held.take(), std::nullopt);
  }
  sigaction(SIGHUP, &before, nullptr);
}

}  // namespace
