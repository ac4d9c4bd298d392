// Integer arithmetic only: the figures are milliseconds, exact as given.
#include "text/share.h"

std::string share_text(long long part, long long whole) {
  if (whole <= 0 || part <= 0) return "0%";
  if (part >= whole) return "100%";
  // part < whole here, and both fit: the counters are milliseconds since boot.
  const long long percent = (part * 200 + whole) / (whole * 2);
  if (percent == 0) return "under 1%";
  if (percent == 100) return "over 99%";
  return std::to_string(percent) + "%";
}
