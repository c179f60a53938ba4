// The read engine over real chunk stores: local copies, the chunk-source
// lookup, peer failover and retries, striping, and the read authority.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "lib/clock/clock.h"
#include "src/node/bridge/bridge.h"
#include "src/node/read/engine/cache_worker.h"
#include "src/node/read/engine/recovery.h"
#include "src/node/read/engine/route.h"
#include "tests/dfs_read_engine/fixture.h"

namespace {

using namespace qel::node::read::testing;
namespace ckt = qel::node::chunk::testing;

constexpr std::size_t KiB = 1024;

// A fixed intent for the operation id checks in the staging test. Every value is a constant, so
// two ids built from this intent can differ only through the other arguments, the action and the
// session.
struct CacheIntentFixture {
  rd::CacheIntent intent;
  CacheIntentFixture() {
    intent.namespace_id = kNamespace;
    intent.file_version_id = kVersion;
    intent.layout_root_id = kRoot;
    intent.copy.id = qel::dfs::CopyId("cache:abc");
    intent.copy.chunk_id = qel::dfs::ChunkId("chunk-a");
    intent.copy.role = qel::dfs::CopyRole::VerifiedCache;
    intent.copy.location = qel::dfs::CopyLocation::Node{kSelf, 1, "local-0", 1, 1};
  }
};

// Reads one blake3 chunk and one crc chunk, both held by the node itself, through the batch,
// native and task-reader paths. No peer exists in this cluster, so correct bytes can only come
// from the local store, and a provider count of zero shows that no path asked for sources.
TEST(LocalCopies, ServeEveryVerificationPathWithoutMetadataCalls) {
  Cluster c;
  auto a = ckt::blake3_chunk(300 * KiB, 1);
  auto b = ckt::crc_chunk(200 * KiB, 2);
  c.self.hold(a);
  c.self.hold(b);
  const std::map<std::string, std::vector<std::uint8_t>> bodies{{a.object.id.str(), body(a)},
                                                                {b.object.id.str(), body(b)}};
  // Ops on A, B, A: two groups; an empty op is neither read nor marked.
  const std::vector<rd::ChunkReadOp> ops{{a.object.id.str(), 100, 4096, 0},
                                         {b.object.id.str(), 70000, 65536, 4096},
                                         {a.object.id.str(), 0, 0, 0},
                                         {a.object.id.str(), 250 * KiB, 50 * KiB, 69632}};
  for (bool versioned : {true, false}) {  // trusted outboard path, then the untrusted paths
    const auto bt = batch(ops, versioned);
    // The output ranges leave no gap: [0, 4096) from A, [4096, 69632) from B, then 50 KiB from A
    // up to 120832. That last op reads A from 250 KiB to 300 KiB, so it ends exactly at the
    // chunk's last byte.
    const std::size_t len = 69632 + 50 * KiB;
    std::vector<std::uint8_t> out(len, 0xee);
    ASSERT_TRUE(c.engine->read_batch(bt, out)) << versioned;
    auto want = expected(bt, len, bodies);
    EXPECT_EQ(out, want);
    std::vector<std::uint8_t> native(len);
    ASSERT_TRUE(c.engine->read_batch_native_into_private_before(
        bt, native, qel::clock::system_clock()->steady_now() + 5s));
    EXPECT_EQ(native, want);
  }
  EXPECT_EQ(c.provider->calls(), 0u);

  // A task reader reads the same copies without keeping readers.
  auto task = c.engine->task_reader();
  std::vector<std::uint8_t> out(4096);
  ASSERT_TRUE(task.read_batch(batch({{a.object.id.str(), 100, 4096, 0}}), out));
  EXPECT_EQ(task.reader_cache().lru.size(), 0u);
  // The two entries are A and B, left by the loop above. The task reader's own count stays at zero
  // although it has just read A.
  EXPECT_EQ(c.engine->reader_cache().lru.size(), 2u);
  EXPECT_EQ(c.provider->calls(), 0u);
}

TEST(LocalCopies, CorruptCopyIsQuarantinedAndReadFromPeers) {
  Cluster c;
  auto p = c.peer("peer-a");
  auto chunk = ckt::blake3_chunk(100 * KiB, 3);
  c.spread(chunk, {p});
  c.self.hold(chunk);
  // Damage the local file after it was stored.
  const std::string path = c.self.store->chunks_dir() + "/" + chunk.object.id.str();
  {
    // Mode "r+b" overwrites in place without truncating, so the file keeps its length and only its
    // content is wrong. Offsets 5000 and 5001 fall inside the range read below, [4096, 12288).
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 5000, SEEK_SET);
    std::fputc(0x00, f);
    std::fputc(0xff, f);
    // Closing flushes the buffered bytes, so it has to come before the read; otherwise the engine
    // could still see the undamaged file.
    std::fclose(f);
  }
  const auto bt = batch({{chunk.object.id.str(), 4096, 8192, 0}});
  std::vector<std::uint8_t> out(8192);
  ASSERT_TRUE(c.engine->read_batch(bt, out));
  EXPECT_EQ(out, expected(bt, 8192, {{chunk.object.id.str(), body(chunk)}}));
  // One peer call and one lookup show that the right bytes came from peer-a, after the local copy
  // had failed.
  EXPECT_EQ(p->calls, 1);
  EXPECT_EQ(c.provider->calls(), 1u);
}

