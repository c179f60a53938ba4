/*
 * Turns integers, texts and byte strings into varint-prefixed bytes and reads them back with
 * checks. The Sink helpers all end in put, while the Reader methods build on byte, uvarint and
 * take over the primitive reader. Its failures are passed on unchanged; a value refused here goes
 * through failed(), which also marks the primitive reader as failed so that later reads stop too.
 */
#include "src/meta/store/codec/encoding.h"

#include <cstring>

#include "lib/text/utf8.h"

namespace qel::meta::store::codec {

void Sink::uvarint(std::uint64_t v) {
  std::uint8_t buf[qel::leb128::kMaxBytes];
  put(buf, qel::leb128::encode(v, buf));
}

// The prefix counts bytes, not characters. The content is written unchecked, but Reader::text
// refuses invalid UTF-8, so callers must pass valid text.
void Sink::text(std::string_view s) {
  uvarint(s.size());
  put(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void Sink::bytes(std::span<const std::uint8_t> b) {
  uvarint(b.size());
  put(b.data(), b.size());
}

std::string_view describe(DecodeFailure f) {
  switch (f) {
    case DecodeFailure::UnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    case DecodeFailure::BadVarint:
      return "Found a varint that didn't terminate. Is the span of bytes correct?";
    case DecodeFailure::BadBool:
      return "Found a bool that wasn't 0 or 1";
    case DecodeFailure::BadUtf8:
      return "Tried to parse invalid utf-8";
    case DecodeFailure::BadOptionTag:
      return "Found an Option discriminant that wasn't 0 or 1";
    // Both fall through to the general text below, which also serves a value outside the
    // enumeration.
    case DecodeFailure::None:
    case DecodeFailure::InvalidValue:
      break;
  }
  return "Deserialization failed: the input holds an invalid value";
}

bool valid_utf8(std::span<const std::uint8_t> b) {
  return qel::text::valid_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The result is a view, not a copy, so the input must outlive it.
Decoded<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
  const std::uint8_t* p = nullptr;
  if (!in_.take(n, p)) return decode_fail(in_.failure());
  return std::span<const std::uint8_t>(p, n);
}

Decoded<std::uint8_t> Reader::byte() {
  std::uint8_t b = 0;
  if (!in_.byte(b)) return decode_fail(in_.failure());
  return b;
}

Decoded<bool> Reader::boolean() {
  auto b = byte();
  if (!b) return decode_fail(b.error());
  if (*b > 1) return failed(DecodeFailure::BadBool);
  return *b == 1;
}

Decoded<bool> Reader::option() {
  auto b = byte();
  if (!b) return decode_fail(b.error());
  if (*b > 1) return failed(DecodeFailure::BadOptionTag);
  return *b == 1;
}

// Answers true or the failure, never false.
Decoded<bool> Reader::status() const {
  if (!in_.ok()) return decode_fail(in_.failure());
  return true;
}

Decoded<std::uint64_t> Reader::uvarint(unsigned bits) {
  std::uint64_t v = 0;
  if (!in_.varint(bits, v)) return decode_fail(in_.failure());
  return v;
}

Decoded<std::uint16_t> Reader::u16() {
  auto v = uvarint(16);
  if (!v) return decode_fail(v.error());
  // The cast loses nothing, because a varint wider than 16 bits has already been refused.
  return static_cast<std::uint16_t>(*v);
}

Decoded<std::uint32_t> Reader::u32() {
  auto v = uvarint(32);
  if (!v) return decode_fail(v.error());
  return static_cast<std::uint32_t>(*v);
}

Decoded<std::uint64_t> Reader::u64() { return uvarint(64); }

Decoded<std::uint32_t> Reader::variant(std::uint32_t variants) {
  auto v = u32();
  if (!v) return v;
  // With 3 variants the indexes 0 to 2 pass and 3 is refused.
  if (*v >= variants) return failed(DecodeFailure::InvalidValue);
  return v;
}

Decoded<std::vector<std::uint8_t>> Reader::bytes() {
  auto n = u64();
  if (!n) return decode_fail(n.error());
  // The length comes from the input, so take checks it against the remaining bytes before the
  // vector is allocated.
  auto s = take(*n);
  if (!s) return decode_fail(s.error());
  return std::vector<std::uint8_t>(s->begin(), s->end());
}

Decoded<std::string> Reader::text() {
  auto n = u64();
  if (!n) return decode_fail(n.error());
  auto s = take(*n);
  if (!s) return decode_fail(s.error());
  if (!valid_utf8(*s)) return failed(DecodeFailure::BadUtf8);
  return std::string(reinterpret_cast<const char*>(s->data()), s->size());
}

}  // namespace qel::meta::store::codec
