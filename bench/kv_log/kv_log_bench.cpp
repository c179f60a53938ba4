// Commits through the store on the Redis log at 1 and 16 concurrent
// callers, next to the anchor of a plain Redis SET round trip on the same
// server. Each iteration submits `callers` transactions at once and waits
// for all of them: its time is the commit latency at that load, items per
// second the commits per second.

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <condition_variable>
#include <mutex>

#include "src/meta/store/engine/test_support.h"
#include "src/meta/store/redis_log/redis_log.h"
#include "tests/kv_log/servers.h"

namespace qel::meta::store::engine {
namespace {

using namespace testing;

kv_log::testing::RedisServer& server() {
  static auto* s = [] {
    auto* r = new kv_log::testing::RedisServer();
    r->start();
    return r;
  }();
  return *s;
}

asio::thread_pool& pool() {
  static asio::thread_pool p{4};
  return p;
}

void BM_RedisSetAnchor(benchmark::State& bench) {
  timeval tv{1, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", server().port(), tv);
  if (!c || c->err) std::abort();
  std::uint64_t n = 0;
  for (auto _ : bench) {
    auto* r = static_cast<redisReply*>(
        redisCommand(c, "SET bench-anchor-%llu v", static_cast<unsigned long long>(n++)));
    if (!r) std::abort();
    freeReplyObject(r);
  }
  redisFree(c);
  bench.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_RedisSetAnchor)->UseRealTime();

// One SET of a value of the given MiB with appendfsync always: the reply
// time an append of that many bytes meets against the 500 ms reply limit.
void BM_LargeSet(benchmark::State& bench) {
  timeval tv{30, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", server().port(), tv);
  if (!c || c->err) std::abort();
  redisSetTimeout(c, tv);
  const std::string value(static_cast<std::size_t>(bench.range(0)) << 20, 'v');
  for (auto _ : bench) {
    auto* r =
        static_cast<redisReply*>(redisCommand(c, "SET bench-large %b", value.data(), value.size()));
    if (!r || r->type == REDIS_REPLY_ERROR) std::abort();
    freeReplyObject(r);
  }
  redisFree(c);
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * value.size()));
}
BENCHMARK(BM_LargeSet)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_StoreCommitRedis(benchmark::State& bench) {
  static int run = 0;
  redis_log::RedisLogSettings s;
  s.url = server().url();
  s.prefix = "bench-" + std::to_string(run++);
  s.record_max = 1 << 16;
  s.batch_max = 1 << 22;
  s.wal_max = 1ull << 34;
  auto log =
      asio::co_spawn(pool(), redis_log::open_redis(pool().get_executor(), s), asio::use_future)
          .get()
          .value();
  auto store = Store::open_log_with_options(log, std::nullopt, big_limits()).value();
  const int callers = static_cast<int>(bench.range(0));
  std::uint64_t n = 0;
  for (auto _ : bench) {
    std::mutex mu;
    std::condition_variable cv;
    int left = callers;
    for (int i = 0; i < callers; ++i) {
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
}
BENCHMARK(BM_StoreCommitRedis)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace
}  // namespace qel::meta::store::engine

BENCHMARK_MAIN();
