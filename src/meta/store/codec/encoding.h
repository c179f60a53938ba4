#pragma once
// Store encoding primitives: unsigned LEB128 integers, texts, byte strings,
// fixed arrays, options and lists, written through one of three sinks that
// emit identical bytes (measure, write into a sized buffer, hash).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/blake3/blake3.h"

namespace qel::meta::store::codec {

// Output of the store encoding. Every encoder writes through this interface,
// so the size pass, the write pass and the digest form see the same bytes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void put(const std::uint8_t* data, std::size_t len) = 0;
  // A nested encoder failed; only a write pass records it.
  virtual void fail() {}

  void byte(std::uint8_t b) { put(&b, 1); }
  void boolean(bool b) { byte(b ? 1 : 0); }
  void uvarint(std::uint64_t v);
  void text(std::string_view s);
  void bytes(std::span<const std::uint8_t> b);
  void fixed(std::span<const std::uint8_t> b) { put(b.data(), b.size()); }
  template <std::size_t N>
  void fixed(const std::array<std::uint8_t, N>& a) {
    put(a.data(), N);
  }
};

// Number of bytes of the shortest LEB128 form of v (1 to 10).
constexpr std::size_t uvarint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Size pass: counts bytes, never fails.
class SizeSink final : public Sink {
 public:
  void put(const std::uint8_t*, std::size_t len) override { size_ += len; }
  void add(std::uint64_t n) { size_ += n; }
  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t size_ = 0;
};

// Write pass into a caller-sized buffer; running out of room sets `full`.
class BufferSink final : public Sink {
 public:
  explicit BufferSink(std::span<std::uint8_t> out) : out_(out) {}
  void put(const std::uint8_t* data, std::size_t len) override;
  void fail() override { full_ = true; }
  // The next n bytes of the buffer for a nested writer, or an empty span
  // (and full) when they do not fit.
  std::span<std::uint8_t> claim(std::size_t n);
  bool full() const { return full_; }
  std::size_t written() const { return pos_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
  bool full_ = false;
};

// Appends to a growable byte vector (tests and small keys).
class VectorSink final : public Sink {
 public:
  explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
  void put(const std::uint8_t* data, std::size_t len) override {
    out_.insert(out_.end(), data, data + len);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Digest form: feeds the bytes to a caller's BLAKE3 hasher.
class HashSink final : public Sink {
 public:
  explicit HashSink(qel::blake3::Hasher& h) : h_(h) {}
  void put(const std::uint8_t* data, std::size_t len) override { h_.update(data, len); }
  qel::blake3::Hasher& hasher() { return h_; }

 private:
  qel::blake3::Hasher& h_;
};

// Decoding failures of the store encoding.
enum class DecodeFailure : std::uint8_t {
  UnexpectedEnd,
  BadVarint,
  BadBool,
  BadUtf8,
  BadOption,
  Invalid,
};

// Fixed one-line description of a failure.
std::string_view describe(DecodeFailure f);

// Text of a write pass that ran out of room.
inline constexpr std::string_view kBufferFull = "The serialize buffer is full";

template <typename T>
using Decoded = std::expected<T, DecodeFailure>;

inline std::unexpected<DecodeFailure> decode_fail(DecodeFailure f) { return std::unexpected(f); }

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::span<const std::uint8_t> b);

// Reads store-encoded values from the front of a byte slice.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  std::span<const std::uint8_t> rest() const { return in_.subspan(pos_); }
  // Advances past bytes that a nested reader consumed from rest().
  void skip(std::size_t n) { pos_ += n < remaining() ? n : remaining(); }

  Decoded<std::uint8_t> byte();
  Decoded<bool> boolean();
  Decoded<std::uint16_t> u16();
  Decoded<std::uint32_t> u32();
  Decoded<std::uint64_t> u64();
  Decoded<std::string> text();
  Decoded<std::vector<std::uint8_t>> bytes();
  Decoded<std::span<const std::uint8_t>> take(std::size_t n);
  template <std::size_t N>
  Decoded<std::array<std::uint8_t, N>> fixed() {
    auto s = take(N);
    if (!s) return decode_fail(s.error());
    std::array<std::uint8_t, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = (*s)[i];
    return a;
  }
  // Tag of an optional value: false absent, true present.
  Decoded<bool> option();
  // Variant index of an enumeration with `variants` variants.
  Decoded<std::uint32_t> variant(std::uint32_t variants);

 private:
  Decoded<std::uint64_t> uvarint(unsigned max_bytes, std::uint8_t last_max);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Encoders of common shapes.
template <typename T, typename F>
void put_list(Sink& s, const std::vector<T>& v, F&& each) {
  s.uvarint(v.size());
  for (const auto& e : v) each(s, e);
}

}  // namespace qel::meta::store::codec
