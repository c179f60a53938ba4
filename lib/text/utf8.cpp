/*
 * Checks UTF-8 in two ways that accept the same sequences. The whole-text check skips ASCII in
 * words, decodes longer sequences and tests the code point's range. The single-sequence check
 * narrows the range of the second byte instead, which lets it report how many bytes fitted before
 * a failure.
 */
#include "lib/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace qel::text {

bool valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof(word));
      // The mask picks the top bit of each of the eight bytes, so the test does not depend on byte
      // order.
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    // A word that failed the mask can still begin with ASCII; those bytes are stepped over singly.
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // 0xc0 and 0xc1 could only encode values below 0x80, so leaving them out here spares two-byte
    // forms a range check later.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char cc = p[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms show up as values too small for their length: e0 9f bf decodes to 0x7ff.
    if (len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) return false;
    i += len;
  }
  return true;
}

Utf8Sequence utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return {.valid = 1};
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    if (lead == 0xe0) lo = 0xa0;  // no overlong forms
    if (lead == 0xed) hi = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    if (lead == 0xf0) lo = 0x90;  // no overlong forms
    if (lead == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return {.invalid = 1};
  }
  for (std::size_t k = 1; k < len; ++k) {
    // The `k` bytes before the end all fitted: e2 82 alone gives invalid = 2 and truncated.
    if (i + k >= s.size()) return {.invalid = k, .truncated = true};
    // Only the second byte has a narrowed range. In ed a0 80, a0 exceeds 0x9f at k = 1, so just
    // the lead byte is reported.
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xbf;
    if (b(k) < min || b(k) > max) return {.invalid = k};
  }
  return {.valid = len};
}

}  // namespace qel::text
