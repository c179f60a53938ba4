/*
 * Decodes one unsigned LEB128 value, enforcing the limits of its width.
 */
#include "lib/leb128/leb128.h"

namespace qel::leb128 {

Decoded decode(std::span<const std::uint8_t> in, Width w) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < w.max_bytes; ++i) {
    if (i >= in.size()) return {Status::End, 0, in.size()};
    const std::uint8_t b = in[i];
    if (i + 1 == w.max_bytes) {
      // Rejects a continuation bit and excess value bits at once: 0x04 as third byte of a 16-bit
      // value would set bit 16.
      if (b > w.last_max) return {Status::TooLong, 0, i + 1};
      return {Status::Ok, value | std::uint64_t{b} << (7 * i), i + 1};
    }
    value |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) return {Status::Ok, value, i + 1};
  }
  return {Status::TooLong, 0, w.max_bytes};
}

}  // namespace qel::leb128
