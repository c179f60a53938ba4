/*
 * Packs raw bytes and LEB128 numbers into a caller's buffer or a BLAKE3 hasher, and unpacks them
 * again from a slice. Both the buffer writer and the reader work through an offset that moves
 * forward and a latch, full_ or failure_, that no member here resets. A caller can therefore run a
 * whole record through and test the outcome once at the end.
 */
#include "lib/store_codec/store_codec.h"

#include <cstring>
#include <string>

namespace qel::store_codec {

void Writer::put(const void* data, std::size_t n) {
  // The test is against the room left rather than on pos_ + n, a sum that could wrap for a huge n.
  // A block that does not fit is dropped whole, unlike a number in varint().
  if (full_ || n > out_.size() - pos_) {
    full_ = true;
    return;
  }
  if (n != 0) std::memcpy(out_.data() + pos_, data, n);
  pos_ += n;
}

void Writer::varint(std::uint64_t v) {
  // The length is known only after encoding, so writing in place needs room for the longest form.
  if (!full_ && out_.size() - pos_ >= qel::leb128::kMaxBytes) {
    pos_ += qel::leb128::encode(v, out_.data() + pos_);
    return;
  }
  // Near the end, byte by byte: a value that does not fit fills the buffer
  // as far as it goes.
  std::uint8_t buf[qel::leb128::kMaxBytes];
  const std::size_t n = qel::leb128::encode(v, buf);
  for (std::size_t i = 0; i < n; ++i) put_byte(buf[i]);
}

qel_error::Status Writer::status() const {
  if (full_) {
    return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST, std::string(kBufferFull));
  }
  return {};
}

void Hashing::put(const void* data, std::size_t n) {
  if (n <= sizeof(block_) - len_) {
    if (n != 0) std::memcpy(block_ + len_, data, n);
    len_ += n;
    return;
  }
  // Staged bytes must reach the hasher before the new ones, or the digest would cover them out of
  // order. With 16000 bytes staged and n = 1000, only 384 are free: the 16000 are flushed and the
  // 1000 start a new block. Input of a full block or more skips the staging copy.
  flush();
  if (n < sizeof(block_)) {
    std::memcpy(block_, data, n);
    len_ = n;
  } else {
    hasher_.update(data, n);
  }
}

std::string_view failure_text(DecodeFailure failure) {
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
  // Compared in 64 bits before the cast below, so a huge length read from the input cannot carry
  // pos_ past the end. The result points into the input and lives only as long as it does.
  if (n > remaining()) {
    fail(DecodeFailure::UnexpectedEnd);
    return false;
  }
  out = in_.data() + pos_;
  pos_ += static_cast<std::size_t>(n);
  return true;
}

bool Reader::varint(unsigned bits, std::uint64_t& out) {
  if (!ok()) return false;
  const auto d = qel::leb128::decode(in_.subspan(pos_), qel::leb128::width(bits));
  // The position moves by what was consumed on failure too, before the status is looked at.
  pos_ += d.consumed;
  switch (d.status) {
    case qel::leb128::Status::Ok:
      out = d.value;
      return true;
    case qel::leb128::Status::End:
      fail(DecodeFailure::UnexpectedEnd);
      return false;
    case qel::leb128::Status::TooLong:
      break;
  }
  fail(DecodeFailure::BadVarint);
  return false;
}

qel_error::Error Reader::error() const {
  return qel_error::Error::coded(qel_error::code::META_CATALOG_INVALID_REQUEST,
                                 std::string(failure_text(failure_)));
}

}  // namespace qel::store_codec
