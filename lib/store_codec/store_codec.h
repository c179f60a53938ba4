#pragma once
// The primitives of the store encoding that the DFS records, the entity
// model, the metadata log records and the checkpoint images share: unsigned
// LEB128 numbers and raw bytes, written through one of three outputs that
// see identical bytes (a size pass, a write pass into a sized buffer, a
// BLAKE3 feed), and a reader whose first failure sticks. The record walkers
// (field order, strings, options, lists, maps) sit above this layer.
//
// An output is any type with put_byte(uint8_t), put(const void*, size_t) and
// varint(uint64_t); the three here are the ones every form uses.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/blake3/blake3.h"
#include "lib/error/error.h"
#include "lib/leb128/leb128.h"

namespace qel::store_codec {

// Number of bytes of the shortest LEB128 form of v (1 to 10).
constexpr std::size_t varint_len(std::uint64_t v) { return qel::leb128::size(v); }

// Size pass: counts the bytes the write pass would emit. Never allocates.
class Sizer {
 public:
  void put_byte(std::uint8_t) { ++size_; }
  void put(const void*, std::size_t n) { size_ += n; }
  void varint(std::uint64_t v) { size_ += varint_len(v); }
  // Adds bytes measured elsewhere.
  void add(std::uint64_t n) { size_ += n; }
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
    if (!full_ && pos_ < out_.size()) {
      out_[pos_++] = b;
    } else {
      full_ = true;
    }
  }
  void put(const void* data, std::size_t n);
  void varint(std::uint64_t v);
  // Marks the output failed (a nested encoder could not write).
  void fail() { full_ = true; }

  std::size_t position() const { return pos_; }
  bool full() const { return full_; }
  // Success, or "The serialize buffer is full".
  qel_error::Status status() const;

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
  bool full_ = false;
};

// Text of a write pass that ran out of room.
inline constexpr std::string_view kBufferFull = "The serialize buffer is full";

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
  // The hasher, with every byte fed so far handed over.
  qel::blake3::Hasher& hasher() {
    flush();
    return hasher_;
  }

 private:
  void flush() {
    if (len_ != 0) hasher_.update(block_, len_);
    len_ = 0;
  }
  qel::blake3::Hasher& hasher_;
  std::size_t len_ = 0;
  std::uint8_t block_[16384];
};

// Kinds of decoding failure.
enum class DecodeFailure : std::uint8_t {
  None,
  UnexpectedEnd,
  BadVarint,
  BadBool,
  BadUtf8,
  BadOptionTag,
  InvalidValue,
};

// The fixed one-line description of a failure that the records' own errors
// carry (the metadata log's messages have their own wording,
// meta::store::codec::describe).
std::string_view failure_text(DecodeFailure failure);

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

}  // namespace qel::store_codec
