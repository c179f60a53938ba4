#include "src/meta/store/codec/encoding.h"

#include <cstring>

namespace qel::meta::store::codec {

void Sink::uvarint(std::uint64_t v) {
  std::uint8_t buf[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<std::uint8_t>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<std::uint8_t>(v);
  put(buf, n);
}

void Sink::text(std::string_view s) {
  uvarint(s.size());
  put(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void Sink::bytes(std::span<const std::uint8_t> b) {
  uvarint(b.size());
  put(b.data(), b.size());
}

void BufferSink::put(const std::uint8_t* data, std::size_t len) {
  if (full_) return;
  if (len > out_.size() - pos_) {
    full_ = true;
    return;
  }
  if (len != 0) std::memcpy(out_.data() + pos_, data, len);
  pos_ += len;
}

std::span<std::uint8_t> BufferSink::claim(std::size_t n) {
  if (full_ || n > out_.size() - pos_) {
    full_ = true;
    return {};
  }
  auto s = out_.subspan(pos_, n);
  pos_ += n;
  return s;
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
    case DecodeFailure::BadOption:
      return "Found an Option discriminant that wasn't 0 or 1";
    case DecodeFailure::Invalid:
      break;
  }
  return "Deserialization failed: the input holds an invalid value";
}

bool valid_utf8(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  const std::size_t n = b.size();
  while (i < n) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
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
      const std::uint8_t t = b[i + k];
      if ((t & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp >= 0xd800 && cp <= 0xdfff) return false;
    if (cp > 0x10ffff) return false;
    i += len;
  }
  return true;
}

Decoded<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
  if (n > remaining()) return decode_fail(DecodeFailure::UnexpectedEnd);
  auto s = in_.subspan(pos_, n);
  pos_ += n;
  return s;
}

Decoded<std::uint8_t> Reader::byte() {
  if (empty()) return decode_fail(DecodeFailure::UnexpectedEnd);
  return in_[pos_++];
}

Decoded<bool> Reader::boolean() {
  auto b = byte();
  if (!b) return decode_fail(b.error());
  if (*b > 1) return decode_fail(DecodeFailure::BadBool);
  return *b == 1;
}

Decoded<bool> Reader::option() {
  auto b = byte();
  if (!b) return decode_fail(b.error());
  if (*b > 1) return decode_fail(DecodeFailure::BadOption);
  return *b == 1;
}

Decoded<std::uint64_t> Reader::uvarint(unsigned max_bytes, std::uint8_t last_max) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    auto b = byte();
    if (!b) return decode_fail(b.error());
    if (i + 1 == max_bytes) {
      if (*b > last_max) return decode_fail(DecodeFailure::BadVarint);
      v |= static_cast<std::uint64_t>(*b) << (7 * i);
      return v;
    }
    v |= static_cast<std::uint64_t>(*b & 0x7f) << (7 * i);
    if ((*b & 0x80) == 0) return v;
  }
  return decode_fail(DecodeFailure::BadVarint);
}

Decoded<std::uint16_t> Reader::u16() {
  auto v = uvarint(3, 3);
  if (!v) return decode_fail(v.error());
  return static_cast<std::uint16_t>(*v);
}

Decoded<std::uint32_t> Reader::u32() {
  auto v = uvarint(5, 15);
  if (!v) return decode_fail(v.error());
  return static_cast<std::uint32_t>(*v);
}

Decoded<std::uint64_t> Reader::u64() { return uvarint(10, 1); }

Decoded<std::uint32_t> Reader::variant(std::uint32_t variants) {
  auto v = u32();
  if (!v) return v;
  if (*v >= variants) return decode_fail(DecodeFailure::Invalid);
  return v;
}

Decoded<std::vector<std::uint8_t>> Reader::bytes() {
  auto n = u64();
  if (!n) return decode_fail(n.error());
  auto s = take(*n);
  if (!s) return decode_fail(s.error());
  return std::vector<std::uint8_t>(s->begin(), s->end());
}

Decoded<std::string> Reader::text() {
  auto n = u64();
  if (!n) return decode_fail(n.error());
  auto s = take(*n);
  if (!s) return decode_fail(s.error());
  if (!valid_utf8(*s)) return decode_fail(DecodeFailure::BadUtf8);
  return std::string(reinterpret_cast<const char*>(s->data()), s->size());
}

}  // namespace qel::meta::store::codec
