// Commits through the store on the Redis log and on the etcd log at 1 and
// 16 concurrent callers, and the latency of one append of the log itself,
// next to the anchors of a plain Redis SET round trip and a plain etcd Put
// over gRPC on the same servers. Each iteration of a store benchmark
// submits `callers` transactions at once and waits for all of them: its
// time is the commit latency at that load, items per second the commits per
// second.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <hiredis/hiredis.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <condition_variable>
#include <mutex>

#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "src/meta/store/engine/test_support.h"
#include "src/meta/store/etcd_log/etcd_log.h"
#include "src/meta/store/journal/test_records.h"
#include "src/meta/store/redis_log/redis_log.h"
#include "src/runtime/executor/executor_asio.h"
#include "tests/kv_log/servers.h"

namespace qel::meta::store::engine {
namespace {

using namespace testing;

// Servers live until exit, whose destructors stop them.
kv_log::testing::RedisServer& server() {
  static kv_log::testing::RedisServer s;
  static const bool started = (s.start(), true);
  (void)started;
  return s;
}

kv_log::testing::EtcdServer& etcd() {
  static kv_log::testing::EtcdServer s(1114112);
  static const bool started = (s.start(), true);
  (void)started;
  return s;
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

void BM_EtcdPutAnchor(benchmark::State& bench) {
  auto channel = grpc::CreateChannel(etcd().endpoint(), grpc::InsecureChannelCredentials());
  auto stub = etcdserverpb::KV::NewStub(channel);
  std::uint64_t n = 0;
  for (auto _ : bench) {
    etcdserverpb::PutRequest req;
    req.set_key("bench-anchor-" + std::to_string(n++));
    req.set_value("v");
    etcdserverpb::PutResponse resp;
    grpc::ClientContext ctx;
    if (!stub->Put(&ctx, req, &resp).ok()) std::abort();
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_EtcdPutAnchor)->UseRealTime();

std::shared_ptr<journal::MetaLog> open_log(bool on_etcd, std::uint64_t record_max) {
  static int run = 0;
  const std::string prefix = "bench-" + std::to_string(run++);
  if (on_etcd) {
    etcd_log::EtcdLogSettings s;
    s.endpoints = {etcd().endpoint()};
    s.prefix = prefix;
    s.max_request = etcd().max_request_bytes();
    s.record_max = record_max;
    s.batch_max = 1 << 22;
    s.wal_max = 1ull << 34;
    return asio::co_spawn(pool(), etcd_log::open_etcd(pool().get_executor(), s), asio::use_future)
        .get()
        .value();
  }
  redis_log::RedisLogSettings s;
  s.url = server().url();
  s.prefix = prefix;
  s.record_max = record_max;
  s.batch_max = 1 << 22;
  s.wal_max = 1ull << 34;
  return asio::co_spawn(pool(), redis_log::open_redis(pool().get_executor(), s), asio::use_future)
      .get()
      .value();
}

// One decision record per append_and_sync, straight on the log.
void append_latency(benchmark::State& bench, bool on_etcd) {
  auto log = open_log(on_etcd, 1 << 16);
  auto rec = asio::co_spawn(pool(), log->recover(), asio::use_future).get().value();
  journal::WriterTip writer{rec.tip, rec.term};
  std::uint64_t rev = 0;
  for (auto _ : bench) {
    std::vector<journal::Record> recs;
    recs.push_back(journal::testing::empty_decision(rev++));
    auto tip =
        asio::co_spawn(pool(), log->append_and_sync(writer, std::move(recs)), asio::use_future)
            .get();
    if (!tip) std::abort();
    writer.tip = *tip;
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations()));
}
void BM_AppendRedis(benchmark::State& bench) { append_latency(bench, false); }
void BM_AppendEtcd(benchmark::State& bench) { append_latency(bench, true); }
BENCHMARK(BM_AppendRedis)->UseRealTime();
BENCHMARK(BM_AppendEtcd)->UseRealTime();

void store_commit(benchmark::State& bench, bool on_etcd) {
  auto log = open_log(on_etcd, 1 << 16);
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
void BM_StoreCommitRedis(benchmark::State& bench) { store_commit(bench, false); }
void BM_StoreCommitEtcd(benchmark::State& bench) { store_commit(bench, true); }
BENCHMARK(BM_StoreCommitRedis)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_StoreCommitEtcd)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace
}  // namespace qel::meta::store::engine

BENCHMARK_MAIN();
