// The kernel's runtime power-management time counters of the GPU's PCI
// functions (power/runtime_active_time and runtime_suspended_time, which a
// read never wakes), and the share of time the chip was on that they prove.
// Each function counts its own, and one suspended in D3hot counts as
// suspended though the chip is powered: the chip was on at least as long as
// its most active function, and exactly that long only where no other
// function was active on its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct RuntimeTimes {
  long long active_ms = 0;
  long long suspended_ms = 0;
};

// A function's two counters (DIRECTORY is its sysfs directory); nothing
// when either cannot be read or is not a count.
std::optional<RuntimeTimes> read_runtime_times(const std::string& directory);

// Each function's counts from START to END (the same functions in the same
// order); nothing for a function either lacks, or whose counts went back
// (its driver bound anew, which starts them over).
std::vector<std::optional<RuntimeTimes>> times_between(
    const std::vector<std::optional<RuntimeTimes>>& start,
    const std::vector<std::optional<RuntimeTimes>>& end);

// The chip's time on as the counters prove it: the most active function's.
struct ChipShare {
  long long active_ms = 0;
  long long whole_ms = 0;  // that function's active and suspended time
  size_t function = 0;     // its index among the functions given
  // Another function was active too, or could not be counted, and the most
  // active one was not active throughout: the chip may have been on longer.
  bool at_least = false;
};

// From each function's counts (nothing where a function has none); nothing
// where no function has counts over a span longer than none.
std::optional<ChipShare> chip_share(const std::vector<std::optional<RuntimeTimes>>& functions);
