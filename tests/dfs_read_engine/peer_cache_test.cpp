// Reads through the node's peer cache: which batches and copies it may
// serve, fills that fetch each object once (led or joined), the fall-back
// to peer range reads when the cache cannot be used, the checks before
// publication, the whole-object fanout over the real fetcher, and the
// background fill of a cached object.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "src/node/read/engine/prefetch.h"
#include "src/node/read/object_fetch/object_fetch.h"
#include "tests/dfs_read_engine/peer_cache_fixture.h"

namespace peer_cache_test {
namespace {

using namespace qel::node::read::testing;
namespace ckt = qel::node::chunk::testing;
namespace nrt = qel::node::runtime;
namespace of = qel::node::read::object_fetch;
namespace pf = qel::node::read::engine::prefetch;
constexpr std::size_t KiB = 1024;

using Events = FetchEvents;

// A reading node with a peer cache, peers a and b, and chunks of 64 KiB
// held by the peers given.
struct Cached {
  // Attaching the cache consumes the engine and yields a new one, which then replaces the old in
  // the cluster. Both peers exist by then, but chunks are added later by each test.
  explicit Cached(bool native = false, std::string ns = kNamespace)
      : c(native), cache(std::make_shared<TestPeerCache>(std::move(ns))) {
    c.transport->object_sink = true;
    a = c.peer("node-a");
    b = c.peer("node-b");
    c.engine.emplace(std::move(*c.engine).with_peer_cache(cache));
  }
  // The seed is 40 plus the number of chunks so far, so chunks of equal size still differ in
  // content and identity. The body is kept by id, for working out what a read should return.
  const ck::staged::StagedChunk& chunk(std::vector<std::shared_ptr<Node>> holders,
                                       std::size_t size = 64 * KiB) {
    chunks.push_back(ckt::blake3_chunk(size, static_cast<std::uint8_t>(40 + chunks.size())));
    c.spread(chunks.back(), std::move(holders));
    bodies[chunks.back().object.id.str()] = body(chunks.back());
    return chunks.back();
  }
  std::vector<rd::ChunkSources> sources(const rd::ReadBatch& batch) {
    return *c.engine->sources_for_attempt(batch, true, c.engine->default_deadline());
  }
  Cluster c;
  std::shared_ptr<TestPeerCache> cache;
  std::shared_ptr<Node> a, b;
  // A deque, because chunk() returns references into it and push_back on a deque leaves earlier
  // references valid.
  std::deque<ck::staged::StagedChunk> chunks;
  std::map<std::string, std::vector<std::uint8_t>> bodies;
};

TEST(PeerCacheAdmission, AdmitsOneBoundedOpInsideItsGrant) {
  // Declined is a success without an admission, while refused is an error. An admission without a
  // copy can still serve an entry that is already cached.
  enum Expect { admitted, admitted_without_copy, declined, refused };
  struct Case {
    const char* name;
    std::function<void(rd::ReadBatch&, rd::ChunkSources&)> change;
    Expect expect;
    const char* message = "";
    std::string ns = kNamespace;
  };
  const std::uint64_t len = 64 * KiB;
  const Case cases[] = {
      {"one op inside the grant", [](auto&, auto&) {}, admitted},
      {"two ops", [](auto& b, auto&) { b.ops.push_back(b.ops.front()); }, declined},
      {"zero-length op", [](auto& b, auto&) { b.ops.front().length = 0; }, declined},
      {"no trusted object", [](auto&, auto& s) { s.object.reset(); }, declined},
      {"crc32c object",
       [](auto&, auto& s) {
         s.object->content_digest.algorithm = qel::dfs::DigestAlgorithm::Crc32cSegmentsV1;
       },
       declined},
      {"no allowed range", [](auto&, auto& s) { s.allowed_ranges.clear(); }, declined},
      {"object over 4 MiB",
       [](auto&, auto& s) {
         // One byte more than 4 MiB. The grant is stretched with it, so that the size is the only
         // thing wrong.
         s.object->length = 4194305;
         s.allowed_ranges = {{0, 4194305}};
       },
       declined},
      {"grant ends beyond the object",
       [len](auto&, auto& s) {
         s.allowed_ranges = {{0, len + 1}};
       },
       refused, "Peer cache source has an invalid immutable object or grant range"},
      {"empty grant range",
       [](auto&, auto& s) {
         // Added behind a valid range: one empty range is enough to refuse the whole source, even
         // though the op lies inside the other.
         s.allowed_ranges.push_back({8, 0});
       },
       refused, "Peer cache source has an invalid immutable object or grant range"},
      {"129 grant ranges",
       [](auto&, auto& s) {
         // Each of these ranges is valid and covers part of the object, so only their number can
         // be at fault.
         s.allowed_ranges.assign(129, rd::AllowedRange{0, 4096});
       },
       refused, "Peer cache source has an invalid immutable object or grant range"},
      {"op crosses the end of its grant",
       [](auto&, auto& s) {
         // The op covers 4000 to 4200. The two ranges together cover 0 to 8192, but neither
         // contains the op alone, and adjoining ranges are not merged.
         s.allowed_ranges = {{0, 4096}, {4096, 4096}};
       },
       refused, "Peer cache requested range is outside the committed grant"},
      {"no copy the cache may fetch from",
       [](auto&, auto& s) {
         // Without a copy id no candidate can be fetched from, yet the batch is still admitted.
         for (auto& cand : s.candidates) cand.copy_id.clear();
       },
       admitted_without_copy},
      {"cache of another namespace", [](auto&, auto&) {}, refused,
       "Peer cache namespace differs from the read engine", "ns-other"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Cached f(false, k.ns);
    const auto& ch = f.chunk({f.a, f.b});
    auto b = batch({{ch.object.id.str(), 4000, 200, 0}});
    auto sources = f.sources(b);
    ASSERT_EQ(f.c.engine->source_cache_gauges().entries, 1u);
    // Changes only this test's batch and sources, not what the engine has cached.
    k.change(b, sources.front());
    auto r = pc::admit_peer_cache(*f.c.engine, b, sources);
    if (k.expect == refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), k.message);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->has_value(), k.expect != declined);
    if (k.expect == declined) continue;
    EXPECT_EQ((*r)->object, ch.object);
    EXPECT_EQ((*r)->candidate.has_value(), k.expect == admitted);
    if ((*r)->candidate) {
      // Both peers hold the chunk and both copies qualify; the first holder is the one chosen.
      EXPECT_EQ((*r)->candidate->location.node()->node_id, "node-a");
    }
  }
  // An invalid identity drops the batch's cached sources.
  Cached f;
  const auto& ch = f.chunk({f.a});
  auto b = batch({{ch.object.id.str(), 0, 100, 0}});
  auto sources = f.sources(b);
  sources.front().allowed_ranges = {{0, 64 * KiB + 1}};
  EXPECT_FALSE(pc::admit_peer_cache(*f.c.engine, b, sources));
  EXPECT_EQ(f.c.engine->source_cache_gauges().entries, 0u);
}

TEST(PeerCacheAdmission, FetchesOnlyFromCompleteReadyCopiesOnOtherNodes) {
  struct Case {
    const char* name;
    std::function<void(rd::SourceCandidate&)> change;
    bool eligible;
  };
  // Returns a reference into the candidate, so the cases below edit the candidate itself. The get
  // would throw if the location were not a node.
  auto node = [](rd::SourceCandidate& c) -> qel::dfs::CopyLocation::Node& {
    return std::get<qel::dfs::CopyLocation::Node>(c.location.value);
  };
  const Case cases[] = {
      {"ready copy on a peer", [](auto&) {}, true},
      {"copy on this node", [&](auto& c) { node(c).node_id = kSelf; }, false},
      {"external committed copy", [](auto& c) { c.role = qel::dfs::CopyRole::ExternalCommitted; },
       false},
      {"staging copy", [](auto& c) { c.state = qel::dfs::CopyState::Staging; }, false},
      {"another chunk", [](auto& c) { c.chunk_id = "other"; }, false},
      {"no data endpoint", [](auto& c) { c.data_endpoint.reset(); }, false},
      {"no device id", [&](auto& c) { node(c).device_id.clear(); }, false},
      {"device epoch 0", [&](auto& c) { node(c).device_epoch = 0; }, false},
      {"catalog revision 0", [&](auto& c) { node(c).catalog_revision = 0; }, false},
      {"node epoch 0", [&](auto& c) { node(c).node_epoch = 0; }, false},
      {"expired grant", [](auto& c) { c.read_grant.expires_at_unix_ms = 1; }, false},
      {"grant for another layout",
       [](auto& c) { c.read_grant.layout_root_id = qel::dfs::LayoutRootId("root-2"); }, false},
      {"grant without token", [](auto& c) { c.read_grant.token.clear(); }, false},
  };
  Cached f;
  const auto& ch = f.chunk({f.a});
  auto b = batch({{ch.object.id.str(), 0, 100, 0}});
  const auto sources = f.sources(b);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh copy for each case, so that changes do not add up and every refusal has a single
    // cause.
    auto cand = sources.front().candidates.front();
    k.change(cand);
    EXPECT_EQ(pc::peer_cache_source_eligible(*f.c.engine, b, ch.object, cand), k.eligible);
  }
}

