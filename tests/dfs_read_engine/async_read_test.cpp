// Native asynchronous reads on a real runtime: sliced plans into pooled
// replies, lost authority, readers sharing one lookup without blocking a
// runtime thread, the synchronous bridge, prefetched-part assembly and the
// counting hooks.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "src/node/bridge/bridge.h"
#include "src/node/read/engine/fanout.h"
#include "src/node/read/engine/route.h"
#include "src/node/read/prefetch/direct_prefetch.h"
#include "src/node/runtime/runtime.h"
#include "tests/dfs_read_engine/fixture.h"

namespace async_read_test {
namespace {

using namespace qel::node::read::testing;
namespace ckt = qel::node::chunk::testing;
namespace adm = qel::node::read::admission;
namespace act = qel::node::read::activity;
namespace nrt = qel::node::runtime;
constexpr std::size_t KiB = 1024;

nrt::Runtime runtime(std::size_t workers) {
  nrt::Options o;
  o.workers = workers;
  return std::move(*nrt::Runtime::create(o));
}

// Runs the coroutine on `rt` while the calling thread waits for its result, so the tests call it
// from threads outside the runtime. One instant ten seconds ahead serves as both deadlines the
// read takes.
rd::Result<adm::SharedReplyBytes> read_native(const nrt::Runtime& rt, const rd::DfsReadEngine& e,
                                              const rd::ReadBatch& plan, std::uint64_t len) {
  const auto deadline = qel::clock::system_clock()->steady_now() + 10s;
  return qel::node::bridge::block_on<adm::SharedReplyBytes>(
      rt.handle(), e.read_native_unified_async(plan, len, deadline, {nullptr, deadline}));
}

std::vector<std::uint8_t> bytes_of(const adm::SharedReplyBytes& r) {
  return {r.bytes().begin(), r.bytes().end()};
}

// Ten peer chunks; every op reads 4 KiB of its own chunk.
struct TenChunks {
  // Index `i` gives the chunk's id in `ids`, and `bodies` maps that id to the bytes a read must
  // return. The chunks are placed on peer-a, so reading them goes through a source lookup and the
  // transport, unlike a chunk that `self` holds.
  explicit TenChunks(rd::DfsReadConfig config) : c(true, 1, 262144, config) {
    peer = c.peer("peer-a");
    for (int i = 0; i < 10; ++i) {
      auto ch = ckt::blake3_chunk(16 * KiB, static_cast<std::uint8_t>(60 + i));
      c.spread(ch, {peer});
      ids.push_back(ch.object.id.str());
      bodies[ids.back()] = body(ch);
    }
  }
  Cluster c;
  std::shared_ptr<Node> peer;
  std::vector<std::string> ids;
  std::map<std::string, std::vector<std::uint8_t>> bodies;
};

// Fanout services that are only attached, never asked.
class NoFanout final : public qel::node::read::engine::fanout::FanoutServices {
 public:
  std::shared_ptr<void> try_reserve_outboard(std::uint64_t) override { return nullptr; }
  bool peer_cache_source_eligible(const rd::DfsReadEngine&, const rd::ReadBatch&,
                                  const qel::dfs::ChunkObject&,
                                  const rd::SourceCandidate&) const override {
    return false;
  }
  rd::Result<std::shared_ptr<void>> reserve_foreground(const rd::DfsReadEngine&, std::uint64_t,
                                                       std::optional<rd::Instant>,
                                                       const rd::ReadAuthoritySnapshot&,
                                                       const std::vector<rd::ChunkSources>&,
                                                       const rd::ReadBatch&) override {
    return std::shared_ptr<void>{};
  }
  // A default-made future has no shared state and must not be waited on. That is fine only as long
  // as the engine under test does not spawn through this object.
  std::future<qel::node::read::engine::fanout::ChildResult> spawn_foreground(
      std::shared_ptr<void>,
      std::function<qel::node::read::engine::fanout::ChildResult()>) override {
    return {};
  }
  rd::Result<rd::SourceOutcome> peer_cache_read(const rd::DfsReadEngine&, const rd::ReadBatch&,
                                                const std::vector<rd::ChunkSources>&,
                                                std::span<std::uint8_t>, bool, bool) override {
    return rd::SourceOutcome::Declined;
  }
};

TEST(NativeAsyncReads, SlicedPlansFillAPooledReplyAndZeroItsGaps) {
  rd::DfsReadConfig config;
  config.max_ops_per_batch = 4;
  TenChunks t(config);
  auto rt = runtime(2);
  constexpr std::uint64_t kLen = 50000;

  // A first read that tiles the reply leaves non-zero bytes in the buffer
  // the pool hands out again.
  auto whole = ckt::blake3_chunk(64 * KiB, 59);
  t.c.self.hold(whole);
  t.bodies[whole.object.id.str()] = body(whole);
  // The fields of an op are chunk id, offset in the chunk, length and offset in the reply. This
  // one reads bytes 1 to 50000 of a 65536-byte chunk and so covers the whole reply.
  const auto tiled = batch({{whole.object.id.str(), 1, kLen, 0}});
  {
    // The inner scope matters: `r` has to be destroyed for its buffer to return to the pool before
    // the second read asks for one.
    auto r = read_native(rt, *t.c.engine, tiled, kLen);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(bytes_of(*r), expected(tiled, kLen, t.bodies));
  }
  EXPECT_EQ(t.c.provider->calls(), 0u);  // local copies need no lookup

  // Ten ops with gaps between them, read in slices of 4, 4 and 2.
  std::vector<rd::ChunkReadOp> ops;
  // Op `i` writes 4096 bytes at 5000 * i, which leaves 904 untouched bytes behind it. The last op
  // ends at 49096, so the tail up to 50000 must be zeroed too.
  for (std::uint64_t i = 0; i < 10; ++i) ops.push_back({t.ids[i], 100 * i, 4096, 5000 * i});
  auto plan = batch(ops);
  plan.lookahead = {"chunk-ahead"};
  auto r = read_native(rt, *t.c.engine, plan, kLen);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(bytes_of(*r), expected(plan, kLen, t.bodies));
  // Shows that a recycled buffer was used. With fresh memory the zeroes in the gaps would prove
  // nothing.
  EXPECT_GE(t.c.engine->reply_pool()->stats().reuses, 1u);
  ASSERT_EQ(t.c.provider->requests.size(), 3u);
  const std::size_t sizes[] = {4, 4, 2};
  for (std::size_t s = 0; s < 3; ++s) {
    const auto& ids = t.c.provider->requests[s].chunk_ids;
    const bool ahead = std::find(ids.begin(), ids.end(), "chunk-ahead") != ids.end();
    // Look-ahead ids travel with the last slice only, so the three requests carry 4, 4 and 2 + 1
    // ids.
    EXPECT_EQ(ahead, s == 2) << "slice " << s;
    EXPECT_EQ(ids.size(), sizes[s] + (ahead ? 1 : 0)) << "slice " << s;
  }
}

TEST(NativeAsyncReads, LostAuthorityEndsTheReadBeforeTheNextSlice) {
  rd::DfsReadConfig config;
  // One op per slice turns the two-op plan below into two slices, with a point between them where
  // the authority can be found lost.
  config.max_ops_per_batch = 1;
  TenChunks t(config);
  auto rt = runtime(2);
  const auto plan = batch({{t.ids[0], 0, 4096, 0}, {t.ids[1], 0, 4096, 4096}});
  ASSERT_TRUE(read_native(rt, *t.c.engine, plan, 8192));  // sources cached
  const int calls_before = t.peer->calls.load();
  EXPECT_EQ(t.c.engine->source_cache_gauges().entries, 2u);

  // The node re-registers under another epoch during the first slice.
  t.c.transport->on_read = [&] {
    (void)t.c.authority->refresh(kEpoch + 1, qel::clock::system_clock()->steady_now() + 60s);
  };
  // The hook fires inside the first slice's peer read, so the epoch changes after the read was let
  // in and before its second slice starts.
  auto r = read_native(rt, *t.c.engine, plan, 8192);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), qel_error::ErrorKind::PermissionDenied);
  EXPECT_EQ(t.peer->calls.load(), calls_before + 1);         // the second slice never ran
  EXPECT_EQ(t.c.engine->source_cache_gauges().entries, 0u);  // the batch's scope is dropped
  // The failed read must hand back its whole reply reservation, or repeated failures would use the
  // budget up.
  EXPECT_EQ(t.c.engine->reply_budget()->available(), rd::DfsReadEngine::kInitialReplyBudget);
}

