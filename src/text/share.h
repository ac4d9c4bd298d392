// A part of a whole as a percentage, for the share of time the GPU is awake.
#pragma once

#include <string>

// Whole percents, rounded: "27%". None (or an empty whole) is "0%" and all
// is "100%"; a part that rounds to either without being none or all is
// "under 1%" or "over 99%", so that a GPU awake for a moment never reads as
// never awake.
std::string share_text(long long part, long long whole);
