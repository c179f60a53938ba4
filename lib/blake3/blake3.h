#pragma once
// BLAKE3 hashing over the official C implementation.

#include <blake3.h>  // the C library (include path of qel_blake3_c)

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel::blake3 {

inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kKeyLen = 32;
using Digest = std::array<std::uint8_t, kOutLen>;

// Incremental hasher; plain, keyed or key-derivation mode. Copyable, so a
// partial state can be forked.
class Hasher {
 public:
  Hasher();
  static Hasher keyed(const std::array<std::uint8_t, kKeyLen>& key);
  static Hasher derive_key(std::string_view context);

  Hasher& update(const void* data, std::size_t len);
  Hasher& update(std::span<const std::uint8_t> data) { return update(data.data(), data.size()); }
  Hasher& update(std::string_view data) { return update(data.data(), data.size()); }

  Digest finalize() const;
  // Extended output starting at byte offset `seek` of the output stream.
  void finalize_xof(std::uint64_t seek, std::span<std::uint8_t> out) const;
  void reset();

 private:
  blake3_hasher state_;
};

Digest hash(const void* data, std::size_t len);
inline Digest hash(std::span<const std::uint8_t> data) { return hash(data.data(), data.size()); }
inline Digest hash(std::string_view data) { return hash(data.data(), data.size()); }

// Lower-case hexadecimal form of a digest (64 characters).
std::string to_hex(const Digest& d);

// Name of the SIMD back end chosen at run time for this processor
// ("avx512", "avx2", "sse41", "sse2", "neon" or "portable").
const char* selected_backend();

}  // namespace qel::blake3
