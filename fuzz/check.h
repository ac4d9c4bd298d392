// What the fuzz targets share: a check that survives NDEBUG, and reference
// answers written independently of the code under test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// Stops the run, so that libFuzzer keeps the input that broke the property.
inline void require(bool holds, const char* property) {
  if (holds) return;
  (void)std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

// Strict UTF-8 check by decoding: each sequence must give the code point in
// its shortest form, outside the surrogates and at most U+10FFFF.
inline bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    char32_t code_point = 0;
    char32_t smallest = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xE0u) == 0xC0u) {
      length = 2;
      code_point = lead & 0x1Fu;
      smallest = 0x80;
    } else if ((lead & 0xF0u) == 0xE0u) {
      length = 3;
      code_point = lead & 0x0Fu;
      smallest = 0x800;
    } else if ((lead & 0xF8u) == 0xF0u) {
      length = 4;
      code_point = lead & 0x07u;
      smallest = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if ((byte & 0xC0u) != 0x80u) return false;
      code_point = (code_point << 6) | (byte & 0x3Fu);
    }
    if (code_point < smallest || code_point > 0x10FFFF) return false;
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return false;
    i += length;
  }
  return true;
}

// The White_Space characters of the Unicode Character Database
// (PropList.txt), as UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// The length of the White_Space character the text starts with, or 0.
inline size_t white_space_prefix(std::string_view text) {
  for (const std::string_view space : kWhiteSpace)
    if (text.starts_with(space)) return space.size();
  return 0;
}

inline size_t white_space_suffix(std::string_view text) {
  for (const std::string_view space : kWhiteSpace)
    if (text.ends_with(space)) return space.size();
  return 0;
}

// Whether the text is made of White_Space characters only.
inline bool all_white_space(std::string_view text) {
  while (const size_t n = white_space_prefix(text)) text.remove_prefix(n);
  return text.empty();
}

// A plain search, written apart from std::string_view::find.
inline bool naive_contains(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t start = 0; start + word.size() <= text.size(); ++start) {
    size_t k = 0;
    while (k < word.size() && text[start + k] == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}
