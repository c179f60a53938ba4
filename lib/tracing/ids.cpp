/*
 * Generates, prints and parses trace ids of 16 bytes and span ids of 8. Templates on the byte
 * count do the work, and the public functions at the end fix the size. Random ids come from a
 * generator kept per thread, so no lock is needed, and they are never all zero.
 */
#include "lib/tracing/ids.h"

#include <random>

namespace qel_tracing {
namespace {

template <std::size_t N>
bool zero(const std::array<std::uint8_t, N>& a) {
  for (auto b : a)
    if (b != 0) return false;
  return true;
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(2 * N, '0');
  for (std::size_t i = 0; i < N; ++i) {
    // High half first: byte 0xaf becomes "af".
    s[2 * i] = digits[a[i] >> 4];
    s[2 * i + 1] = digits[a[i] & 0xf];
  }
  return s;
}

// Upper-case digits give -1, which makes unhex reject the whole text.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> unhex(std::string_view t) {
  // The exact length keeps every index below in range.
  if (t.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) {
    int hi = nibble(t[2 * i]), lo = nibble(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    a[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return a;
}

std::mt19937_64& generator() {
  // Seeded once per thread, on first use.
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return gen;
}

template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
  std::array<std::uint8_t, N> a{};
  do {
    // Each draw fills eight bytes, so a trace id takes two draws and a span id one.
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t v = generator()();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j)
        a[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
  } while (zero(a));
  return a;
}

}  // namespace

bool is_zero(const TraceId& id) { return zero(id); }
bool is_zero(const SpanId& id) { return zero(id); }
std::string to_hex(const TraceId& id) { return hex(id); }
std::string to_hex(const SpanId& id) { return hex(id); }
std::optional<TraceId> trace_id_from_hex(std::string_view t) { return unhex<16>(t); }
std::optional<SpanId> span_id_from_hex(std::string_view t) { return unhex<8>(t); }
TraceId random_trace_id() { return random_id<16>(); }
SpanId random_span_id() { return random_id<8>(); }

}  // namespace qel_tracing