// The unpublished writes are laid over the read bytes of a zeroed reply,
// before the authority is checked.
TEST(NativeAsyncReads, OverlayReadsLayWritesOverZeroedReplies) {
  enum Case { over_gap, over_read_bytes, overlay_fails, authority_lost };
  for (Case k : {over_gap, over_read_bytes, overlay_fails, authority_lost}) {
    SCOPED_TRACE(k);
    TenChunks t(rd::DfsReadConfig{});
    auto rt = runtime(2);
    constexpr std::uint64_t kLen = 8192;
    // A tiled read first leaves its bytes in the buffer the pool hands out.
    const auto tiled = batch({{t.ids[0], 0, 4096, 0}, {t.ids[1], 0, 4096, 4096}});
    ASSERT_TRUE(read_native(rt, *t.c.engine, tiled, kLen));
    const auto plan = batch({{t.ids[2], 0, 4096, 0}});
    // The plan fills bytes 0 to 4095 of an 8192-byte reply. Offset 100 therefore lands on bytes
    // that were read, and 5000 in the gap that must have been zeroed.
    const std::uint64_t at = k == over_read_bytes ? 100 : 5000;
    auto overlay = [&](std::span<std::uint8_t> reply) -> rd::Status {
      if (k == overlay_fails) return std::unexpected(rd::unavailable("dirty extent unreadable"));
      // The overlay still writes and returns success in this case, so the refusal can only come
      // from a check made after it has run.
      if (k == authority_lost) {
        (void)t.c.authority->refresh(kEpoch + 1, std::chrono::steady_clock::now() + 60s);
      }
      std::fill_n(reply.begin() + static_cast<std::ptrdiff_t>(at), 100, std::uint8_t{0xAB});
      return {};
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // `overlay` captures locals by reference, so it must outlive the coroutine; block_on ensures
    // that by returning only when the read has ended.
    auto r = qel::node::bridge::block_on<adm::SharedReplyBytes>(
        rt.handle(),
        t.c.engine->read_native_overlay_async(plan, kLen, deadline, {nullptr, deadline}, overlay));
    if (k == overlay_fails || k == authority_lost) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                k == overlay_fails ? "dirty extent unreadable" : "DFS read authority has stopped");
      EXPECT_EQ(t.c.engine->reply_budget()->available(), rd::DfsReadEngine::kInitialReplyBudget);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // `expected` supplies the chunk's bytes and zeroes for the gap. The 100 marker bytes then go
    // on top, in the same order as in the engine.
    auto want = expected(plan, kLen, t.bodies);
    std::fill_n(want.begin() + static_cast<std::ptrdiff_t>(at), 100, std::uint8_t{0xAB});
    EXPECT_EQ(bytes_of(*r), want);
  }
}

