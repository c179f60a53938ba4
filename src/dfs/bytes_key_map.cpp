/*
 * Turns byte-string keys into hexadecimal text and back; encoding writes lower case only, while
 * decoding takes both cases.
 */
#include "src/dfs/bytes_key_map.h"

#include "src/dfs/codec.h"

namespace qel::dfs::bytes_key_map {

namespace {

// Yields 0 to 15, or -1 as the mark hex_decode tests before it joins two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> key) { return codec::hex_lower(key); }

qel_error::Result<Bytes> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                           "hex key length must be even");
  }
  // The length is even by now, so index 2 * i + 1 stays inside the text; empty text gives an empty
  // key.
  Bytes key(hex.size() / 2);
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                             "hex key contains a non-hex character");
    }
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

}  // namespace qel::dfs::bytes_key_map
