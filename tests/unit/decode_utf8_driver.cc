// Decodes records from standard input with decode_lossy_utf8 and writes the
// results to standard output, for the comparison with another decoder.
// A record is a 4-byte little-endian length followed by that many bytes;
// each answer has the same form.
#include <cstdint>
#include <cstdio>
#include <string>

#include "text/utf8.h"

namespace {

bool read_exactly(std::string& buffer, size_t size) {
  buffer.resize(size);
  return size == 0 || std::fread(buffer.data(), 1, size, stdin) == size;
}

void write_record(const std::string& bytes) {
  unsigned char length[4];
  for (int k = 0; k < 4; ++k) length[k] = static_cast<unsigned char>(bytes.size() >> (8 * k));
  std::fwrite(length, 1, 4, stdout);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

}  // namespace

int main() {
  std::string header;
  std::string input;
  while (read_exactly(header, 4)) {
    size_t size = 0;
    for (int k = 3; k >= 0; --k)
      size = (size << 8) | static_cast<unsigned char>(header[static_cast<size_t>(k)]);
    if (!read_exactly(input, size)) {
      std::fputs("decode_utf8_driver: record cut short\n", stderr);
      return 2;
    }
    write_record(decode_lossy_utf8(input));
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