TEST(SourceLookup, OneBoundedCallPerBatchAndCachedAfterwards) {
  Cluster c;
  auto p = c.peer("peer-a");
  std::vector<ck::staged::StagedChunk> chunks;
  for (int i = 0; i < 140; ++i) {
    // The length grows with i, so all 140 chunks differ in content and the lookup sees 140
    // distinct ids.
    chunks.push_back(ckt::blake3_chunk(4096 + i, static_cast<std::uint8_t>(i)));
    c.spread(chunks.back(), {p});
  }
  // 100 ops on 100 chunks, lookahead naming 40 more (and one op chunk).
  std::vector<rd::ChunkReadOp> ops;
  for (int i = 0; i < 100; ++i) {
    ops.push_back({chunks[i].object.id.str(), 0, 1024, static_cast<std::uint64_t>(i) * 1024});
  }
  auto bt = batch(ops);
  // This id is already wanted by an op, so it must not take a second slot. If it did, entry 100 of
  // the request would be chunks[0] instead of chunks[100].
  bt.lookahead.push_back(chunks[0].object.id.str());
  for (int i = 100; i < 140; ++i) bt.lookahead.push_back(chunks[i].object.id.str());
  std::map<std::string, std::vector<std::uint8_t>> bodies;
  for (auto& ch : chunks) bodies[ch.object.id.str()] = body(ch);

  std::vector<std::uint8_t> out(100 * 1024);
  ASSERT_TRUE(c.engine->read_batch(bt, out));
  EXPECT_EQ(out, expected(bt, out.size(), bodies));
  ASSERT_EQ(c.provider->calls(), 1u);
  // This refers into the provider's own list of requests. Its last use is before the reads below,
  // which can add to that list.
  const auto& req = c.provider->requests.front();
  ASSERT_EQ(req.chunk_ids.size(), 128u);  // 100 mandatory (sorted), then 28 lookahead
  EXPECT_TRUE(std::is_sorted(req.chunk_ids.begin(), req.chunk_ids.begin() + 100));
  // Lookahead ids follow the op ids in the order the batch gave them. With 28 slots left after 100
  // op ids, chunks 100 to 127 fit and 128 to 139 are cut off.
  EXPECT_EQ(req.chunk_ids[100], chunks[100].object.id.str());
  EXPECT_EQ(req.caller_id, kSelf);
  EXPECT_EQ(req.namespace_id, kNamespace);

  // The same batch, and a batch of a looked-ahead chunk, are served from the
  // cache; a chunk beyond the lookahead needs a call of its own.
  ASSERT_TRUE(c.engine->read_batch(bt, out));
  std::vector<std::uint8_t> one(1024);
  // Chunk 120 was within the 28 lookahead ids that fitted, so it needs no call. Chunk 135 below
  // was cut off and costs the second one.
  ASSERT_TRUE(c.engine->read_batch(batch({{chunks[120].object.id.str(), 0, 1024, 0}}), one));
  EXPECT_EQ(c.provider->calls(), 1u);
  ASSERT_TRUE(c.engine->read_batch(batch({{chunks[135].object.id.str(), 0, 1024, 0}}), one));
  EXPECT_EQ(c.provider->calls(), 2u);
  // 128 entries from the first call plus chunk 135 from the second.
  EXPECT_EQ(c.engine->source_cache_gauges().entries, 129u);

  // More than 128 distinct op chunks cannot be looked up at all.
  std::vector<rd::ChunkReadOp> many;
  // The refusal depends on the number of distinct ids, so they need not name real chunks. Op ids
  // cannot be trimmed to fit as lookahead ids are, because each one is needed to answer the batch.
  for (int i = 0; i < 129; ++i) many.push_back({"blake3-missing-" + std::to_string(i), 0, 1, 0});
  auto too_many = c.engine->prepare_source_lookup(batch(many), true);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "DFS source lookup exceeds 128 mandatory Chunk IDs");
}

