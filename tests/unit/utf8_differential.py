"""Compares decode_lossy_utf8 with Python's bytes.decode("utf-8", "replace").

Both replace each maximal ill-formed subpart with one U+FFFD. The corpus is
generated from a fixed seed: every one- and two-byte string, three- and
four-byte strings around every boundary of the lead and continuation byte
ranges, truncated sequences, overlong forms, surrogates, values past
U+10FFFF, the old five- and six-byte forms, and random mixes.

Usage: utf8_differential.py DRIVER
"""

import random
import struct
import subprocess
import sys

# Bytes on either side of every range edge that matters to a decoder.
EDGES = sorted({0x00, 0x41, 0x7F, 0x80, 0x81, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF})


def encode_any(code_point, length):
    """The bit pattern of a code point in a sequence of the given length,
    whether or not that form is allowed: overlongs, surrogates and values
    past U+10FFFF included."""
    if length == 1:
        return bytes([code_point])
    lead_marks = {2: 0xC0, 3: 0xE0, 4: 0xF0, 5: 0xF8, 6: 0xFC}
    tail = []
    for _ in range(length - 1):
        tail.append(0x80 | (code_point & 0x3F))
        code_point >>= 6
    return bytes([lead_marks[length] | code_point] + tail[::-1])


def corpus(rng):
    yield b""
    for a in range(256):
        yield bytes([a])
        yield b"a" + bytes([a]) + b"z"
        for b in range(256):
            yield bytes([a, b])
    for a in range(0xC0, 0x100):
        for b in range(256):
            for c in EDGES:
                yield bytes([a, b, c])
    for a in range(0xE0, 0x100):
        for b in EDGES:
            for c in EDGES:
                for d in EDGES:
                    yield bytes([a, b, c, d])
    valid_points = [0x24, 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x20AC, 0xD7FF, 0xE000, 0xFFFD,
                    0xFFFF, 0x10000, 0x1F600, 0x10FFFF]
    for cp in valid_points:
        good = chr(cp).encode("utf-8")
        for cut in range(1, len(good)):
            yield good[:cut]
            yield good[:cut] + b"x"
            yield good[:cut] + good
            yield b"x" + good[:cut] + good[:cut]
        # Overlong forms: the same value in every longer sequence.
        for length in range(len(good) + 1, 7):
            yield encode_any(cp, length)
    for cp in list(range(0xD800, 0xE000, 0x3F)) + [0xDFFF]:
        yield encode_any(cp, 3)
        yield encode_any(cp, 3)[:2] + b"a"
    for cp in [0x110000, 0x13FFFF, 0x140000, 0x1FFFFF]:
        yield encode_any(cp, 4)
        yield encode_any(cp, 4)[:3]
    for cp in [0x200000, 0x3FFFFFF, 0x4000000, 0x7FFFFFFF]:
        yield encode_any(cp, 6 if cp >= 0x4000000 else 5)
    pieces = [chr(cp).encode("utf-8") for cp in valid_points] + [
        bytes([b]) for b in EDGES] + [encode_any(0xD800, 3), encode_any(0x2F, 2),
                                       encode_any(0x110000, 4)]
    for _ in range(30000):
        yield bytes(rng.randrange(256) for _ in range(rng.randrange(1, 24)))
    for _ in range(30000):
        parts = [rng.choice(pieces) for _ in range(rng.randrange(1, 12))]
        joined = b"".join(parts)
        if rng.random() < 0.3:
            joined = joined[:rng.randrange(len(joined) + 1)]
        yield joined


def main():
    driver = sys.argv[1]
    inputs = list(corpus(random.Random(20240601)))
    request = b"".join(struct.pack("<I", len(item)) + item for item in inputs)
    result = subprocess.run([driver], input=request, capture_output=True, check=True)
    answers = []
    data = result.stdout
    pos = 0
    while pos < len(data):
        (size,) = struct.unpack_from("<I", data, pos)
        answers.append(data[pos + 4:pos + 4 + size])
        pos += 4 + size
    if len(answers) != len(inputs):
        print(f"driver answered {len(answers)} of {len(inputs)} inputs")
        return 1
    mismatches = [(item, got) for item, got in zip(inputs, answers)
                  if got != item.decode("utf-8", "replace").encode("utf-8")]
    for item, got in mismatches[:20]:
        want = item.decode("utf-8", "replace").encode("utf-8")
        print(f"input {item.hex(' ')}: got {got.hex(' ')}, Python gives {want.hex(' ')}")
    print(f"{len(inputs)} inputs compared, {len(mismatches)} differ")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
