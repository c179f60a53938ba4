// Persistent map costs: clone (must not grow with size), insert, lookup,
// ordered iteration, and an update of a shared version (one path copied).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "lib/pmap/map.h"

namespace {

using IntMap = qel::pmap::Map<std::uint64_t, std::uint64_t>;

// Holds the keys i * 2654435761 for i below n: 0, 2654435761, 5308871522 and so on. The multiplier
// is odd, so no two keys collide even modulo 2^64 and the map has exactly n entries.
IntMap filled(std::int64_t n) {
  IntMap m;
  for (std::int64_t i = 0; i < n; ++i) m.set(static_cast<std::uint64_t>(i) * 2654435761u, i);
  return m;
}

void BM_Clone(benchmark::State& state) {
  IntMap m = filled(state.range(0));
  for (auto _ : state) {
    IntMap c = m.clone();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Clone)->RangeMultiplier(10)->Range(1000, 1000000);

void BM_UpdateSharedVersion(benchmark::State& state) {
  IntMap m = filled(state.range(0));
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    IntMap c = m.clone();
    // The remainder picks an i below n, so the key exists and the size stays the same. m still
    // holds the old version, which is why set has to copy a path instead of changing it in place.
    c.set((rng() % state.range(0)) * 2654435761u, 7);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_UpdateSharedVersion)->RangeMultiplier(10)->Range(1000, 1000000);

void BM_Insert(benchmark::State& state) {
  for (auto _ : state) {
    IntMap m = filled(state.range(0));
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Insert)->Arg(100000);

void BM_InsertString(benchmark::State& state) {
  for (auto _ : state) {
    qel::pmap::Map<std::string, std::string> m;
    // Formatting the key is timed too. Keys do not arrive in text order: 15838 (i = 2) sorts
    // before 7919 (i = 1).
    for (std::int64_t i = 0; i < state.range(0); ++i) m.set(std::to_string(i * 7919), "value");
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InsertString)->Arg(100000);

void BM_Lookup(benchmark::State& state) {
  IntMap m = filled(state.range(0));
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    // Draws keys the way filled made them, so each lookup hits; the random draw is part of the
    // time.
    benchmark::DoNotOptimize(m.get((rng() % state.range(0)) * 2654435761u));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup)->Arg(1000)->Arg(1000000);

void BM_Iterate(benchmark::State& state) {
  IntMap m = filled(state.range(0));
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const auto& [k, v] : m) sum += v;
    // Using the sum keeps the compiler from dropping the loop.
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Iterate)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
