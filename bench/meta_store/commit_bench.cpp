// Committed transactions per second against group size on the memory log,
// and the latency of one commit at low load.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "src/meta/store/engine/test_support.h"

namespace qel::meta::store::engine {
namespace {

using namespace testing;

// Each iteration submits `group` transactions at once and waits for all of
// them: the commit loop forms groups of up to that many records.
void BM_CommitThroughput(benchmark::State& bench) {
  StoreFixture fx;
  auto store = Store::open_log_with_options(fx.memory(1 << 16, 1 << 22, 1ull << 40), std::nullopt,
                                            big_limits())
                   .value();
  const int group = static_cast<int>(bench.range(0));
  std::uint64_t n = 0;
  for (auto _ : bench) {
    std::mutex mu;
    std::condition_variable cv;
    int left = group;
    for (int i = 0; i < group; ++i) {
      ++n;
      store->submit(Mutation(put_if("bench", std::to_string(n), "s", std::to_string(n), "v", 0)),
                    Lane::Foreground, [&](Reply r) {
                      if (!committed_of(r)) std::abort();
                      std::lock_guard lock(mu);
                      if (--left == 0) cv.notify_one();
                    });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return left == 0; });
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(n));
  const auto& m = store->visible()->metrics;
  bench.counters["records_per_group"] =
      static_cast<double>(m.wal_records.get()) / static_cast<double>(std::max<std::uint64_t>(1, m.wal_batches.get()));
}
BENCHMARK(BM_CommitThroughput)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime();

// One caller, one commit at a time: the latency of a durable commit.
void BM_CommitLatency(benchmark::State& bench) {
  StoreFixture fx;
  auto store = Store::open_log_with_options(fx.memory(1 << 16, 1 << 22, 1ull << 40), std::nullopt,
                                            big_limits())
                   .value();
  std::uint64_t n = 0;
  for (auto _ : bench) {
    ++n;
    auto r = store->mutate(
        Mutation(put_if("bench", std::to_string(n), "s", std::to_string(n), "v", 0)),
        Lane::Foreground);
    if (!committed_of(r)) std::abort();
  }
}
BENCHMARK(BM_CommitLatency)->UseRealTime();

}  // namespace
}  // namespace qel::meta::store::engine

BENCHMARK_MAIN();
