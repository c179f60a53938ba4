// The record encodings: the compact store encoding (LEB128 numbers,
// length-prefixed strings, no field names), its size pass, its digest form
// (plain BLAKE3 of the store bytes, fed without building a buffer) and the
// compact JSON form. Every record declares one field walker; all forms are
// driven by it (see codec_walk.h), so field order can never differ between
// forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/blake3/blake3.h"
#include "lib/error/error.h"
#include "lib/leb128/leb128.h"
#include "lib/text/utf8.h"
#include "src/dfs/types.h"

namespace qel::dfs::codec {

// Number of bytes of the shortest LEB128 form of v.
constexpr std::size_t varint_len(std::uint64_t v) { return qel::leb128::size(v); }

// Size pass: counts the bytes the write pass would emit. Never allocates.
class Sizer {
 public:
  void put_byte(std::uint8_t) { ++size_; }
  void put(const void*, std::size_t n) { size_ += n; }
  void varint(std::uint64_t v) { size_ += varint_len(v); }
  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t size_ = 0;
};

// Write pass into a caller-provided buffer. Running out of space makes the
// writer full; everything after that is dropped and status() reports it.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}

  void put_byte(std::uint8_t b) {
    if (pos_ < out_.size()) {
      out_[pos_++] = b;
    } else {
      full_ = true;
    }
  }
  void put(const void* data, std::size_t n);
  void varint(std::uint64_t v);

  std::size_t position() const { return pos_; }
  bool full() const { return full_; }
  // Success, or "The serialize buffer is full".
  qel_error::Status status() const;

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
  bool full_ = false;
};

// Digest form: feeds the store bytes into the caller's BLAKE3 hasher. Small
// fields are staged in a fixed in-object block (16 KiB, on the caller's stack)
// so that the hasher sees few, large updates and can hash chunks in parallel;
// finish() (or destruction) hands over the rest.
class Hashing {
 public:
  explicit Hashing(qel::blake3::Hasher& hasher) : hasher_(hasher) {}
  Hashing(const Hashing&) = delete;
  Hashing& operator=(const Hashing&) = delete;
  ~Hashing() { finish(); }

  void put_byte(std::uint8_t b) {
    if (len_ == sizeof(block_)) flush();
    block_[len_++] = b;
  }
  void put(const void* data, std::size_t n);
  void varint(std::uint64_t v) {
    if (len_ + qel::leb128::kMaxBytes > sizeof(block_)) flush();
    len_ += qel::leb128::encode(v, block_ + len_);
  }
  void finish() { flush(); }

 private:
  void flush() {
    if (len_ != 0) hasher_.update(block_, len_);
    len_ = 0;
  }
  qel::blake3::Hasher& hasher_;
  std::size_t len_ = 0;
  std::uint8_t block_[16384];
};

// Kinds of decoding failure, each with a fixed one-line description.
enum class DecodeFailure : std::uint8_t {
  None,
  UnexpectedEnd,
  BadVarint,
  BadBool,
  BadUtf8,
  BadOptionTag,
  InvalidValue,
};

std::string_view describe(DecodeFailure failure);

// Reads store bytes from the front of a slice. The first failure sticks:
// every later read fails at once, so a record reader may run to its end and
// test ok() once.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  bool ok() const { return failure_ == DecodeFailure::None; }
  DecodeFailure failure() const { return failure_; }
  void fail(DecodeFailure f) {
    if (failure_ == DecodeFailure::None) failure_ = f;
  }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }

  bool byte(std::uint8_t& out);
  // Takes n bytes; fails with unexpected end when fewer remain.
  bool take(std::uint64_t n, const std::uint8_t*& out);
  // LEB128 of a value of the given width (16, 32 or 64 bits); over-long forms
  // are accepted, values that do not end in time are bad varints.
  bool varint(unsigned bits, std::uint64_t& out);

  // The failure as an error (META_CATALOG_INVALID_REQUEST, the description).
  qel_error::Error error() const;

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  DecodeFailure failure_ = DecodeFailure::None;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
using qel::text::valid_utf8;

// Appends the JSON string form of text (escaped, in quotes).
void json_string(std::string& out, std::string_view text);
// Appends an unsigned decimal number.
void json_number(std::string& out, std::uint64_t value);

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace qel::dfs::codec

// Declares the store forms of a record type: size pass, write pass, digest
// feed and reader. Defined in the record's .cpp with QEL_DFS_DEFINE_STORE_FORMS.
#define QEL_DFS_STORE_FORMS(T)                                      \
  std::uint64_t store_size(const T& value);                         \
  void store_write(const T& value, ::qel::dfs::codec::Writer& out); \
  void store_hash(const T& value, ::qel::blake3::Hasher& hasher);   \
  void store_read(::qel::dfs::codec::Reader& in, T& out);

// Declares the JSON form of a record type: appends its compact JSON text.
// Fails only when the buffer cannot grow.
#define QEL_DFS_JSON_FORM(T) ::qel_error::Status json_append(const T& value, std::string& out);

namespace qel::dfs {

// Store encoding in an exactly sized buffer: a size pass, one allocation, a
// write pass.
template <class T>
qel_error::Result<Bytes> store_encode(const T& value) {
  const std::uint64_t size = store_size(value);
  Bytes out;
  try {
    out.resize(size);
  } catch (const std::bad_alloc&) {
    return qel_error::fail(qel_error::code::IO_OUT_OF_MEMORY, "allocate meta encoding");
  } catch (const std::length_error&) {
    return qel_error::fail(qel_error::code::IO_OUT_OF_MEMORY, "allocate meta encoding");
  }
  codec::Writer writer(out);
  store_write(value, writer);
  QEL_CHECK(writer.status());
  return out;
}

// Digest form: BLAKE3 of the store encoding, without building it.
template <class T>
qel::blake3::Digest store_digest(const T& value) {
  qel::blake3::Hasher hasher;
  store_hash(value, hasher);
  return hasher.finalize();
}

// Reads one record from the front of bytes. When consumed is given it
// receives the bytes read; otherwise bytes left over are not looked at.
template <class T>
qel_error::Result<T> store_decode(std::span<const std::uint8_t> bytes,
                                  std::size_t* consumed = nullptr) {
  codec::Reader reader(bytes);
  T value{};
  store_read(reader, value);
  if (!reader.ok()) return std::unexpected(reader.error());
  if (consumed != nullptr) *consumed = reader.position();
  return value;
}

// The complete JSON text of a record.
template <class T>
qel_error::Result<std::string> json_text(const T& value) {
  std::string out;
  QEL_CHECK(json_append(value, out));
  return out;
}

}  // namespace qel::dfs