TEST(PeerCacheSource, FirstReadFillsTheCacheAndLaterReadsHitWithoutAPeer) {
  Cached f;
  const auto& ch = f.chunk({f.a, f.b});
  const auto id = ch.object.id.str();
  // The first pass misses and fills the whole object; the second reads a different range of it,
  // which the first read did not ask for.
  for (std::uint64_t offset : {100u, 30000u}) {
    auto b = batch({{id, offset, 5000, 16}});
    std::vector<std::uint8_t> out(6000, 0xEE);
    ASSERT_TRUE(f.c.engine->read_batch(b, out));
    auto want = expected(b, out.size(), f.bodies);
    // The op writes 5000 bytes at output offset 16, so it covers 16 to 5016. The margins on both
    // sides must keep the 0xEE they were filled with.
    std::fill(want.begin(), want.begin() + 16, 0xEE);
    std::fill(want.begin() + 5016, want.end(), 0xEE);
    EXPECT_EQ(out, want);
  }
  // One whole-object stream for two reads and no other peer traffic: the second read can only have
  // come from the cache.
  EXPECT_EQ(f.a->streams.load(), 1);
  EXPECT_EQ(f.a->calls.load() + f.b->calls.load() + f.b->streams.load(), 0);
  EXPECT_TRUE(f.cache->holds(id));
  EXPECT_EQ(f.cache->outcome_of(id), pc::FillOutcome::Filled);
  EXPECT_EQ(f.cache->count("miss"), 1u);
  EXPECT_EQ(f.cache->count("hit"), 1u);
  EXPECT_EQ(f.cache->count("fallback"), 0u);
}

