#pragma once
// Unsigned LEB128 as the store encodings write it: seven bits a byte, least
// significant group first, the high bit set on every byte but the last.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::leb128 {

// Longest form of a 64-bit value.
inline constexpr std::size_t kMaxBytes = 10;

// Number of bytes of the shortest form of v (1 to 10).
constexpr std::size_t size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the shortest form of v to `out` (room for kMaxBytes); returns its
// length.
inline std::size_t encode(std::uint64_t v, std::uint8_t* out) {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(v);
  return n;
}

// What a value of a width may take: at most `max_bytes` bytes, the last of
// which is at most `last_max`.
struct Width {
  unsigned max_bytes;
  std::uint8_t last_max;
};

// The limits of a 16-, 32- or 64-bit value (any other width reads as 64).
constexpr Width width(unsigned bits) {
  if (bits == 16) return {3, 0x03};
  if (bits == 32) return {5, 0x0f};
  return {10, 0x01};
}

enum class Status : std::uint8_t {
  Ok,
  // The input ended inside the value.
  End,
  // The value did not end within its width, or its last byte is too large.
  TooLong,
};

struct Decoded {
  Status status = Status::Ok;
  std::uint64_t value = 0;
  // Bytes read, the offending byte included; on End, all of the input.
  std::size_t consumed = 0;
};

// Reads one value from the front of `in`. Over-long forms (zero groups with
// the high bit set) are accepted.
Decoded decode(std::span<const std::uint8_t> in, Width w);

}  // namespace qel::leb128
