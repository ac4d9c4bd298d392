// The functions' time counters as read, the counts over a span, and the
// share of time on they prove for the chip.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "nvidia/runtime_times.h"
#include "scratch_dir.h"
#include "sysfs_fixture.h"

namespace {

using Times = std::optional<RuntimeTimes>;
constexpr Times kNone = std::nullopt;

Times times(long long active, long long suspended) { return RuntimeTimes{active, suspended}; }

TEST(RuntimeTimes, ReadOnlyAsTwoCounts) {
  const std::pair<const char*, const char*> rows[] = {
      {"2500\n", "7500\n"}, {"2500\n", nullptr}, {"-1\n", "7500\n"}, {"", "7500\n"},
      {"12 ms\n", "7500\n"}, {"9999999999999999\n", "1\n"},
  };
  for (const auto& [active, suspended] : rows) {
    SCOPED_TRACE(active);
    ScratchDir dir;
    if (active != nullptr) fixture::write_file(dir.path() + "/power/runtime_active_time", active);
    if (suspended != nullptr)
      fixture::write_file(dir.path() + "/power/runtime_suspended_time", suspended);
    const Times read = read_runtime_times(dir.path());
    const bool good = std::string(active) == "2500\n" && suspended != nullptr;
    ASSERT_EQ(read.has_value(), good);
    if (good) {
      EXPECT_EQ((std::pair{read->active_ms, read->suspended_ms}), (std::pair{2500LL, 7500LL}));
    }
  }
}

TEST(RuntimeTimes, CountsOverASpanOnlyWhereBothReadsHaveThem) {
  const std::vector<Times> spans = times_between(
      {times(100, 900), kNone, times(500, 500), times(10, 10)},
      {times(400, 1600), times(1, 1), times(100, 1500), times(10, 10), times(3, 3)});
  ASSERT_EQ(spans.size(), 5U);
  EXPECT_EQ((std::pair{spans[0]->active_ms, spans[0]->suspended_ms}), (std::pair{300LL, 700LL}));
  // Missing at the start; counted anew (a driver bound again); not there
  // at the start at all.
  EXPECT_FALSE(spans[1]);
  EXPECT_FALSE(spans[2]);
  EXPECT_EQ((std::pair{spans[3]->active_ms, spans[3]->suspended_ms}), (std::pair{0LL, 0LL}));
  EXPECT_FALSE(spans[4]);
}

// The chip is on at least as long as its most active function, and only
// known to be on exactly that long where no other function was active on
// its own (or the most active one was on throughout).
TEST(RuntimeTimes, TheShareTheCountersProve) {
  struct Row {
    const char* what;
    std::vector<Times> functions;
    std::optional<std::tuple<long long, long long, size_t, bool>> share;
  };
  const Row rows[] = {
      {"the GPU's function alone", {times(250, 750), times(0, 1000)}, {{250, 1000, 0, false}}},
      {"a sound server on the audio function, the GPU's in D3hot",
       {times(0, 1000), times(1000, 0)},
       {{1000, 1000, 1, false}}},
      {"two functions active at times", {times(300, 700), times(100, 900)}, {{300, 1000, 0, true}}},
      {"the most active one by its own count", {times(300, 700), times(310, 690), times(0, 999)},
       {{310, 1000, 1, true}}},
      {"another function not counted", {times(300, 700), kNone}, {{300, 1000, 0, true}}},
      {"on throughout: exact whatever the others", {times(1000, 0), times(100, 900), kNone},
       {{1000, 1000, 0, false}}},
      {"no function counted", {kNone, kNone}, std::nullopt},
      {"no time counted", {times(0, 0)}, std::nullopt},
      {"no functions", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::optional<ChipShare> share = chip_share(row.functions);
    ASSERT_EQ(share.has_value(), row.share.has_value());
    if (share) {
      EXPECT_EQ(std::tuple(share->active_ms, share->whole_ms, share->function, share->at_least),
                *row.share);
    }
  }
}

}  // namespace
