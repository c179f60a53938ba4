/*
 * Exercises the whole-object fanout both by calling its functions directly and through the
 * engine's route. TestFanout implements the services: reserve_foreground admits a child,
 * spawn_foreground runs it on a thread, and peer_cache_read fetches its one op from a peer's store
 * through TestTransport. A child's permit and slot go back before its result becomes visible, so a
 * test may check the budget once the call has returned. Flags and chunk ids set on TestFanout
 * beforehand make a child decline, fail or lose its result, and the tests check how the fanout or
 * the route answers.
 */
#include "src/node/read/engine/fanout.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include "src/node/read/engine/route.h"
#include "tests/dfs_read_engine/fixture.h"

namespace fanout_test {
namespace {

using namespace qel::node::read::testing;
namespace ckt = qel::node::chunk::testing;
namespace fo = qel::node::read::engine::fanout;
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1048576;

// The peer cache and the object fetcher as the fanout sees them: children
// run on their own threads under a task limit, and every one-op read goes to
// a test peer's real store through the test transport.
class TestFanout final : public fo::FanoutServices {
 public:
  TestFanout(TestTransport& transport, std::size_t task_limit)
      : transport_(transport), limit_(task_limit) {}
  // Children use this object's mutex and condition variable until they end, and destroying a
  // joinable std::thread terminates the program, so all are joined first. For the same reason the
  // last reference must not be dropped on a child thread, which would then join itself.
  ~TestFanout() override {
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<void> try_reserve_outboard(std::uint64_t bytes) override {
    return std::shared_ptr<void>(outboard->try_reserve(bytes));
  }
  bool peer_cache_source_eligible(const rd::DfsReadEngine& engine, const rd::ReadBatch&,
                                  const qel::dfs::ChunkObject&,
                                  const rd::SourceCandidate& c) const override {
    return rd::remote::remote_eligible(engine, c);
  }
  rd::Result<std::shared_ptr<void>> reserve_foreground(const rd::DfsReadEngine&,
                                                       std::uint64_t charge,
                                                       std::optional<rd::Instant> deadline,
                                                       const rd::ReadAuthoritySnapshot&,
                                                       const std::vector<rd::ChunkSources>&,
                                                       const rd::ReadBatch&) override {
    if (fail_reserve) return std::unexpected(rd::denied("DFS queued fetch grant expired"));
    std::shared_ptr<void> lease(outboard->try_reserve(charge));
    // A refused budget is a success holding an empty pointer, which the caller can tell apart from
    // the errors before and after it.
    if (!lease) return std::shared_ptr<void>{};
    std::unique_lock lock(mu_);
    const auto until = deadline.value_or(std::chrono::steady_clock::now() + 10s);
    // The wait releases mu_, which a finishing child needs to lower running_. The predicate is
    // checked once more at the deadline, so a slot freed just in time still counts. On failure the
    // lease is returned as it goes out of scope.
    if (!cv_.wait_until(lock, until, [&] { return running_ < limit_; })) {
      return qel_error::fail(qel_error::code::CLIENT_DEADLINE_EXCEEDED,
                             "DFS fetch admission context expired");
    }
    // The slot is taken at admission, not when the thread starts, so two callers can't both claim
    // the last one. Only the thread made by spawn_foreground gives it back, so a successful
    // reservation must be followed by a spawn.
    ++running_;
    max_running = std::max(max_running, running_);
    return lease;
  }
  std::future<fo::ChildResult> spawn_foreground(std::shared_ptr<void> permit,
                                                std::function<fo::ChildResult()> work) override {
    auto promise = std::make_shared<std::promise<fo::ChildResult>>();
    auto future = promise->get_future();
    std::lock_guard lock(mu_);
    threads_.emplace_back(
        [this, promise, permit = std::move(permit), work = std::move(work)]() mutable {
          auto r = work();
          // The work owns a task copy of the engine, which may hold these
          // services: it goes before the result is seen.
          work = nullptr;
          // Permit and slot are returned before the promise is set, so a caller that has seen
          // every result finds no child's charge left in the budget.
          permit.reset();
          {
            std::lock_guard l(mu_);
            --running_;
          }
          cv_.notify_all();
          if (abandon) return;  // the promise breaks: a task without a result
          promise->set_value(std::move(r));
        });
    return future;
  }
  rd::Result<rd::SourceOutcome> peer_cache_read(const rd::DfsReadEngine& engine,
                                                const rd::ReadBatch& batch,
                                                const std::vector<rd::ChunkSources>& sources,
                                                std::span<std::uint8_t> out, bool native,
                                                bool child) override {
    if (!child) {
      // The route's own peer cache step: only one-op batches are admitted.
      {
        std::lock_guard lock(mu_);
        direct.push_back(batch.ops.size());
      }
      // A decline sends the route on to its range groups; one-op batches are taken only when a
      // test asks for it with serve_one_op.
      if (batch.ops.size() != 1 || !serve_one_op) return rd::SourceOutcome::Declined;
    } else {
      EXPECT_TRUE(native);
      EXPECT_EQ(sources.size(), 1u);
    }
    EXPECT_EQ(batch.ops.size(), 1u);
    auto op = batch.ops.front();
    // The transport cuts its target by the op's offset, so the narrowed span needs an offset of 0.
    // An op with offset 300 and length 400 becomes bytes 300..699 of the output, addressed from 0;
    // keeping 300 would apply it twice.
    out = out.subspan(op.output_offset, op.length);
    op.output_offset = 0;
    if (child) {
      std::lock_guard lock(mu_);
      children.push_back(op.chunk_id);
    }
    // Holds the slot for at least 5 ms, which gives admitted children time to overlap, so that a
    // breach of the limit would show in max_running.
    std::this_thread::sleep_for(5ms);
    if (op.chunk_id == decline) return rd::SourceOutcome::Declined;
    if (op.chunk_id == fail) return std::unexpected(rd::unavailable("peer cache fill failed"));
    const auto* entry = rd::find_sources(sources, op.chunk_id);
    if (entry == nullptr) return rd::SourceOutcome::Declined;
    for (const auto& c : entry->candidates) {
      if (!rd::remote::remote_eligible(engine, c)) continue;
      // The version id is dereferenced, so batches must be versioned, as batch() makes them by
      // default. Only the first eligible candidate is tried: its error ends the read instead of
      // moving on to the next copy.
      rd::PeerReadBatch request{*batch.file_version_id, batch.layout_root_id, {{c, op}}};
      if (auto r = transport_.read_ranges(request, out); !r) return std::unexpected(r.error());
      return rd::SourceOutcome::Complete;
    }
    return rd::SourceOutcome::Declined;
  }
  void fetch_event(std::string_view e) override {
    std::lock_guard lock(mu_);
    events.emplace_back(e);
  }

  std::shared_ptr<ck::outboard::OutboardBudget> outboard =
      ck::outboard::OutboardBudget::create(64 * MiB, 2ms);
  // Child threads read these and abandon without the lock, so set them before the call that spawns
  // children.
  std::string decline, fail;
  bool serve_one_op = false;
  std::vector<std::size_t> direct;  // op counts of the route's peer cache calls
  bool fail_reserve = false;
  bool abandon = false;
  std::size_t max_running = 0;
  std::vector<std::string> children, events;

 private:
  TestTransport& transport_;
  std::size_t limit_;
  std::size_t running_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
};

struct FanoutCluster {
  explicit FanoutCluster(rd::DfsReadConfig config = {}) : c(true, 1, 262144, config) {
    c.transport->object_sink = true;
    peer = c.peer("node-a");
  }
  // Chunks of the given sizes, all held by the one peer.
  void chunks(std::vector<std::size_t> sizes) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto ch = ckt::blake3_chunk(sizes[i], static_cast<std::uint8_t>(20 + i));
      // The peer persists the chunk and the provider lists that peer. The reading node's own store
      // does not get it, so the bytes must come over the transport.
      c.spread(ch, {peer});
      ids.push_back(ch.object.id.str());
      bodies[ids.back()] = body(ch);
    }
  }
  std::vector<rd::ChunkSources> sources(const rd::ReadBatch& b) {
    return *c.engine->sources_for_attempt(b, false, c.engine->default_deadline());
  }
  Cluster c;
  std::shared_ptr<Node> peer;
  std::vector<std::string> ids;
  std::map<std::string, std::vector<std::uint8_t>> bodies;
};

TEST(WholeObjectFanout, AppliesOnlyToSmallWholeBlake3ObjectsWithinTheInflightLimit) {
  struct Case {
    const char* name;
    std::uint64_t max_inflight;
    std::size_t size;      // of each object
    std::uint64_t op_len;  // of each op
    int ops;
    bool sink;
    bool crc;
    std::optional<std::uint64_t> allowed;  // length of the one allowed range at 0
    bool expect;
  };
  // The last two rows meet at the edge: with 6 MiB in flight an op of 2097152 bytes is accepted
  // and one of 2097153 is not.
  const Case cases[] = {
      {"two small ops", 8 * MiB, 64 * KiB, 4096, 2, true, false, {}, true},
      {"single op", 8 * MiB, 64 * KiB, 4096, 1, true, false, {}, false},
      {"zero-length op", 8 * MiB, 64 * KiB, 0, 2, true, false, {}, false},
      {"no verified object sink", 8 * MiB, 64 * KiB, 4096, 2, false, false, {}, false},
      {"crc32c object", 8 * MiB, 64 * KiB, 4096, 2, true, true, {}, false},
      {"grant covers part of the object", 8 * MiB, 2 * MiB, 4096, 2, true, false, MiB, false},
      {"4 MiB op under 8 MiB inflight", 8 * MiB, 4 * MiB, 4 * MiB, 2, true, false, {}, true},
      {"2 MiB op under 6 MiB inflight", 6 * MiB, 4 * MiB, 2 * MiB, 2, true, false, {}, true},
      {"longer op under 6 MiB inflight", 6 * MiB, 4 * MiB, 2 * MiB + 1, 2, true, false, {}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    rd::DfsReadConfig config;
    config.max_inflight_bytes = k.max_inflight;
    FanoutCluster f(config);
    f.c.transport->object_sink = k.sink;
    // Takes effect at the lookup in f.sources below, so it must be set before that. The 4096-byte
    // ops lie inside the allowed 1 MiB; it is the uncovered rest of the 2 MiB object that rules
    // out the fanout.
    if (k.allowed) f.c.provider->allowed = std::vector<rd::AllowedRange>{{0, *k.allowed}};
    auto ch = k.crc ? ckt::crc_chunk(k.size, 5) : ckt::blake3_chunk(k.size, 5);
    f.c.spread(ch, {f.peer});
    std::vector<rd::ChunkReadOp> ops;
    for (int i = 0; i < k.ops; ++i) {
      ops.push_back({ch.object.id.str(), 0, k.op_len, static_cast<std::uint64_t>(i) * k.op_len});
    }
    auto b = batch(ops);
    TestFanout services(*f.c.transport, 8);
    EXPECT_EQ(fo::fanout_applies(*f.c.engine, services, b, f.sources(b)), k.expect);
  }
}

TEST(WholeObjectFanout, ReadsEveryOpInItsOwnChildAndPublishesAllAtOnce) {
  FanoutCluster f;
  f.chunks({100 * KiB, 70 * KiB});
  // Two ops on the same object and one on another.
  auto b =
      batch({{f.ids[0], 0, 8192, 0}, {f.ids[0], 50000, 30000, 8192}, {f.ids[1], 1, 5000, 38192}});
  const auto sources = f.sources(b);
  TestFanout services(*f.c.transport, 8);
  ASSERT_TRUE(fo::fanout_applies(*f.c.engine, services, b, sources));
  std::vector<std::uint8_t> out(43192, 0);
  auto r = fo::fanout_private_objects(*f.c.engine, services, b, sources, out, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, rd::SourceOutcome::Complete);
  EXPECT_EQ(out, expected(b, out.size(), f.bodies));
  // Children are counted per op, not per object: the two ops on the first object get one each.
  EXPECT_EQ(services.children.size(), 3u);
  EXPECT_EQ(services.events, std::vector<std::string>{"joined"});
  EXPECT_EQ(services.outboard->charged(), 0u);  // reservation and permits returned
}

TEST(WholeObjectFanout, TaskLimitOneRunsChildrenOneAfterAnother) {
  FanoutCluster f;
  f.chunks({10 * KiB, 10 * KiB, 10 * KiB});
  auto b = batch({{f.ids[0], 0, 100, 0}, {f.ids[1], 0, 100, 100}, {f.ids[2], 0, 100, 200}});
  const auto sources = f.sources(b);
  TestFanout services(*f.c.transport, 1);
  std::vector<std::uint8_t> out(300, 0);
  auto r = fo::fanout_private_objects(*f.c.engine, services, b, sources, out, std::nullopt);
  ASSERT_TRUE(r && *r == rd::SourceOutcome::Complete);
  EXPECT_EQ(services.max_running, 1u);
  // With a single slot the next child is admitted only after the previous thread has finished its
  // read, so the recorded order is the order of the ops.
  EXPECT_EQ(services.children, (std::vector<std::string>{f.ids[0], f.ids[1], f.ids[2]}));
}

// A decline or an outboard refusal declines with the output untouched; a
// child's failure, a task without result or a refused admission fails it.
TEST(WholeObjectFanout, DeclinesOrFailsWithoutTouchingTheOutput) {
  enum Case { child_declines, budget_refuses, child_fails, task_lost, admission_fails };
  for (Case k : {child_declines, budget_refuses, child_fails, task_lost, admission_fails}) {
    SCOPED_TRACE(k);
    FanoutCluster f;
    f.chunks({10 * KiB, 10 * KiB});
    auto b = batch({{f.ids[0], 0, 100, 0}, {f.ids[1], 0, 100, 100}});
    const auto sources = f.sources(b);
    TestFanout services(*f.c.transport, 8);
    if (k == child_declines) services.decline = f.ids[1];
    // Replaces the default 64 MiB budget before the call, since both reservation methods read this
    // field. 1024 bytes are less than one 10 KiB object.
    if (k == budget_refuses) services.outboard = ck::outboard::OutboardBudget::create(1024, 2ms);
    if (k == child_fails) services.fail = f.ids[0];
    if (k == task_lost) services.abandon = true;
    if (k == admission_fails) services.fail_reserve = true;
    std::vector<std::uint8_t> out(200, 0xee);
    auto r = fo::fanout_private_objects(*f.c.engine, services, b, sources, out, std::nullopt);
    EXPECT_EQ(out, std::vector<std::uint8_t>(200, 0xee));
    switch (k) {
      case child_declines:
      case budget_refuses:
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, rd::SourceOutcome::Declined);
        if (k == budget_refuses) {
          EXPECT_EQ(services.events, std::vector<std::string>{"skip_budget"});
        }
        break;
      case child_fails:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "peer cache fill failed");
        break;
      case task_lost:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().rfind("DFS fetch task failed: ", 0), 0u);
        break;
      case admission_fails:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "DFS queued fetch grant expired");
        break;
    }
  }
}