TEST(SourceLookup, ConcurrentReadersShareOneCallAndBadRepliesAreRefused) {
  Cluster c;
  auto p = c.peer("peer-a");
  auto chunk = ckt::blake3_chunk(64 * KiB, 9);
  c.spread(chunk, {p});
  // The delay keeps the first lookup in flight while the other threads arrive. A thread that
  // starts later still finds the cached reply, so the count of one does not depend on timing.
  c.provider->delay = 100ms;
  const auto bt = batch({{chunk.object.id.str(), 0, 4096, 0}});
  std::vector<std::thread> readers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // The lambda borrows the cluster, the batch and the counter, so the threads must be joined
    // before those go out of scope. Failures are only counted here and checked after the join.
    readers.emplace_back([&] {
      std::vector<std::uint8_t> out(4096);
      if (c.engine->read_batch(bt, out)) ++ok;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(c.provider->calls(), 1u);

  // Grants for another registration epoch are refused, and nothing is cached.
  Cluster d;
  auto q = d.peer("peer-a");
  d.spread(chunk, {q});
  // The reply is well formed except for its epoch, so the refusal below comes from the identity
  // check. A separate cluster gives this part an empty source cache; with cached sources no reply
  // would be requested at all.
  d.provider->grant_epoch = kEpoch - 1;
  std::vector<std::uint8_t> out(4096, 0xee);
  auto r = d.engine->read_batch(bt, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "DFS source reply changed the requested content or authorization identity");
  // The 0xee fill is a marker: a refused read must not have written a single byte into the
  // caller's buffer.
  EXPECT_EQ(out, std::vector<std::uint8_t>(4096, 0xee));
  EXPECT_EQ(d.engine->source_cache_gauges().entries, 0u);
}

// Places two chunks on a down, a corrupting and a good peer and counts the requests each receives.
// The exact counts rely on copies being tried in the order they were placed, so changing that
// order or the grouping of ops changes them.
TEST(PeerReads, RetriesPastDownAndCorruptingPeers) {
  Cluster c;
  auto down = c.peer("peer-down");
  auto corrupt = c.peer("peer-corrupt");
  auto good = c.peer("peer-good");
  down->mode = PeerMode::Down;
  corrupt->mode = PeerMode::Corrupt;
  auto x = ckt::blake3_chunk(256 * KiB, 11);
  auto y = ckt::blake3_chunk(128 * KiB, 12);
  c.spread(x, {down, corrupt, good});
  c.spread(y, {down, corrupt, good});
  const std::map<std::string, std::vector<std::uint8_t>> bodies{{x.object.id.str(), body(x)},
                                                                {y.object.id.str(), body(y)}};
  // Two ops sharing each peer go out together, fail, are retried one by one
  // on the same peer, then walk on to the next copy.
  const auto bt = batch({{x.object.id.str(), 1000, 60000, 0}, {y.object.id.str(), 0, 4096, 60000}});
  std::vector<std::uint8_t> out(64096, 0xee);
  ASSERT_TRUE(c.engine->read_batch(bt, out));
  EXPECT_EQ(out, expected(bt, out.size(), bodies));
  EXPECT_EQ(down->calls, 3);     // the group, then each op alone
  EXPECT_EQ(corrupt->calls, 3);  // same
  EXPECT_EQ(good->calls, 1);     // regrouped: both ops in one request
  // Only single-op attempts report the corrupting copy (once per copy).
  std::set<std::string> suspects;
  // Popping until empty also clears the list. The set collects distinct chunk ids, so the size of
  // two below means that both x and y were reported.
  while (auto s = c.engine->suspects().pop()) {
    EXPECT_EQ(s->node_id, "peer-corrupt");
    suspects.insert(s->chunk_id);
  }
  EXPECT_EQ(suspects.size(), 2u);

  // A native read of one op straight into the output: the corrupting peer
  // wrote into it first, the good copy's bytes replace them.
  std::vector<std::uint8_t> native(4096);
  const auto one = batch({{y.object.id.str(), 8192, 4096, 0}});
  ASSERT_TRUE(c.engine->read_batch_native_into_private_before(
      one, native, qel::clock::system_clock()->steady_now() + 5s));
  EXPECT_EQ(native, expected(one, 4096, bodies));

  // With no good copy left the read fails with the last attempt's error and
  // the caller's buffer is untouched.
  good->mode = PeerMode::Corrupt;
  // By placement order the last attempt goes to peer-good, which now corrupts too. The expected
  // code is therefore the corrupt-data one and not the failure from peer-down, which came first.
  std::vector<std::uint8_t> untouched(4096, 0xee);
  auto r = c.engine->read_batch(batch({{x.object.id.str(), 0, 4096, 0}}), untouched);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), qel_error::code::NODE_TRANSFER_CORRUPT_DATA);
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(4096, 0xee));

  // A chunk nobody holds has no readable copy.
  auto lost = ckt::blake3_chunk(4096, 13);
  // Placing the chunk with an empty list makes the provider know it while offering no candidate.
  // That is a different case from an id the provider has not been told about.
  c.provider->place(lost, {});
  auto none = c.engine->read_batch(batch({{lost.object.id.str(), 0, 4096, 0}}), untouched);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "committed Chunk has no readable copy");
}

