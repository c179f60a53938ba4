/*
 * Appends JSON strings and decimal numbers to a caller's buffer and renders bytes as hexadecimal
 * text.
 */
#include "src/dfs/codec.h"

#include <cstring>

#include "lib/text/json.h"

namespace qel::dfs::codec {

void json_string(std::string& out, std::string_view text) {
  qel::text::append_json_string(out, text);
}

void json_number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits. Digits are stored lowest first and popped in reverse;
  // the do loop lets zero still give "0".
  char buf[20];
  std::size_t n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n != 0) out.push_back(buf[--n]);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace qel::dfs::codec
