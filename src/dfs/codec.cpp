#include "src/dfs/codec.h"

#include <cstring>

#include "lib/text/json.h"

namespace qel::dfs::codec {

void Writer::put(const void* data, std::size_t n) {
  if (full_ || n > out_.size() - pos_) {
    full_ = true;
    return;
  }
  if (n != 0) std::memcpy(out_.data() + pos_, data, n);
  pos_ += n;
}

void Writer::varint(std::uint64_t v) {
  while (v >= 0x80) {
    put_byte(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  put_byte(static_cast<std::uint8_t>(v));
}

qel_error::Status Writer::status() const {
  if (full_) {
    return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                           "The serialize buffer is full");
  }
  return {};
}

void Hashing::put(const void* data, std::size_t n) {
  if (n <= sizeof(block_) - len_) {
    if (n != 0) std::memcpy(block_ + len_, data, n);
    len_ += n;
    return;
  }
  flush();
  if (n < sizeof(block_)) {
    std::memcpy(block_, data, n);
    len_ = n;
  } else {
    hasher_.update(data, n);
  }
}

std::string_view describe(DecodeFailure failure) {
  switch (failure) {
    case DecodeFailure::None:
      return "no decoding failure";
    case DecodeFailure::UnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    case DecodeFailure::BadVarint:
      return "Variable-length integer did not terminate within its width";
    case DecodeFailure::BadBool:
      return "Found a bool that wasn't 0 or 1";
    case DecodeFailure::BadUtf8:
      return "Tried to parse invalid utf-8";
    case DecodeFailure::BadOptionTag:
      return "Found an Option discriminant that wasn't 0 or 1";
    case DecodeFailure::InvalidValue:
      return "Deserialization of a value failed";
  }
  return "Deserialization of a value failed";
}

bool Reader::byte(std::uint8_t& out) {
  if (!ok()) return false;
  if (pos_ >= in_.size()) {
    fail(DecodeFailure::UnexpectedEnd);
    return false;
  }
  out = in_[pos_++];
  return true;
}

bool Reader::take(std::uint64_t n, const std::uint8_t*& out) {
  if (!ok()) return false;
  if (n > remaining()) {
    fail(DecodeFailure::UnexpectedEnd);
    return false;
  }
  out = in_.data() + pos_;
  pos_ += static_cast<std::size_t>(n);
  return true;
}

bool Reader::varint(unsigned bits, std::uint64_t& out) {
  // Bytes allowed and the largest value of the last byte, per width.
  unsigned max_bytes = 10;
  std::uint8_t last_max = 0x01;
  if (bits == 16) {
    max_bytes = 3;
    last_max = 0x03;
  } else if (bits == 32) {
    max_bytes = 5;
    last_max = 0x0f;
  }
  std::uint64_t value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    std::uint8_t b = 0;
    if (!byte(b)) return false;
    if (i + 1 == max_bytes) {
      if (b > last_max) {
        fail(DecodeFailure::BadVarint);
        return false;
      }
      value |= std::uint64_t{b} << (7 * i);
      out = value;
      return true;
    }
    value |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      out = value;
      return true;
    }
  }
  fail(DecodeFailure::BadVarint);
  return false;
}

qel_error::Error Reader::error() const {
  return qel_error::Error::coded(qel_error::code::META_CATALOG_INVALID_REQUEST,
                                 std::string(describe(failure_)));
}

void json_string(std::string& out, std::string_view text) {
  qel::text::append_json_string(out, text);
}

void json_number(std::string& out, std::uint64_t value) {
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
