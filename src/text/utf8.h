// Turning captured bytes into text: invalid UTF-8 becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The UTF-8 sequence that the bytes start with: `length` bytes, either a
// well-formed character or a maximal ill-formed subpart (at least one byte).
struct Utf8Sequence {
  size_t length = 0;
  bool valid = false;
};

// The first sequence of non-empty bytes.
Utf8Sequence first_utf8_sequence(std::string_view bytes);

// Copies well-formed UTF-8 unchanged and replaces every maximal ill-formed
// subpart with one U+FFFD, the practice the Unicode standard recommends.
std::string decode_lossy_utf8(std::string_view bytes);
