#pragma once
// The metadata log's and checkpoint image's view of the store encoding:
// texts, byte strings, fixed arrays, options and lists written through one
// interface (Sink) over the shared primitives of lib/store_codec, so that the
// size pass, the write pass and the digest form see the same bytes, and read
// back by a Reader whose every call answers a value or the failure.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/blake3/blake3.h"
#include "lib/leb128/leb128.h"
#include "lib/store_codec/store_codec.h"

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
constexpr std::size_t uvarint_size(std::uint64_t v) { return qel::leb128::size(v); }

// Size pass: counts bytes, never fails.
class SizeSink final : public Sink {
 public:
  void put(const std::uint8_t*, std::size_t len) override { out_.add(len); }
  void add(std::uint64_t n) { out_.add(n); }
  std::uint64_t size() const { return out_.size(); }
  qel::store_codec::Sizer& output() { return out_; }

 private:
  qel::store_codec::Sizer out_;
};

// Write pass into a caller-sized buffer; running out of room sets `full`.
class BufferSink final : public Sink {
 public:
  explicit BufferSink(std::span<std::uint8_t> out) : out_(out) {}
  void put(const std::uint8_t* data, std::size_t len) override { out_.put(data, len); }
  void fail() override { out_.fail(); }
  bool full() const { return out_.full(); }
  std::size_t written() const { return out_.position(); }
  qel::store_codec::Writer& output() { return out_; }

 private:
  qel::store_codec::Writer out_;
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

// Digest form: feeds the bytes to a caller's BLAKE3 hasher, staged in large
// updates; every byte has reached the hasher once finish() has run or the
// sink is destroyed.
class HashSink final : public Sink {
 public:
  explicit HashSink(qel::blake3::Hasher& h) : out_(h) {}
  void put(const std::uint8_t* data, std::size_t len) override { out_.put(data, len); }
  void finish() { out_.finish(); }
  qel::store_codec::Hashing& output() { return out_; }

 private:
  qel::store_codec::Hashing out_;
};

// Decoding failures of the store encoding: the shared kinds.
using qel::store_codec::DecodeFailure;

// Fixed one-line description of a failure, as the metadata log's and the
// checkpoint's messages carry it.
std::string_view describe(DecodeFailure f);

// Text of a write pass that ran out of room.
using qel::store_codec::kBufferFull;

template <typename T>
using Decoded = std::expected<T, DecodeFailure>;

inline std::unexpected<DecodeFailure> decode_fail(DecodeFailure f) { return std::unexpected(f); }

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::span<const std::uint8_t> b);

// Reads store-encoded values from the front of a byte slice. A failed read
// leaves the reader failed: every later read answers the same failure.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::size_t remaining() const { return in_.remaining(); }
  std::size_t position() const { return in_.position(); }
  bool empty() const { return remaining() == 0; }
  // The primitive reader, for record readers that read through it directly.
  qel::store_codec::Reader& input() { return in_; }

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
  // The failure of the primitive reader (after a read through input()).
  Decoded<bool> status() const;

 private:
  Decoded<std::uint64_t> uvarint(unsigned bits);
  std::unexpected<DecodeFailure> failed(DecodeFailure f) {
    in_.fail(f);
    return decode_fail(in_.failure());
  }

  qel::store_codec::Reader in_;
};

// Encoders of common shapes.
template <typename T, typename F>
void put_list(Sink& s, const std::vector<T>& v, F&& each) {
  s.uvarint(v.size());
  for (const auto& e : v) each(s, e);
}

}  // namespace qel::meta::store::codec
