// Shares are compared as fractions of each function's own count, since the
// functions' counters need not add up to the same span to the millisecond.
#include "nvidia/runtime_times.h"

#include "nvidia/kernel_files.h"
#include "text/digits.h"

std::optional<RuntimeTimes> read_runtime_times(const std::string& directory) {
  const auto milliseconds = [&directory](const char* counter) -> std::optional<long long> {
    // The digit and length checks come before the conversion below, so std::stoll never meets text
    // it would throw on, and the sum of two counts cannot overflow.
    const std::optional<std::string> text = read_kernel_value(directory + "/power/" + counter);
    // 15 digits are 30,000 years.
    if (!text || !is_decimal_digits(*text) || text->size() > 15) return std::nullopt;
    return std::stoll(*text);
  };
  const std::optional<long long> active = milliseconds("runtime_active_time");
  const std::optional<long long> suspended = milliseconds("runtime_suspended_time");
  if (!active || !suspended) return std::nullopt;
  return RuntimeTimes{*active, *suspended};
}

std::vector<std::optional<RuntimeTimes>> times_between(
    const std::vector<std::optional<RuntimeTimes>>& start,
    const std::vector<std::optional<RuntimeTimes>>& end) {
  std::vector<std::optional<RuntimeTimes>> spans;
  for (size_t i = 0; i < end.size(); ++i) {
    if (i >= start.size() || !start[i] || !end[i] || end[i]->active_ms < start[i]->active_ms ||
        end[i]->suspended_ms < start[i]->suspended_ms) {
      // An empty entry holds the place, so index i names the same function in the result as in
      // `end`.
      spans.emplace_back();
      continue;
    }
    spans.push_back(RuntimeTimes{end[i]->active_ms - start[i]->active_ms,
                                 end[i]->suspended_ms - start[i]->suspended_ms});
  }
  return spans;
}

std::optional<ChipShare> chip_share(const std::vector<std::optional<RuntimeTimes>>& functions) {
  std::optional<ChipShare> most;
  // Starting below zero lets a function that was suspended throughout, with share 0, still be
  // chosen. On a tie the lower index stays.
  double most_share = -1;
  for (size_t i = 0; i < functions.size(); ++i) {
    const std::optional<RuntimeTimes>& times = functions[i];
    // Missing counts and an empty span both give 0 here, which also keeps the division below from
    // dividing by zero.
    const long long whole = times ? times->active_ms + times->suspended_ms : 0;
    if (whole <= 0) continue;
    const double share = static_cast<double>(times->active_ms) / static_cast<double>(whole);
    if (share > most_share) {
      most_share = share;
      most = ChipShare{times->active_ms, whole, i, false};
    }
  }
  // A share of 100% cannot be exceeded, so the other functions no longer matter.
  if (!most || most->active_ms == most->whole_ms) return most;
  for (size_t i = 0; i < functions.size(); ++i) {
    if (i == most->function) continue;
    // With 400 of 1000 ms here and 100 of 1000 ms on another function, the two may not have
    // overlapped, so 400 is only a lower bound.
    if (!functions[i] || functions[i]->active_ms > 0) most->at_least = true;
  }
  return most;
}