// Checks that a peer which does not answer in time cannot use up the whole read deadline, so that
// the second copy still gets a turn.
TEST(PeerReads, SlowPeerGetsOnlyItsShareOfTheDeadline) {
  Cluster c(true, 2);
  auto slow = c.peer("peer-slow");
  auto good = c.peer("peer-good");
  slow->mode = PeerMode::Slow;
  auto x = ckt::blake3_chunk(64 * KiB, 21);
  c.spread(x, {slow, good});
  // Rotation decides who comes first; run until the slow peer was first.
  const auto bt = batch({{x.object.id.str(), 0, 4096, 0}});
  // With two candidates taking turns, the slow peer comes first within the first two reads, and
  // four leaves room to spare. The loop stops after the first read that reached it, which is why
  // its count must be exactly one at the end.
  for (int i = 0; i < 4 && slow->calls == 0; ++i) {
    std::vector<std::uint8_t> out(4096);
    const auto start = qel::clock::system_clock()->steady_now();
    ASSERT_TRUE(c.engine->read_batch_native_into_private_before(bt, out, start + 2s));
    EXPECT_EQ(out, expected(bt, 4096, {{x.object.id.str(), body(x)}}));
    // The read has 2 s in total. Finishing under 1900 ms shows that the slow attempt was given up
    // before the deadline, with time left for the good peer.
    EXPECT_LT(qel::clock::system_clock()->steady_now() - start, 1900ms);
  }
  EXPECT_EQ(slow->calls, 1);
}

TEST(Distribution, RotatesCandidatesAndPrefersLowLoad) {
  Cluster c(true, 2);
  auto bt = batch({{"chunk", 0, 1, 0}});
  rd::ChunkSources s;
  s.chunk_id = "chunk";
  // This provider is used only to mint candidates with valid grants; it is not the cluster's own.
  // Each loop turn places one chunk on one node, so the first candidate of the first reply is that
  // node.
  TestProvider grants;
  for (const char* n : {"a", "b", "c"}) {
    auto one = ckt::blake3_chunk(100, static_cast<std::uint8_t>(n[0]));
    grants.place(one, {n});
    auto reply = *grants.sources_for({kSelf, kNamespace, kVersion, kRoot, {one.object.id.str()}});
    // The three candidates belong to three different chunks but are gathered under the id "chunk",
    // the one the batch names. Only location, load hint and grant expiry matter to this test.
    s.candidates.push_back(reply.front().candidates.front());
  }
  auto first = rd::distribution::distributed_sources(*c.engine, bt, {s});
  auto second = rd::distribution::distributed_sources(*c.engine, bt, {s});
  auto node = [](const rd::SourceCandidate& x) { return x.location.node()->node_id; };
  ASSERT_EQ(first[0].candidates.size(), 3u);
  const auto pos = [&](const std::string& id) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (node(s.candidates[i]) == id) return i;
    }
    return std::size_t{9};
  };
  // Compares positions in the original list, so it holds wherever the rotation starts. If the
  // first call leads with index 2, the second must lead with (2 + 1) % 3 = 0.
  EXPECT_EQ((pos(node(first[0].candidates[0])) + 1) % 3, pos(node(second[0].candidates[0])));
  s.candidates[2].load_hint = 0;
  s.candidates[0].load_hint = s.candidates[1].load_hint = 5;
  // Three rounds cover a full turn of the rotation. If load did not outrank it, another node would
  // lead in at least one of them.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(node(rd::distribution::distributed_sources(*c.engine, bt, {s})[0].candidates[0]),
              "c");
  }
  // An expired grant is dropped from the rotation.
  s.candidates[1].read_grant.expires_at_unix_ms = 1;
  // One millisecond after the Unix epoch is long past, so the grant of "b" has expired and "a" and
  // "c" remain.
  EXPECT_EQ(rd::distribution::distributed_sources(*c.engine, bt, {s})[0].candidates.size(), 2u);
}

TEST(Distribution, StripesSplitAcrossNodesAndReassemble) {
  Cluster c(true, 2, 65536);
  auto a = c.peer("peer-a");
  auto b = c.peer("peer-b");
  auto x = ckt::blake3_chunk(2 * 1024 * KiB, 31);
  c.spread(x, {a, b});
  // The range starts at 4096, which is not on a 64 KiB boundary of the chunk. Pieces are cut from
  // the start of the range, giving 1048576 / 65536 = 16; cutting at chunk boundaries would give
  // 17, with a short one at each end.
  const auto bt = batch({{x.object.id.str(), 4096, 1024 * KiB, 0}});
  const std::map<std::string, std::vector<std::uint8_t>> bodies{{x.object.id.str(), body(x)}};
  std::vector<std::uint8_t> out(1024 * KiB);
  ASSERT_TRUE(c.engine->read_batch_native_into_private_before(
      bt, out, qel::clock::system_clock()->steady_now() + 10s));
  EXPECT_EQ(out, expected(bt, out.size(), bodies));
  EXPECT_EQ(a->calls + b->calls, 16);  // sixteen 64 KiB pieces
  // The split need not be an even eight and eight. The test asks only that each node carries at
  // least a quarter of the pieces.
  EXPECT_GE(a->calls, 4);
  EXPECT_GE(b->calls, 4);

  // A node going down: its pieces fail over to the other one.
  a->calls = b->calls = 0;
  a->mode = PeerMode::Down;
  std::vector<std::uint8_t> again(1024 * KiB);
  ASSERT_TRUE(c.engine->read_batch_native_into_private_before(
      bt, again, qel::clock::system_clock()->steady_now() + 10s));
  EXPECT_EQ(again, out);
  // All sixteen pieces end up at peer-b, whether they were assigned there at first or moved after
  // peer-a failed.
  EXPECT_EQ(b->calls, 16);

  // A synchronous batch read is never striped.
  a->mode = PeerMode::Ok;
  a->calls = b->calls = 0;
  // Peer-a is healthy again by now, so whichever peer is picked answers at the first attempt and
  // the sum of one really means a single unsplit request.
  std::vector<std::uint8_t> plain(1024 * KiB);
  ASSERT_TRUE(c.engine->read_batch(bt, plain));
  EXPECT_EQ(plain, out);
  EXPECT_EQ(a->calls + b->calls, 1);
}