TEST(PeerCacheSource, FallsBackToPeerRangesWhenTheCacheCannotServe) {
  enum Case { no_sink, refused_operation, no_allowance, declined, corrupt, down };
  for (Case k : {no_sink, refused_operation, no_allowance, declined, corrupt, down}) {
    SCOPED_TRACE(k);
    Cached f;
    const auto& ch = f.chunk({f.a, f.b});
    const auto id = ch.object.id.str();
    switch (k) {
      case no_sink:
        f.c.transport->object_sink = false;
        break;
      case refused_operation:
        f.cache->refuse_operations = true;
        break;
      case no_allowance:
        f.cache->no_stream_allowance = true;
        break;
      case declined:
        // The peer modes are set on node-a alone, so node-b stays able to serve the range.
        f.a->mode = PeerMode::Decline;
        break;
      case corrupt:
        f.a->mode = PeerMode::Corrupt;
        break;
      case down:
        f.a->mode = PeerMode::Down;
        break;
    }
    auto b = batch({{id, 1000, 8000, 0}});
    std::vector<std::uint8_t> out(8000, 0);
    auto r = f.c.engine->read_batch(b, out);
    // Trouble with the cache must not show in the result; the caller gets its bytes all the same.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(out, expected(b, out.size(), f.bodies));
    EXPECT_FALSE(f.cache->holds(id));
    // A flight left open would make the next reader of this object wait for a leader that no
    // longer exists.
    EXPECT_FALSE(f.cache->flight_running(id));
    EXPECT_EQ(f.cache->count("fallback"), 1u);
    if (k == corrupt) {
      // Reported once by the fill and once by the range read (the queue
      // keeps one), then served by node-b.
      auto s = f.c.engine->suspects().pop();
      ASSERT_TRUE(s);
      EXPECT_EQ(s->node_id, "node-a");
      EXPECT_GT(f.b->calls.load(), 0);
    }
  }
}

TEST(PeerCacheSource, JoinsARunningFlightInsteadOfFetching) {
  Cached f;
  const auto& ch = f.chunk({f.a});
  const auto id = ch.object.id.str();
  // The test leads the flight itself, so the engine's read finds it taken and has to join.
  auto leader = f.cache->try_fill_flight(ch.object);
  ASSERT_TRUE(leader && *leader);
  auto b = batch({{id, 0, 4096, 0}});
  std::vector<std::uint8_t> out(4096, 0);
  auto reader = std::async(std::launch::async, [&] { return f.c.engine->read_batch(b, out); });
  // The entry is added only after the reader has joined. Added earlier, it could be found as a
  // plain hit and the join would go untested.
  ASSERT_TRUE(f.cache->await_join(1));
  // Stored before the flight is finished, because the joiner goes on to read the entry as soon as
  // it is told Filled.
  f.cache->hold(ch);
  (**leader)->finish(pc::FillOutcome::Filled);
  auto r = reader.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out, expected(b, out.size(), f.bodies));
  EXPECT_EQ(f.a->streams.load() + f.a->calls.load(), 0);
}

