// Turning captured bytes into text: invalid UTF-8 becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

// Copies well-formed UTF-8 unchanged and replaces every maximal ill-formed
// subpart with one U+FFFD, the practice the Unicode standard recommends.
std::string decode_lossy_utf8(std::string_view bytes);