// Changes the node's registration epoch in the middle of a peer read. Bytes fetched under the old
// epoch must not reach the caller, and the engine must refuse later reads too, even those that
// need no peer.
TEST(ReadAuthority, EpochChangeDuringAReadRefusesPublication) {
  Cluster c;
  auto p = c.peer("peer-a");
  auto x = ckt::blake3_chunk(64 * KiB, 41);
  c.spread(x, {p});
  auto local = ckt::blake3_chunk(64 * KiB, 42);
  c.self.hold(local);
  const auto bt = batch({{x.object.id.str(), 0, 4096, 0}});
  std::vector<std::uint8_t> out(4096, 0xee);
  // Filling the source cache first means the next read goes straight to the peer, so the epoch
  // change lands during the transfer and not during a lookup. It also gives the later check for
  // zero entries something to drop.
  ASSERT_TRUE(c.engine->read_batch(bt, out));  // sources now cached
  EXPECT_EQ(c.engine->source_cache_gauges().entries, 1u);

  // The node re-registers under another epoch while the peer read runs.
  c.transport->on_read = [&] {
    (void)c.authority->refresh(kEpoch + 1, qel::clock::system_clock()->steady_now() + 60s);
  };
  // The first read left real bytes in the buffer. The marker has to be restored, or the check
  // below could not tell an untouched buffer from a written one.
  std::fill(out.begin(), out.end(), 0xee);
  auto r = c.engine->read_batch(bt, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), qel_error::code::IO_PERMISSION_DENIED);
  EXPECT_EQ(out, std::vector<std::uint8_t>(4096, 0xee));
  // The read's cached sources are dropped, local copies are refused too.
  EXPECT_EQ(c.engine->source_cache_gauges().entries, 0u);
  // This chunk is in the local store, so the refusal cannot come from a lookup or a peer. The
  // message differs from a plain permission failure: the authority stays stopped after the epoch
  // change.
  auto l = c.engine->read_batch(batch({{local.object.id.str(), 0, 4096, 0}}), out);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "DFS read authority has stopped");
}

TEST(Engine, BuildersAndNativePlansRefuseBadShapes) {
  Cluster c;
  struct Dist {
    std::uint64_t parallelism, stripe;
    bool ok;
  };
  // 8388608 is accepted and one byte more is not. 98304 is one and a half times 65536, and it is
  // refused even with a parallelism of 1, so the stripe size is checked when there is nothing to
  // split across.
  for (const Dist d : {Dist{8, 8388608, true}, Dist{8, 8388609, false}, Dist{0, 65536, false},
                       Dist{1, 98304, false}}) {
    auto e = rd::DfsReadEngine::create(kNamespace, kSelf, nullptr, c.provider, c.transport, {})
                 .with_distribution(d.parallelism, d.stripe);
    EXPECT_EQ(e.has_value(), d.ok) << d.parallelism << " " << d.stripe;
  }
  // Pipeline limits: a native transport limits the reply pool; the budget is
  // replaced either way; ranges are checked first.
  Cluster native(true);
  qel::config::ReadPipelineLimits limits;
  limits.max_reply_bytes = 16 << 20;
  // The builder consumes the engine it is called on, so native.engine is moved from here and only
  // the returned value may be used. The same happens to piped in the refused call below.
  auto piped = std::move(*native.engine).with_read_pipeline(limits);
  ASSERT_TRUE(piped);
  EXPECT_EQ(piped->reply_pool()->stats().limit, std::uint64_t{16} << 20);
  EXPECT_EQ(piped->reply_budget()->available(), std::uint64_t{16} << 20);
  limits.max_reply_bytes = 1 << 20;
  auto refused = std::move(*piped).with_read_pipeline(limits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), qel_error::code::CONFIG_INVALID);

  // The output ranges are a [20, 30), b [0, 10) and c [10, 21), so c and a share byte 20 only. The
  // ops are out of order, so the check cannot simply compare each op with the one before it.
  auto overlap = batch({{"a", 0, 10, 20}, {"b", 0, 10, 0}, {"c", 0, 11, 10}});
  auto v = c.engine->validate_native_read_plan(overlap, 40);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "private native read output ranges overlap");
  // Ranges that only touch, [0, 10) and [10, 20), are fine, and they may fill the output of 20
  // bytes exactly.
  EXPECT_TRUE(c.engine->validate_native_read_plan(batch({{"a", 0, 10, 10}, {"b", 0, 10, 0}}), 20));

  // Native reads slice past max ops per batch.
  auto local = ckt::blake3_chunk(1024 * KiB, 51);
  c.self.hold(local);
  std::vector<rd::ChunkReadOp> ops;
  for (int i = 0; i < 300; ++i) {
    // Op i uses the same offset, i * 100, in the chunk and in the output, so the 300 ops together
    // copy the chunk's first 30000 bytes.
    ops.push_back({local.object.id.str(), static_cast<std::uint64_t>(i) * 100, 100,
                   static_cast<std::uint64_t>(i) * 100});
  }
  const auto bt = batch(ops);
  std::vector<std::uint8_t> out(30000);
  ASSERT_TRUE(c.engine->read_batch_native_into_private_before(
      bt, out, qel::clock::system_clock()->steady_now() + 5s));
  EXPECT_EQ(out, expected(bt, out.size(), {{local.object.id.str(), body(local)}}));
  EXPECT_FALSE(c.engine->read_batch(bt, out));  // too many ranges for one batch
}

