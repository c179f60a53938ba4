#include "lib/blake3/blake3.h"

extern "C" {
#include <blake3_impl.h>
}

namespace qel::blake3 {
namespace {

// The C library detects the processor's features lazily, in an unguarded
// global, on the first hash of any thread: concurrent first hashes race on
// it. Detecting once while the program starts (before any thread) makes
// every later read see the finished value.
[[maybe_unused]] const std::size_t kSimdDegree = blake3_simd_degree();

}  // namespace

Hasher::Hasher() { blake3_hasher_init(&state_); }

Hasher Hasher::keyed(const std::array<std::uint8_t, kKeyLen>& key) {
  Hasher h;
  blake3_hasher_init_keyed(&h.state_, key.data());
  return h;
}

Hasher Hasher::derive_key(std::string_view context) {
  Hasher h;
  blake3_hasher_init_derive_key_raw(&h.state_, context.data(), context.size());
  return h;
}

Hasher& Hasher::update(const void* data, std::size_t len) {
  blake3_hasher_update(&state_, data, len);
  return *this;
}

Digest Hasher::finalize() const {
  Digest d;
  blake3_hasher_finalize(&state_, d.data(), d.size());
  return d;
}

void Hasher::finalize_xof(std::uint64_t seek, std::span<std::uint8_t> out) const {
  blake3_hasher_finalize_seek(&state_, seek, out.data(), out.size());
}

void Hasher::reset() { blake3_hasher_reset(&state_); }

Digest hash(const void* data, std::size_t len) {
  Hasher h;
  h.update(data, len);
  return h.finalize();
}

std::string to_hex(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(d.size() * 2, '0');
  for (std::size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 0xf];
  }
  return out;
}

const char* selected_backend() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return "avx512";
  if (__builtin_cpu_supports("avx2")) return "avx2";
  if (__builtin_cpu_supports("sse4.1")) return "sse41";
  return "sse2";
#elif defined(__aarch64__)
  return "neon";
#else
  return "portable";
#endif
}

}  // namespace qel::blake3
