#pragma once
// A read position in the bytes of one message held in one or more shared
// slices, bounded to the bytes of the message (or of a nested field). The
// strict walk and the frame decoders read through it, so a message that the
// transport delivered in several slices is neither joined nor copied.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/protocol/codec/slice.h"

namespace qel_protocol::codec {

class Cursor {
 public:
  // Over `parts` in order; the slices must outlive the cursor.
  explicit Cursor(std::span<const Slice> parts) : parts_(parts) {
    for (const Slice& s : parts) remaining_ += s.size();
  }

  std::size_t remaining() const { return remaining_; }

  // Reads one byte; false at the end.
  bool next(std::uint8_t* out) {
    if (remaining_ == 0) return false;
    settle();
    *out = parts_[index_].bytes[offset_++];
    --remaining_;
    return true;
  }

  // Moves `n` bytes on; `n` must not exceed remaining().
  void advance(std::size_t n) {
    remaining_ -= n;
    while (n > 0) {
      settle();
      std::size_t k = std::min(n, parts_[index_].size() - offset_);
      offset_ += k;
      n -= k;
    }
  }

  // A cursor over the next `n` bytes (at most remaining()); this one stays.
  Cursor prefix(std::size_t n) const {
    Cursor c = *this;
    c.remaining_ = n;
    return c;
  }

  // The next `n` bytes (at most remaining()) as slices that share the
  // parts' owners, appended to `out`; moves on.
  void take(std::size_t n, std::vector<Slice>* out) {
    remaining_ -= n;
    while (n > 0) {
      settle();
      std::size_t k = std::min(n, parts_[index_].size() - offset_);
      out->push_back(parts_[index_].sub(offset_, k));
      offset_ += k;
      n -= k;
    }
  }

  // The next `n` bytes (at most remaining()) appended to `out`; moves on.
  void copy(std::size_t n, std::string* out) {
    remaining_ -= n;
    while (n > 0) {
      settle();
      std::size_t k = std::min(n, parts_[index_].size() - offset_);
      out->append(reinterpret_cast<const char*>(parts_[index_].bytes.data() + offset_), k);
      offset_ += k;
      n -= k;
    }
  }

  // The next `n` bytes (at most remaining()) as one view when they lie in
  // one slice; none otherwise. Does not move.
  bool view(std::size_t n, std::span<const std::uint8_t>* out) {
    if (n == 0) {
      *out = {};
      return true;
    }
    settle();
    if (parts_[index_].size() - offset_ < n) return false;
    *out = parts_[index_].bytes.subspan(offset_, n);
    return true;
  }

 private:
  std::span<const Slice> parts_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
  std::size_t remaining_ = 0;

  // Steps over exhausted (and empty) slices; only called with bytes left.
  void settle() {
    while (offset_ == parts_[index_].size()) {
      ++index_;
      offset_ = 0;
    }
  }
};

// Wire types of the protobuf encoding.
enum WireType : int {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// Reads a varint of at most ten bytes; false when cut off or too long.
inline bool read_varint(Cursor* c, std::uint64_t* out) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    std::uint8_t b;
    if (!c->next(&b)) return false;
    if (i == 9 && b > 1) return false;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      *out = v;
      return true;
    }
  }
  return false;
}

// Skips the value of a field of wire type `wire` (a group up to its end
// key). Only for bytes that the strict walk has already accepted.
inline void skip_checked(Cursor* c, int wire) {
  std::uint64_t v = 0;
  switch (wire) {
    case kVarint:
      (void)read_varint(c, &v);
      return;
    case kSixtyFourBit:
      c->advance(8);
      return;
    case kThirtyTwoBit:
      c->advance(4);
      return;
    case kLengthDelimited:
      (void)read_varint(c, &v);
      c->advance(static_cast<std::size_t>(v));
      return;
    case kStartGroup:
      while (read_varint(c, &v) && (v & 7) != kEndGroup) skip_checked(c, static_cast<int>(v & 7));
      return;
    default:
      return;
  }
}

}  // namespace qel_protocol::codec
