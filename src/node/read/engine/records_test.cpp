/*
 * Pins the edge cases of three checks: the limits on a read batch, the identity shared by all ops
 * sent to one peer, and the lifetime of the local read authority. The first two run through tables
 * in which a case changes a batch and names the exact message expected, so rewording an error
 * breaks them. Time comes from a manual clock, which lets the tests stand exactly on an expiry
 * instant instead of near it.
 */
#include "src/node/read/engine/records.h"

#include <gtest/gtest.h>

#include "src/node/read/engine/authority.h"

namespace {

namespace rd = qel::node::read::engine;
using namespace std::chrono_literals;

// The layout root and file version are filled in here, so a case is rejected only for its ops or
// for what it changes afterwards.
rd::ReadBatch batch_of(std::vector<rd::ChunkReadOp> ops) {
  rd::ReadBatch b;
  b.layout_root_id = "root-1";
  b.file_version_id = "fv-1";
  b.ops = std::move(ops);
  return b;
}

TEST(ReadBatchValidate, BoundsOfOutputOpsAndBudget) {
  rd::DfsReadConfig cfg;
  // Limits this small make both edges reachable with two or three ops.
  cfg.max_ops_per_batch = 2;
  cfg.max_inflight_bytes = 100;
  struct Case {
    const char* name;
    rd::ReadBatch batch;
    std::uint64_t output;
    const char* error;  // null: accepted
  };
  // Both special batches have no ops, which leaves the cleared root or the empty lookahead ID as
  // the thing to reject.
  auto no_root = batch_of({});
  no_root.layout_root_id.clear();
  auto bad_lookahead = batch_of({});
  bad_lookahead.lookahead = {"a", ""};
  // An op ends at output offset plus length: 90 + 10 = 100 fits, 91 + 10 = 101 does not. In the
  // budget case the ops total 50 + 51 = 101 bytes while the second ends at 49 + 51 = 100, so the
  // bounds check cannot be what rejects it. UINT64_MAX + 2 wraps to 1, which would pass a plain
  // comparison with 100, hence the separate overflow error.
  const Case cases[] = {
      {"ends exactly at the output", batch_of({{"c", 0, 10, 90}}), 100, nullptr},
      {"one byte beyond", batch_of({{"c", 0, 10, 91}}), 100,
       "DFS read output range exceeds buffer"},
      {"total at the budget", batch_of({{"c", 0, 50, 0}, {"d", 0, 50, 50}}), 100, nullptr},
      {"one byte above the budget", batch_of({{"c", 0, 50, 0}, {"d", 0, 51, 49}}), 100,
       "DFS read batch exceeds inflight byte budget"},
      {"too many ops", batch_of({{"c", 0, 1, 0}, {"c", 0, 1, 0}, {"c", 0, 1, 0}}), 100,
       "DFS read batch contains too many ranges"},
      {"offset overflow", batch_of({{"c", 0, 2, UINT64_MAX}}), 100,
       "DFS read output range overflow"},
      {"empty op beyond the output is ignored", batch_of({{"c", 0, 0, 500}}), 100, nullptr},
      {"overlapping outputs accepted", batch_of({{"c", 0, 10, 0}, {"d", 0, 10, 5}}), 100, nullptr},
      {"no layout root", no_root, 100, "DFS read batch has no LayoutRoot"},
      {"empty lookahead id", bad_lookahead, 100,
       "DFS source lookahead must contain at most 128 non-empty Chunk IDs"},
  };
  for (const auto& c : cases) {
    // The last argument turns on the op count limit, which the three-op case depends on.
    auto v = c.batch.validate_output(c.output, cfg, true);
    if (c.error == nullptr) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().message();
    } else {
      // An assertion that stops the test is needed here, because error() may only be read on a
      // failed result.
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().message(), c.error) << c.name;
      EXPECT_EQ(v.error().code(), qel_error::code::NODE_TRANSFER_INVALID) << c.name;
    }
  }
  rd::DfsReadConfig bad = cfg;
  bad.max_ops_per_batch = 129;
  EXPECT_FALSE(bad.validate());
  // Starting again from cfg keeps the op limit of 129 out of the second check.
  bad = cfg;
  bad.source_cache_ttl = 60001ms;
  EXPECT_FALSE(bad.validate());
}

// The node name feeds the location, copy ID and endpoint together, while the epoch changes the
// location alone. The grant expires at 2,000,000 ms, twice the wall time the peer batch test sets
// on its clock.
rd::SourceCandidate candidate(std::string node, std::uint64_t epoch, std::string chunk) {
  rd::SourceCandidate c;
  c.location = qel::dfs::CopyLocation::Node{node, epoch, "local-0", 1, 1};
  c.chunk_id = chunk;
  c.copy_id = "copy-" + node;
  c.data_endpoint = "peer://" + node;
  c.read_grant.namespace_id = qel::dfs::NamespaceId("ns");
  c.read_grant.file_version_id = qel::dfs::FileVersionId("fv-1");
  c.read_grant.layout_root_id = qel::dfs::LayoutRootId("root-1");
  c.read_grant.caller_node_id = "me";
  c.read_grant.caller_node_epoch = 7;
  c.read_grant.expires_at_unix_ms = 2'000'000;
  c.read_grant.token = "t";
  return c;
}