TEST(Recovery, SourcesMustCoverABoundedChunkAndUnpublishedCopiesAreFound) {
  Cluster c;
  auto whole = ckt::blake3_chunk(4194304, 61);
  c.provider->place(whole, {"peer-a"});
  const auto id = whole.object.id.str();
  // One deadline covers every recovery call in this test, not five seconds for each.
  const auto until = qel::clock::system_clock()->steady_now() + 5s;
  struct Case {
    std::vector<rd::AllowedRange> allowed;
    bool ok;
  };
  // The first case covers the 4194304 bytes exactly, the second stops one byte short and the third
  // misses byte 0. In the last, the short range does no harm because the other covers everything,
  // and its UINT64_MAX must not overflow the comparison.
  const Case cases[] = {{{{0, 4194304}}, true},
                        {{{0, 4194303}}, false},
                        {{{1, 4194304}}, false},
                        {{{0, 10}, {0, UINT64_MAX}}, true}};
  for (const auto& k : cases) {
    c.provider->allowed = k.allowed;
    // The same id is asked for in every case and the answer follows the provider's current
    // setting. These lookups therefore cannot be served from an earlier reply.
    auto r = rd::recovery::recovery_sources(*c.engine, kVersion, kRoot, id, until);
    EXPECT_EQ(r.has_value(), k.ok);
    if (!k.ok) {
      EXPECT_EQ(r.error().message(), "recovery requires bounded, fully referenced immutable bytes");
    }
  }
  // Without this reset, the last case's ranges would stay in force for the rest of the test.
  c.provider->allowed.reset();
  auto missing = rd::recovery::recovery_sources(*c.engine, kVersion, kRoot, "blake3-none", until);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "recovery metadata omitted requested chunk");

  // A durable local copy the server lists only elsewhere is unpublished.
  auto filled = ckt::blake3_chunk(8192, 62);
  c.self.hold(filled);
  // Taken before the first check so that the count can show that a batch with nothing held locally
  // is answered without asking the provider.
  const auto calls = c.provider->calls();
  const auto held = batch({{filled.object.id.str(), 0, 10, 0}});
  auto nothing_local = rd::recovery::has_unpublished_local_copy(
      *c.engine, batch({{"blake3-elsewhere", 0, 10, 0}}), until);
  ASSERT_TRUE(nothing_local);
  EXPECT_FALSE(*nothing_local);
  EXPECT_EQ(c.provider->calls(), calls);
  c.provider->place(filled, {"peer-a"});
  EXPECT_TRUE(*rd::recovery::has_unpublished_local_copy(*c.engine, held, until));
  // Placing the chunk again replaces its list of holders. Now that this node is listed, the same
  // local copy counts as published and the answer turns to false.
  c.provider->place(filled, {"peer-a", kSelf});
  EXPECT_FALSE(*rd::recovery::has_unpublished_local_copy(*c.engine, held, until));
  auto unversioned = rd::recovery::has_unpublished_local_copy(
      *c.engine, batch({{filled.object.id.str(), 0, 10, 0}}, false), until);
  ASSERT_FALSE(unversioned);
  EXPECT_EQ(unversioned.error().message(), "restore requires fixed version");
}