// One runtime worker and a slow metadata call: the readers that wait for
// the lookup's gate must not hold the worker, or the lookup could not run.
TEST(NativeAsyncReads, ConcurrentReadersShareOneLookupWithoutBlockingTheRuntime) {
  TenChunks t(rd::DfsReadConfig{});
  // Keeps the first lookup open long enough for the other readers to arrive while it is still
  // running.
  t.c.provider->delay = 100ms;
  auto rt = runtime(1);
  const auto plan = batch({{t.ids[3], 0, 4096, 0}});
  std::atomic<int> ok{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      auto r = read_native(rt, *t.c.engine, plan, 4096);
      // Compared inside the thread and counted in an atomic, so a reader that gets wrong bytes
      // lowers the total just like one that fails.
      if (r && bytes_of(*r) == expected(plan, 4096, t.bodies)) ++ok;
    });
  }
  for (auto& th : readers) th.join();
  EXPECT_EQ(ok.load(), 4);
  // Holds however the threads interleave: a reader that comes during the lookup waits for it, and
  // a later one finds the sources cached.
  EXPECT_EQ(t.c.provider->calls(), 1u);
}

TEST(NativeAsyncReads, SynchronousCallersGoThroughTheTransportBridgeOnly) {
  TenChunks t(rd::DfsReadConfig{});
  // Bytes 7 to 3006 of one chunk fill the first 3000 output bytes and the start of another fills
  // the last 1000, so the output has no gap.
  const auto b = batch({{t.ids[0], 7, 3000, 0}, {t.ids[5], 0, 1000, 3000}});
  std::vector<std::uint8_t> out(4000);
  auto route = rd::ReplicatedSources::read_async(*t.c.engine, b, out, true, std::nullopt, nullptr);
  ASSERT_TRUE(t.c.transport->block_on_read(std::move(route)));
  EXPECT_EQ(out, expected(b, out.size(), t.bodies));

  // From a runtime worker the bridge refuses instead of blocking it.
  auto rt = runtime(1);
  // State comes in as parameters and not as captures, because a coroutine frame copies its
  // parameters but reaches captures through the closure object, which would then have to outlive
  // it.
  auto inside = [](rd::DfsReadEngine* e, rd::ReadBatch bt,
                   std::vector<std::uint8_t>* o) -> asio::awaitable<rd::Status> {
    auto again = rd::ReplicatedSources::read_async(*e, bt, *o, true, std::nullopt, nullptr);
    co_return e->transport().block_on_read(std::move(again));
  };
  auto r = qel::node::bridge::block_on<void>(rt.handle(), inside(&*t.c.engine, b, &out));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), qel_error::code::CLIENT_WORKER_FAILED);
}