TEST(PeerCacheSource, PublishesNothingOnceAuthorityGrantOrCacheGiveOut) {
  enum Case { authority_changed, grant_expired, cache_stopped };
  for (Case k : {authority_changed, grant_expired, cache_stopped}) {
    SCOPED_TRACE(k);
    Cached f;
    const auto& ch = f.chunk({f.a});
    auto b = batch({{ch.object.id.str(), 0, 4096, 0}});
    auto sources = f.sources(b);
    const char* want = nullptr;
    switch (k) {
      case authority_changed:
        // The hook runs when the peer is asked to stream, after the read was admitted, so the
        // change falls between the fetch and the publication.
        f.c.transport->on_stream = [&] {
          (void)f.c.authority->refresh(kEpoch + 1, std::chrono::steady_clock::now() + 60s);
        };
        want = "DFS read authority has stopped";
        break;
      case grant_expired:
        for (auto& cand : sources.front().candidates) {
          // Valid for 200 ms, long enough to be admitted. The stream then sleeps 300 ms, so the
          // grant has been over for about 100 ms when the bytes are ready.
          cand.read_grant.expires_at_unix_ms = qel::clock::now_unix_ms() + 200;
        }
        f.c.transport->on_stream = [] { std::this_thread::sleep_for(300ms); };
        want = "Peer cache read grant expired or changed before publication";
        break;
      case cache_stopped:
        f.cache->stopped = true;
        want = "Peer cache is stopped";
        break;
    }
    std::vector<std::uint8_t> out(4096, 0xEE);
    // Called directly and not through read_batch, so the error is the one the source itself gives.
    auto r = pc::PeerCacheSource::read(*f.c.engine, b, sources, out, false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
    // No byte may reach the caller's buffer on failure, even in the cases where the peer was
    // already asked for the object.
    EXPECT_EQ(out, std::vector<std::uint8_t>(4096, 0xEE));
  }
}

nrt::Runtime runtime() {
  nrt::Options o;
  o.workers = 2;
  return std::move(*nrt::Runtime::create(o));
}

// The peer cache attached on a thread of the runtime builds the fetcher;
// outside it none is built.
TEST(PeerCacheFanout, NativeBatchFetchesEachObjectOnceThroughTheCache) {
  Cached f(true);
  EXPECT_EQ(f.c.engine->object_fetcher(), nullptr);
  auto rt = runtime();
  auto events = std::make_shared<Events>();
  f.c.transport->metrics = events;
  // Carries the engine back from the runtime's thread. The task refers to locals of this test,
  // which is sound because get() below blocks until the engine has been handed over.
  std::promise<rd::DfsReadEngine> attached;
  ASSERT_TRUE(rt.handle().spawn_blocking(
      [&] { attached.set_value(std::move(*f.c.engine).with_peer_cache(f.cache)); }));
  f.c.engine.emplace(attached.get_future().get());
  ASSERT_NE(f.c.engine->object_fetcher(), nullptr);
  ASSERT_NE(f.c.engine->fanout_services(), nullptr);

  const auto one = f.chunk({f.a}).object.id.str();
  const auto two = f.chunk({f.a}).object.id.str();
  // Three ops over two objects, laid end to end in the output: 0 to 4096, 4096 to 9096 and 9096 to
  // 14632. The last one ends at 60000 + 5536 = 65536, the very end of its object.
  auto b = batch({{one, 0, 4096, 0}, {two, 100, 5000, 4096}, {one, 60000, 5536, 9096}});
  std::vector<std::uint8_t> out(14632, 0);
  auto r = f.c.engine->read_batch_native_into_private_before(
      b, out, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out, expected(b, out.size(), f.bodies));
  // Two streams for three ops: the two ops on the same object share one fetch, which also shows as
  // one join below.
  EXPECT_EQ(f.a->streams.load(), 2);
  EXPECT_EQ(f.a->calls.load(), 0);
  EXPECT_TRUE(f.cache->holds(one) && f.cache->holds(two));
  EXPECT_EQ(events->count("joined"), 1u);
  EXPECT_EQ(f.c.engine->object_fetcher()->usage().reserved, 0u);

  // The same plan read as a task of the runtime: every child hits.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto again = qel::node::bridge::block_on<qel::node::read::admission::SharedReplyBytes>(
      rt.handle(),
      f.c.engine->read_native_unified_async(b, out.size(), deadline, {nullptr, deadline}));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(std::vector<std::uint8_t>(again->bytes().begin(), again->bytes().end()), out);
  EXPECT_EQ(f.a->streams.load(), 2);
  // The counters run on from the first read: one more join for the repeated object, and still no
  // new stream.
  EXPECT_EQ(events->count("joined"), 2u);
  EXPECT_GE(f.cache->count("hit"), 3u);
  // The engine owns the fetcher built over this runtime, so it is destroyed before the runtime
  // shuts down.
  f.c.engine.reset();
  rt.shutdown();
}

