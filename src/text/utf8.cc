// Lossy UTF-8 decoding, one replacement per maximal ill-formed subpart.
#include "text/utf8.h"

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";

// Length of the sequence a lead byte announces, or 0 when it cannot start one.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The second byte has a narrower range after some lead bytes: that is what
// rules out overlong forms, surrogates and values past U+10FFFF.
bool valid_second(unsigned char lead, unsigned char byte) {
  switch (lead) {
    case 0xE0: return byte >= 0xA0 && byte <= 0xBF;
    case 0xED: return byte >= 0x80 && byte <= 0x9F;
    case 0xF0: return byte >= 0x90 && byte <= 0xBF;
    case 0xF4: return byte >= 0x80 && byte <= 0x8F;
    default: return byte >= 0x80 && byte <= 0xBF;
  }
}

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

}  // namespace

Utf8Sequence first_utf8_sequence(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const size_t length = sequence_length(lead);
  if (length == 0) return Utf8Sequence{1, false};
  // Take as many bytes as still form a valid prefix; a sequence cut short
  // is ill-formed as a whole, and the byte that broke it starts afresh.
  size_t good = 1;
  while (good < length && good < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[good]);
    const bool ok = good == 1 ? valid_second(lead, byte) : is_continuation(byte);
    if (!ok) break;
    ++good;
  }
  return Utf8Sequence{good, good == length};
}

std::string decode_lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Sequence sequence = first_utf8_sequence(bytes);
    if (sequence.valid)
      text.append(bytes.substr(0, sequence.length));
    else
      text += kReplacement;
    bytes.remove_prefix(sequence.length);
  }
  return text;
}