TEST(WholeObjectFanout, PublicationRechecksAuthorityGenerationAndGrants) {
  enum Case { grant_expired, cache_cleared, authority_lapsed };
  for (Case k : {grant_expired, cache_cleared, authority_lapsed}) {
    SCOPED_TRACE(k);
    FanoutCluster f;
    f.chunks({10 * KiB, 10 * KiB});
    auto b = batch({{f.ids[0], 0, 100, 0}, {f.ids[1], 0, 100, 100}});
    auto sources = f.sources(b);
    auto snapshot = *f.c.engine->read_authority().snapshot();
    std::optional<std::uint64_t> generation;
    {
      std::lock_guard lock(f.c.engine->source_cache().mu);
      generation = f.c.engine->source_cache().cache.generation();
    }
    // Ready-made results are passed in, so no child runs and publish_fanout is tested alone. They
    // are ones and the output is zeros, so any copied byte would show.
    const std::vector<std::vector<std::uint8_t>> results(2, std::vector<std::uint8_t>(100, 1));
    std::vector<std::uint8_t> out(200, 0);
    const char* message = nullptr;
    if (k == grant_expired) {
      // Alters the local copy, and only for the second chunk. The first op's grant is still good,
      // so an untouched output shows that nothing is copied ahead of the full check.
      for (auto& c : sources[1].candidates) c.read_grant.expires_at_unix_ms = 1;
      message = "DFS fetch grant expired before delivery";
    }
    if (k == cache_cleared) {
      f.c.engine->invalidate_native_batch_authority(b);  // another reader lost authority
      message = "DFS fetch source context changed before delivery";
    }
    if (k == authority_lapsed) {
      snapshot.expires_at = std::chrono::steady_clock::now() - 1ms;  // lapsed since it was taken
      message = "DFS read authority changed or expired before publication";
    }
    auto r = fo::publish_fanout(*f.c.engine, b, sources, snapshot, generation, results, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(out, std::vector<std::uint8_t>(200, 0));
  }
}

TEST(WholeObjectFanout, AdmissionDeadlineIsTheEarliestMatchingGrantExpiry) {
  FanoutCluster f;
  f.chunks({10 * KiB, 10 * KiB});
  auto b = batch({{f.ids[0], 0, 100, 0}, {f.ids[1], 0, 100, 100}});
  auto sources = f.sources(b);
  const auto& clock = f.c.engine->clock();
  // The provider grants 60 s and the call below passes 30 s, so this 2 s expiry is the earliest
  // bound, although it belongs to the second op only.
  sources[1].candidates[0].read_grant.expires_at_unix_ms = qel::clock::now_unix_ms(clock) + 2000;
  const auto snapshot = *f.c.engine->read_authority().snapshot();
  const auto now = clock.steady_now();
  auto d = fo::fanout_deadline(*f.c.engine, b, sources, snapshot, now + 30s);
  ASSERT_TRUE(d);
  // A second of slack each way allows for the conversion from wall-clock milliseconds to the
  // steady clock and for time spent between the readings.
  EXPECT_GT(*d, now + 1s);
  EXPECT_LT(*d, now + 3s);
  // Here the caller's 100 ms comes before the 2 s grant and so wins.
  auto later = fo::fanout_deadline(*f.c.engine, b, sources, snapshot, now + 100ms);
  ASSERT_TRUE(later);
  EXPECT_LE(*later, now + 100ms);
}

// The route hands a native multi-op batch to the fanout first, a one-op
// batch to the peer cache, and everything they decline to the range groups.
TEST(RouteSources, FanoutAndPeerCacheComeBeforeRangeGroups) {
  enum Case { fanout_serves, child_declines, child_fails };
  for (Case k : {fanout_serves, child_declines, child_fails}) {
    SCOPED_TRACE(k);
    FanoutCluster f;
    f.chunks({10 * KiB, 20 * KiB});
    auto services = std::make_shared<TestFanout>(*f.c.transport, 8);
    if (k == child_declines) services->decline = f.ids[1];
    if (k == child_fails) services->fail = f.ids[0];
    // Consumes the engine in f, so from here on only the local engine may be used. The services
    // are shared with the test, which reads their records afterwards.
    auto engine = std::move(*f.c.engine).with_fanout_services(services);
    const auto b = batch({{f.ids[0], 10, 100, 0}, {f.ids[1], 0, 900, 100}});
    std::vector<std::uint8_t> out(1000, 0);
    auto r =
        engine.read_batch_native_into_private_before(b, out, engine.clock().steady_now() + 10s);
    // Both children start even when one declines or fails; this is checked before the failure case
    // leaves the round.
    EXPECT_EQ(services->children.size(), 2u);
    if (k == child_fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "peer cache fill failed");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(out, expected(b, out.size(), f.bodies));
    EXPECT_EQ(services->events, (k == fanout_serves ? std::vector<std::string>{"joined"}
                                                    : std::vector<std::string>{}));
    // The peer cache step runs only after a decline, and declines two ops.
    EXPECT_EQ(services->direct,
              (k == fanout_serves ? std::vector<std::size_t>{} : std::vector<std::size_t>{2}));
  }

  // Outside native reads there is no fanout; a one-op batch is served by the
  // peer cache, a two-op batch by the range groups.
  FanoutCluster f;
  f.chunks({10 * KiB, 20 * KiB});
  auto services = std::make_shared<TestFanout>(*f.c.transport, 8);
  services->serve_one_op = true;
  auto engine = std::move(*f.c.engine).with_fanout_services(services);
  // The order matters for the check of direct below: one op, then two. Both batches fill 700
  // bytes, as 700 and as 300 + 400.
  for (const auto& b :
       {batch({{f.ids[1], 5, 700, 0}}), batch({{f.ids[0], 0, 300, 0}, {f.ids[1], 0, 400, 300}})}) {
    std::vector<std::uint8_t> out(700, 0);
    ASSERT_TRUE(engine.read_batch(b, out));
    EXPECT_EQ(out, expected(b, out.size(), f.bodies));
  }
  EXPECT_TRUE(services->children.empty());
  // Both batches reach the peer cache step; the first is served there, the second is declined and
  // goes on.
  EXPECT_EQ(services->direct, (std::vector<std::size_t>{1, 2}));
}

}  // namespace
}  // namespace fanout_test