TEST(NativeAsyncReads, PrefetchedPartsJoinIntoExactlyTheExpectedLength) {
  Cluster c(true);
  // Builds a finished part of `n` bytes, all equal to `v`. It is a real pooled reply and holds its
  // share of the reply budget until the last reference is gone, which the closing check relies on.
  auto part = [&](std::size_t n, std::uint8_t v) {
    auto reply = *c.engine->reply_allocation(n).allocate(
        qel::clock::system_clock()->steady_now() + 1s, c.engine->clock());
    std::fill(reply.buffer.write_view().begin(), reply.buffer.write_view().end(), v);
    return adm::SharedReplyBytes(std::move(reply));
  };
  auto reply_of = [&](std::size_t n) {
    return c.engine->reply_allocation(n).allocate(qel::clock::system_clock()->steady_now() + 1s,
                                                  c.engine->clock());
  };
  {
    // One part is handed back as it is, with no reply needed.
    auto one = part(100, 1);
    auto same = c.engine->compose_native_prefetch_reply(one, {}, 100, std::nullopt);
    ASSERT_TRUE(same);
    // Equal pointers prove that the single part was passed through and not copied.
    EXPECT_EQ(same->bytes().data(), one.bytes().data());
  }
  struct Case {
    std::vector<std::size_t> further;
    bool reply;
    const char* error;  // null: joined
  };
  // The first part has 100 bytes and the target is 150 whenever further parts follow. So 49 falls
  // one byte short, 51 is one too many, and 20 + 30 fits. The lone 50 would fit as well, but is
  // refused because joining needs a reply to write into.
  const Case cases[] = {
      {{}, false, nullptr},
      {{50}, false, "native prefetch assembly not admitted"},
      {{49}, true, "native prefetch reply incomplete"},
      {{51}, true, "native prefetch reply overrun"},
      {{20, 30}, true, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.further.size() ? k.further.front() : 0);
    std::vector<adm::SharedReplyBytes> further;
    for (auto n : k.further) further.push_back(part(n, 2));
    std::optional<adm::NativeReadReply> reply;
    // The reply is moved into the call, so a refused join has to release it as well; the budget
    // check at the end covers those cases too.
    if (k.reply) reply.emplace(*reply_of(150));
    auto r = c.engine->compose_native_prefetch_reply(
        part(100, 1), std::move(further), k.further.empty() ? 100 : 150, std::move(reply));
    if (k.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), k.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::uint8_t> want(100, 1);
    // Appends the bytes of the further parts, which have the value 2. With no further part the
    // size stays at 100 and nothing is added.
    want.resize(k.further.empty() ? 100 : 150, 2);
    EXPECT_EQ(bytes_of(*r), want);
  }
  // Every reply and its budget went back.
  EXPECT_EQ(c.engine->reply_budget()->available(), rd::DfsReadEngine::kInitialReplyBudget);
}