// Drives the staging area directly, without a worker, through its two bounds: two finished objects
// in the queue and two being assembled. The steps build on each other, so changing one stage call
// shifts the counts that follow.
TEST(ReadCache, StagingAssemblesWholeObjectsWithinBounds) {
  rd::ReadCacheRuntime rt("session-1", 1 << 30, nullptr);
  auto obj = [](std::uint64_t len, char tag) {
    qel::dfs::ChunkObject o;
    o.id = qel::dfs::ChunkId(std::string("chunk-") + tag);
    o.length = len;
    return o;
  };
  std::vector<std::uint8_t> bytes(1000, 0x11);
  rt.stage(obj(1000, 'a'), kVersion, kRoot, kEpoch, 0, bytes);  // whole: one job
  EXPECT_EQ(rt.queued(), 1u);
  rt.stage(obj(20, 'b'), kVersion, kRoot, kEpoch, 0, std::span(bytes).first(10));
  rt.stage(obj(30, 'c'), kVersion, kRoot, kEpoch, 0, std::span(bytes).first(10));
  rt.stage(obj(20, 'b'), kVersion, kRoot, kEpoch, 10, std::span(bytes).first(10));  // [0,20)
  // Queued are a and b, the latter completed by its second half. The one partial is c, with 10 of
  // its 30 bytes.
  EXPECT_EQ(rt.queued(), 2u);
  EXPECT_EQ(rt.partials(), 1u);
  // The queue is full: a third whole object is dropped, and a third
  // object being assembled drops the oldest partial copy.
  rt.stage(obj(1000, 'd'), kVersion, kRoot, kEpoch, 0, bytes);
  EXPECT_EQ(rt.queued(), 2u);
  rt.stage(obj(40, 'e'), kVersion, kRoot, kEpoch, 0, std::span(bytes).first(10));
  rt.stage(obj(50, 'f'), kVersion, kRoot, kEpoch, 0, std::span(bytes).first(10));
  // Staging e brought the partials to c and e. Staging f then pushed out c, the oldest, leaving e
  // and f.
  EXPECT_EQ(rt.partials(), 2u);
  auto first = rt.take_job();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->object.id.str(), "chunk-a");
  auto second = rt.take_job();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->object.id.str(), "chunk-b");
  EXPECT_EQ(second->bytes, std::vector<std::uint8_t>(20, 0x11));
  // These are bytes 10 to 30 of c, which would complete it had the first ten been kept. The two
  // jobs must be taken out beforehand: with a full queue a completed c would be dropped as well,
  // and the count would prove nothing.
  rt.stage(obj(30, 'c'), kVersion, kRoot, kEpoch, 10, std::span(bytes).first(20));
  EXPECT_EQ(rt.queued(), 0u);  // chunk-c's first part was dropped

  // Same session and intent, same operation id.
  CacheIntentFixture f;
  auto a = rd::cache_sync_operation("publish", "s1", f.intent);
  ASSERT_TRUE(a);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(a->rfind("cache-publish:", 0), 0u);
  EXPECT_EQ(a->size(), std::string("cache-publish:").size() + 64);
  EXPECT_EQ(*a, *rd::cache_sync_operation("publish", "s1", f.intent));
  EXPECT_NE(*a, *rd::cache_sync_operation("publish", "s2", f.intent));
}

// Turns on the distributed read cache of "session-1" over the local store,
// `capacity` bytes.
void with_read_cache(Cluster& c, std::uint64_t capacity) {
  // Adding the cache consumes the engine, so it is moved out and the result is put back in its
  // place. Call this before taking pointers into the engine, since emplace destroys the old
  // object.
  auto engine = std::move(*c.engine).with_distributed_cache(
      "session-1", capacity, std::make_shared<rd::StoreReadCache>(c.self.store));
  c.engine.emplace(std::move(engine));
}

// Chunks of the given sizes and seeds, all held by one peer.
std::vector<ck::staged::StagedChunk> held_by(
    Cluster& c, const std::shared_ptr<Node>& peer,
    std::initializer_list<std::pair<std::size_t, int>> specs) {
  std::vector<ck::staged::StagedChunk> out;
  // The result keeps the order of the specs, which lets callers name the chunks by index.
  for (auto [len, seed] : specs) {
    out.push_back(ckt::blake3_chunk(len, static_cast<std::uint8_t>(seed)));
    c.spread(out.back(), {peer});
  }
  return out;
}

// Follows data through the whole cache path: peer reads fill the queue, install_queued writes the
// copies to the local store, and reconcile_pass announces them to the provider. Reads must then
// stop reaching the peer.
TEST(ReadCache, PeerReadsBecomePublishedLocalCopies) {
  Cluster c;
  auto p = c.peer("peer-a");
  const auto held = held_by(c, p, {{256 * KiB, 71}, {128 * KiB, 72}});
  const auto& x = held[0];
  const auto& y = held[1];
  with_read_cache(c, 512 * KiB + 4096);
  const std::map<std::string, std::vector<std::uint8_t>> bodies{{x.object.id.str(), body(x)},
                                                                {y.object.id.str(), body(y)}};
  // A whole object in one range, the other in two reads.
  const auto whole = batch({{x.object.id.str(), 0, 256 * KiB, 0}});
  std::vector<std::uint8_t> out(256 * KiB);
  ASSERT_TRUE(c.engine->read_batch(whole, out));
  // The two reads cover [0, 64 KiB) and [64 KiB, 128 KiB) of y. Neither is a whole object, so y
  // reaches the queue only once both parts have been joined.
  for (std::uint64_t half : {0u, 64u}) {
    std::vector<std::uint8_t> part(64 * KiB);
    ASSERT_TRUE(c.engine->read_batch(batch({{y.object.id.str(), half * KiB, 64 * KiB, 0}}), part));
  }
  auto* rt = c.engine->read_cache_runtime();
  ASSERT_EQ(rt->queued(), 2u);

  rd::CacheReconciler worker(c.engine->read_cache_runtime_handle());
  // Installing has to come before the pass, which can publish only copies that are already in the
  // store.
  worker.install_queued(*c.engine);
  ASSERT_TRUE(worker.reconcile_pass(*c.engine));
  ASSERT_EQ(c.provider->publications.size(), 2u);
  for (const auto& pub : c.provider->publications) {
    EXPECT_EQ(pub.caller_id, kSelf);
    EXPECT_EQ(pub.caller_session_id, "session-1");
    EXPECT_EQ(pub.caller_node_epoch, kEpoch);
    EXPECT_EQ(pub.operation_id.rfind("cache-publish:", 0), 0u);
    EXPECT_EQ(pub.receipt.role, qel::dfs::CopyRole::VerifiedCache);
  }
  ASSERT_TRUE(worker.reconcile_pass(*c.engine));  // unchanged: nothing sent
  EXPECT_EQ(c.provider->publications.size(), 2u);

  // The cache copy now serves reads locally.
  const int before = p->calls;
  std::vector<std::uint8_t> again(256 * KiB);
  ASSERT_TRUE(c.engine->read_batch(whole, again));
  EXPECT_EQ(again, expected(whole, again.size(), bodies));
  EXPECT_EQ(p->calls, before);
}