TEST(CachedPrefetch, FillsTheCacheFromCachedGrantsAndFinishesItsFlight) {
  enum Case { filled, already_ready, no_allowance, source_changed, no_cache };
  for (Case k : {filled, already_ready, no_allowance, source_changed, no_cache}) {
    SCOPED_TRACE(k);
    Cached f;
    auto rt = runtime();
    const auto& ch = f.chunk({f.a});
    const auto id = ch.object.id.str();
    auto b = batch({{id, 0, 100, 0}});
    auto sources = f.sources(b);
    auto& engine = *f.c.engine;
    // Shared by the fetch and by the control's check, so both judge the same recorded grant.
    auto ctx = std::make_shared<pf::CachedFetchContext>();
    {
      std::lock_guard lock(engine.source_cache().mu);
      ctx->source_generation = engine.source_cache().cache.generation();
    }
    ctx->scope = b;
    ctx->sources = sources.front();
    ctx->grant_expiry = std::chrono::steady_clock::now() + 30s;
    ctx->authority = *engine.read_authority().snapshot();
    const char* want = nullptr;
    // The defaults describe a fetch that never reached the peer; the cases change only what
    // differs.
    pc::FillOutcome outcome = pc::FillOutcome::NoResult;
    int streams = 0;
    switch (k) {
      case filled:
        outcome = pc::FillOutcome::Filled;
        streams = 1;
        break;
      case already_ready:
        // The entry is there before the prefetch starts, so the flight ends as Present and the
        // peer is not asked.
        f.cache->hold(ch);
        outcome = pc::FillOutcome::Present;
        break;
      case no_allowance:
        // No expected error here: a prefetch without an allowance gives up quietly, and its flight
        // ends without a result.
        f.cache->no_stream_allowance = true;
        break;
      case source_changed:
        // Seen by the control while the slow peer streams.
        f.a->mode = PeerMode::Slow;
        // Invalidates the recorded generation once the stream has begun, which is why one stream
        // is counted although nothing is stored.
        f.c.transport->on_stream = [&] { engine.invalidate_native_batch_authority(b); };
        want = "DFS prefetch source generation changed";
        streams = 1;
        break;
      case no_cache:
        f.c.engine.emplace(std::move(*f.c.engine).with_peer_cache(nullptr));
        want = "DFS prefetch cache missing";
        break;
    }
    // The flight is taken here and its leader handed to the prefetch, which must see it ended on
    // every path, failures included.
    auto leader = f.cache->try_fill_flight(ch.object);
    ASSERT_TRUE(leader && *leader);
    auto cancellation = std::make_shared<of::FetchCancellation>();
    // Taken after the switch, because the no_cache case puts a new engine in place of the old.
    const auto& reader = *f.c.engine;
    // The check is a callback, so every time the control runs it the grant is compared with the
    // cache as it is then, not as it was at the start.
    auto control = std::make_shared<of::PrefetchControl>(
        cancellation, [&reader, ctx] { return pf::check_cached_fetch(reader, *ctx); });
    auto r = qel::node::bridge::block_on<void>(
        rt.handle(),
        pf::prefetch_one_async(f.c.engine->task_reader(), ctx, control, std::move(**leader)));
    if (want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), want);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
    EXPECT_FALSE(f.cache->flight_running(id));
    EXPECT_EQ(f.cache->outcome_of(id), outcome);
    // Filled and Present both promise a ready entry; NoResult goes with an empty cache in each of
    // these cases.
    EXPECT_EQ(f.cache->holds(id), outcome != pc::FillOutcome::NoResult);
    EXPECT_EQ(f.a->streams.load(), streams);
  }
}

}  // namespace
}  // namespace peer_cache_test