TEST(NativeAsyncReads, ReadAheadPolicyNeedsNativeUncheckedPeerReadsAndSizesItsBudget) {
  using Mode = qel::config::DfsReadCrcMode;
  constexpr std::uint64_t MiB = 1048576;
  struct Case {
    const char* name;
    std::uint64_t readahead;
    bool native;
    Mode crc;
    bool fanout;
    std::uint64_t reply_bytes;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;  // budget, window
  };
  // The last four rows each change one setting of the "8 MiB replies" row, and that alone must
  // remove the policy. The first two show that budget and window depend on more than the
  // read-ahead setting: 32 MiB with 1 GiB replies gives 64 and 16 MiB, while 4 MiB with 8 MiB
  // replies gives 4 and 4.
  const Case cases[] = {
      {"1 GiB replies", 32 * MiB, true, Mode::Off, false, 1024 * MiB, {{64 * MiB, 16 * MiB}}},
      {"8 MiB replies", 4 * MiB, true, Mode::Off, false, 8 * MiB, {{4 * MiB, 4 * MiB}}},
      {"read-ahead off", 0, true, Mode::Off, false, 8 * MiB, std::nullopt},
      {"CRC32C checked", 4 * MiB, true, Mode::Both, false, 8 * MiB, std::nullopt},
      {"not native", 4 * MiB, false, Mode::Off, false, 8 * MiB, std::nullopt},
      {"peer cache attached", 4 * MiB, true, Mode::Off, true, 8 * MiB, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Node self(kSelf);
    rd::DfsReadConfig config;
    config.readahead_max_bytes = k.readahead;
    // The checksum mode belongs to the local chunk source, not to `config`, so the engine has to
    // learn it from there.
    auto local = std::make_shared<rd::StoreChunkSource>(
        self.store, ck::outboard::OutboardBudget::create(ck::outboard::kNodeOutboardLimit, 2ms),
        k.crc);
    auto engine =
        rd::DfsReadEngine::create(kNamespace, kSelf, local, std::make_shared<TestProvider>(),
                                  std::make_shared<TestTransport>(k.native), config);
    adm::ReadPipelineLimits limits;
    limits.max_reply_bytes = k.reply_bytes;
    auto e = std::move(engine).with_read_pipeline(limits);
    ASSERT_TRUE(e);
    if (k.fanout) *e = std::move(*e).with_fanout_services(std::make_shared<NoFanout>());
    auto policy = e->native_prefetch_policy();
    ASSERT_EQ(policy.has_value(), k.want.has_value());
    // Reached with both sides empty when no policy is wanted, as the assertion above has already
    // ended the test on a mismatch.
    if (!policy) continue;
    EXPECT_EQ(policy->budget->capacity(), k.want->first);
    EXPECT_EQ(policy->window_bytes, k.want->second);
    // Later calls share the one budget.
    EXPECT_EQ(e->native_prefetch_policy()->budget, policy->budget);
    EXPECT_EQ(e->task_reader().native_prefetch_policy()->budget, policy->budget);
  }
}

// Adds up hook calls by stage name. The lock covers calls from different threads; the test reads
// the maps without it, once the read has returned.
class CountingSink final : public act::ReadWorkSink {
 public:
  void copy(std::string_view stage, std::uint64_t bytes) override {
    std::lock_guard lock(mu);
    copies[std::string(stage)] += bytes;
  }
  void read_check(std::string_view stage) override {
    std::lock_guard lock(mu);
    ++checks[std::string(stage)];
  }
  void fetch_event(std::string_view) override {}
  std::mutex mu;
  std::map<std::string, std::uint64_t> copies, checks;
};

// Adds up signed changes, so `active_` and `bytes_` fall back to zero when what they count is
// released, while `peak_` keeps the highest level as long as only increases are reported to it.
class StageTotals final : public act::StageSink {
 public:
  void active(std::int64_t d) override { active_ += d; }
  void peak(std::int64_t d) override { peak_ += d; }
  void bytes(std::int64_t d) override { bytes_ += d; }
  void peak_bytes(std::int64_t) override {}
  void calls(std::uint64_t n) override { calls_ += n; }
  void nanoseconds(std::uint64_t) override {}
  std::atomic<std::int64_t> active_{0}, peak_{0}, bytes_{0};
  std::atomic<std::uint64_t> calls_{0};
};

TEST(ReadHooks, CountChecksCopiesAndLiveReplies) {
  Cluster base(true);
  auto sink = std::make_shared<CountingSink>();
  std::map<std::string, std::shared_ptr<StageTotals>> stages;
  // The factory keeps a second reference to each sink under its stage name, which is how the test
  // looks at the totals later.
  auto activities = act::Activities::create([&](std::string_view name) {
    auto s = std::make_shared<StageTotals>();
    stages[std::string(name)] = s;
    return s;
  });
  // Moves the engine out of the cluster, so `base.engine` must not be used after this line. `base`
  // itself stays in scope because the node that holds the chunk belongs to it.
  auto engine = std::move(*base.engine).with_work_metrics(sink, activities);
  auto ch = ckt::blake3_chunk(64 * KiB, 3);
  base.self.hold(ch);
  const auto b = batch({{ch.object.id.str(), 0, 1000, 0}, {ch.object.id.str(), 5000, 24, 1000}});
  std::vector<std::uint8_t> out(1024);
  ASSERT_TRUE(engine.read_batch(b, out));
  EXPECT_EQ(sink->checks["batch_group"], 1u);
  EXPECT_EQ(sink->checks["local_probe"], 1u);  // both ops in one group read
  // 1000 + 24 bytes: both ops pass through staging once on their way to the caller's buffer.
  EXPECT_EQ(sink->copies["staging_to_output"], 1024u);

  auto rt = runtime(1);
  {
    auto r = read_native(rt, engine, b, 1024);
    ASSERT_TRUE(r);
    const auto& reply = *stages["reply_bytes"];
    EXPECT_EQ(reply.active_.load(), 1);  // held while the bytes live
    // A lower bound only, since the pooled buffer may be larger than the 1024 bytes asked for.
    EXPECT_GE(reply.bytes_.load(), 1024);
    // One call although two reads have run: `read_batch` filled the caller's own buffer and took
    // no reply from the pool.
    EXPECT_EQ(stages["reply_wait"]->calls_.load(), 1u);
    EXPECT_EQ(stages["reply_wait"]->active_.load(), 0);
  }
  EXPECT_EQ(stages["reply_bytes"]->active_.load(), 0);
  EXPECT_EQ(stages["reply_bytes"]->bytes_.load(), 0);
  // The peak outlives the release, and a value of 1 shows that no two replies were alive at once.
  EXPECT_EQ(stages["reply_bytes"]->peak_.load(), 1);
}

}  // namespace
}  // namespace async_read_test