TEST(ReadCache, CopyTheServerNoLongerKnowsIsRetired) {
  Cluster c;
  auto p = c.peer("peer-a");
  auto x = ckt::blake3_chunk(64 * KiB, 81);
  c.spread(x, {p});
  with_read_cache(c, 1024 * KiB);
  std::vector<std::uint8_t> out(64 * KiB);
  ASSERT_TRUE(c.engine->read_batch(batch({{x.object.id.str(), 0, 64 * KiB, 0}}), out));
  rd::CacheReconciler worker(c.engine->read_cache_runtime_handle());
  worker.install_queued(*c.engine);
  // Installing also records an intent in the store. The pass below works from that record, and
  // retiring the copy must remove it again.
  ASSERT_EQ(c.self.store->read_cache_intents()->size(), 1u);
  // From here the provider behaves as if it did not know the published copy. A single pass then
  // does both steps, one publication and one retirement.
  c.provider->forget_published = true;
  ASSERT_TRUE(worker.reconcile_pass(*c.engine));
  EXPECT_EQ(c.provider->publications.size(), 1u);
  ASSERT_EQ(c.provider->retirements.size(), 1u);
  EXPECT_EQ(c.provider->retirements[0].operation_id.rfind("cache-retire:", 0), 0u);
  EXPECT_TRUE(c.self.store->read_cache_intents()->empty());
}

TEST(ReadCache, WorkerPassesAtOnceInstallsQueuedCopiesAndStopsOnShutdown) {
  Cluster c;
  auto p = c.peer("peer-a");
  const auto held = held_by(c, p, {{64 * KiB, 91}, {64 * KiB, 92}});
  const auto& x = held[0];
  const auto& y = held[1];
  with_read_cache(c, 1024 * KiB);
  std::vector<std::uint8_t> out(64 * KiB);
  ASSERT_TRUE(c.engine->read_batch(batch({{x.object.id.str(), 0, 64 * KiB, 0}}), out));
  // A temporary reconciler is enough, because the installed copy and its intent live in the store.
  // The worker started below finds them there, so its first pass has something to publish.
  rd::CacheReconciler(c.engine->read_cache_runtime_handle()).install_queued(*c.engine);

  auto rt = qel::node::bridge::SyncRuntime::current_or_multi_thread();
  ASSERT_TRUE(rt);
  qel::runtime::ShutdownSender flag;
  // The worker gets a task reader, while the test goes on reading through c.engine. Both share one
  // cache runtime, which is how a copy queued by the engine reaches the worker.
  auto task = std::make_shared<const rd::DfsReadEngine>(c.engine->task_reader());
  std::thread worker([&] {
    // A period far beyond the test: only the first pass can publish.
    auto r = rt->block_on(rd::run_read_cache_worker(task, flag.subscribe(), std::chrono::hours(1)));
    EXPECT_TRUE(r);
  });
  // Polls for at most ten seconds and then tests the condition once more, so a change during the
  // last sleep still counts.
  auto wait_for = [](auto&& done) {
    const auto until = qel::clock::system_clock()->steady_now() + 10s;
    while (!done() && qel::clock::system_clock()->steady_now() < until)
      std::this_thread::sleep_for(5ms);
    return done();
  };
  EXPECT_TRUE(wait_for([&] { return c.provider->publication_count() == 1; }));
  // A copy read while the worker runs is installed from the queue.
  ASSERT_TRUE(c.engine->read_batch(batch({{y.object.id.str(), 0, 64 * KiB, 0}}), out));
  // The next pass is an hour away, so the second intent shows that queued copies are installed as
  // they arrive and not only during a pass.
  EXPECT_TRUE(wait_for([&] { return c.self.store->read_cache_intents()->size() == 2; }));
  // The flag must be set before the join, since the worker runs until shutdown and the join would
  // otherwise not return.
  flag.set(true);
  worker.join();
  // Copy y was installed but not published: only the first pass ran, and stopping the worker does
  // not start another.
  EXPECT_EQ(c.provider->publication_count(), 1u);
}

}  // namespace