TEST(PeerReadBatch, EveryOpMustShareTheBatchIdentityAndPeerContext) {
  qel::clock::ManualClock clock(std::chrono::system_clock::time_point(1'000'000ms));
  // Two ops on one peer fill a 20-byte target as [0, 10) and [10, 20). A new batch is built for
  // each case, so one change cannot leak into the next.
  auto good = [] {
    rd::PeerReadBatch b{"fv-1", "root-1", {}};
    b.ops.push_back({candidate("a", 3, "c1"), {"c1", 0, 10, 0}});
    b.ops.push_back({candidate("a", 3, "c2"), {"c2", 0, 10, 10}});
    return b;
  };
  EXPECT_TRUE(good().validate(20, clock));
  const char* kMismatch = "peer read source does not match the original batch identity";
  struct Case {
    const char* name;
    std::function<void(rd::PeerReadBatch&)> spoil;
    const char* error;
  };
  // A grant expiring at 1,000,000 ms equals the clock's time and already counts as expired. In the
  // last case 11 + 10 = 21 passes the 20-byte target by one.
  const Case cases[] = {
      {"other node epoch", [](auto& b) { b.ops[1].candidate = candidate("a", 4, "c2"); },
       kMismatch},
      {"other node", [](auto& b) { b.ops[1].candidate = candidate("b", 3, "c2"); }, kMismatch},
      {"no endpoint", [](auto& b) { b.ops[0].candidate.data_endpoint.reset(); }, kMismatch},
      {"candidate of another chunk", [](auto& b) { b.ops[0].candidate.chunk_id = "c9"; },
       kMismatch},
      {"grant of another version",
       [](auto& b) {
         b.ops[0].candidate.read_grant.file_version_id = qel::dfs::FileVersionId("x");
       },
       kMismatch},
      {"expired grant",
       [](auto& b) { b.ops[1].candidate.read_grant.expires_at_unix_ms = 1'000'000; }, kMismatch},
      {"zero-length op", [](auto& b) { b.ops[1].op.length = 0; }, kMismatch},
      {"no ops", [](auto& b) { b.ops.clear(); }, "empty peer read batch"},
      {"beyond the target", [](auto& b) { b.ops[1].op.output_offset = 11; },
       "DFS read output range exceeds buffer"},
  };
  for (const auto& c : cases) {
    auto b = good();
    c.spoil(b);
    auto v = b.validate(20, clock);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().message(), c.error) << c.name;
  }
  // Fence, token and expiry are not part of the peer context.
  auto a = good();
  a.ops[1].candidate.read_grant.fence = 99;
  a.ops[1].candidate.read_grant.token = "other";
  EXPECT_TRUE(rd::same_peer_context(a.ops[0], a.ops[1]));
}

TEST(LocalReadAuthority, EpochChangeAndExpiryStopPublication) {
  auto clock = std::make_shared<qel::clock::ManualClock>();
  const auto t0 = clock->steady_now();
  auto a = rd::authority::LocalReadAuthority::create(7, t0 + 10s, clock);
  auto snap = a->snapshot();
  ASSERT_TRUE(snap);
  // Renewal extends the authority, not a snapshot taken before it.
  ASSERT_TRUE(a->refresh(7, t0 + 30s));
  // The clock now stands exactly at t0 + 10s, the first snapshot's expiry, while the renewed
  // authority runs to t0 + 30s. The old snapshot must fail and a new one must pass.
  clock->advance(10s);
  auto stale = a->check_snapshot(*snap);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "DFS read authority changed or expired before publication");
  auto fresh = a->snapshot();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(a->check_snapshot(*fresh));

  // Another epoch stops the authority for good.
  auto changed = a->refresh(8, t0 + 60s);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "DFS read authority epoch changed");
  // The snapshot that passed a moment ago is refused as well, and going back to epoch 7 does not
  // restart the authority.
  auto after = a->check_snapshot(*fresh);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "DFS read authority has stopped");
  EXPECT_EQ(after.error().code(), qel_error::code::IO_PERMISSION_DENIED);
  EXPECT_EQ(a->refresh(7, t0 + 60s).error().message(), "DFS read authority has stopped");

  // Expiry equal to now is expired; a late renewal cannot revive it.
  auto b = rd::authority::LocalReadAuthority::create(1, clock->steady_now(), clock);
  // The first snapshot and the renewal both report expiry, while the snapshot after them reports a
  // stop, so it is the failed renewal that makes the state final.
  EXPECT_EQ(b->snapshot().error().message(), "DFS read authority expired");
  EXPECT_EQ(b->refresh(1, clock->steady_now() + 10s).error().message(),
            "DFS read authority expired");
  EXPECT_EQ(b->snapshot().error().message(), "DFS read authority has stopped");

  auto unbounded = rd::authority::LocalReadAuthority::unbounded(clock);
  auto s0 = unbounded->snapshot();
  clock->advance(1000h);
  EXPECT_TRUE(unbounded->check_snapshot(*s0));
}

}  // namespace
