// Single-thread (per core) throughput of the two chunk checksums.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "lib/blake3/blake3.h"
#include "lib/crc/crc32c.h"

namespace {

// Pre-faulted, non-trivial contents.
std::vector<std::uint8_t> buffer(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  // The product alone repeats every 256 bytes; the shifted term adds one per 128 bytes, so
  // neighbouring blocks differ. Byte 128 is 16768 + 1, which truncates to 129.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 7));
  return b;
}

void BM_Blake3(benchmark::State& state) {
  auto data = buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto d = qel::blake3::hash(data.data(), data.size());
    // Keeps the digest live; without it the compiler could drop a hash whose result is unused.
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetLabel(qel::blake3::selected_backend());
}

void BM_Crc32c(benchmark::State& state) {
  auto data = buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto c = qel::crc::crc32c(data.data(), data.size());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Begins after the arrow so that both checksums register the same four sizes, 4 KiB to 4 MiB, and
// their rows compare directly.
#define QEL_HASH_SIZES Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)
BENCHMARK(BM_Blake3)->QEL_HASH_SIZES;
BENCHMARK(BM_Crc32c)->QEL_HASH_SIZES;

}  // namespace

BENCHMARK_MAIN();
