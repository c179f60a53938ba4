// Replication claims and reports through a node client over mutual TLS,
// the real router and call pipeline, the write authority's placement
// builder and a store on the memory log.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include "src/meta/dfs/gc/test_fixture.h"
#include "src/meta/rpc/dfs/loopback_test_support.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::rpc {
namespace {

namespace v1 = qel::meta::v1;
namespace code = qel_error::code;
using dfs::gc::testing::GcFixture;
using store::model::MetaEntity;

// The members here are destroyed before the DfsRpcLoopback base, which holds the server and the
// handler. TearDown therefore has to stop the server and drain the pool while the store fixture is
// still alive.
class RepairLoopback : public ::testing::Test, public testing::DfsRpcLoopback {
 protected:
  RepairLoopback()
      : fx(qel::dfs::DfsDurabilityPolicy::NodeReplicated{},
           qel::dfs::ReplicationConfig{2, 2, 2, 1, qel::dfs::LocalCopyPolicy::Required}) {}

  void SetUp() override {
    // One chunk with a single copy, on "a": it needs a second one.
    for (const char* n : {"a", "b", "c"}) fx.register_node(n, std::string("s") + n);
    // Kept as a member because the test builds its acks from the chunk's id, length and digest.
    chunk = dfs::gc::testing::canonical_chunk("qel1-1-w", 3);
    qel::dfs::CopyRecord c;
    c.id = qel::dfs::CopyId("k-a");
    c.chunk_id = chunk.id;
    c.location = qel::dfs::CopyLocation::Node{"a", 1, "dev-a", 1, 1};
    c.state = qel::dfs::CopyState::Ready;
    // Length and digest agree with the chunk's, so this copy can serve as the source of the
    // repair.
    c.persisted_bytes = chunk.length;
    c.verified_digest = chunk.content_digest;
    qel::dfs::PlacementRecord p;
    p.chunk_id = chunk.id;
    p.replica_group_id = "g";
    p.placement_epoch = 1;
    // Two copies are desired and one is listed, which leaves one to be made.
    p.desired_copies = 2;
    p.copies.push_back(c.id);
    // The placement refers to the copy, and both refer to the chunk, so the three are stored in
    // one write.
    fx.write({MetaEntity(chunk), MetaEntity(c), MetaEntity(p)});

    ASSERT_TRUE(
        serve(std::make_shared<DfsMetaRpc>(fx.dfs(), node_identity("a"), pool.get_executor())));
  }
  // The handler's threads end with the test, while the TLS library they
  // called into still runs: its per-thread state is freed as they exit.
  void TearDown() override {
    // The server stops first so that no new call can put work on the pool; join then waits for
    // what is still running.
    stop_serving();
    pool.join();
  }

  asio::thread_pool pool{2};
  GcFixture fx;
  qel::dfs::ChunkObject chunk;
};

// Follows one repair from start to end: claim, repeated claim, refused reports, accepted report,
// repeated report, and a last claim that finds no work.
TEST_F(RepairLoopback, ClaimThenReportRepairsTheChunk) {
  v1::ClaimDfsReplicationTaskRequest cr;
  cr.set_caller_id("a");
  cr.set_caller_session_id("sa");
  cr.set_caller_node_epoch(1);
  cr.set_operation_id("repair-claim:sa:1");
  cr.set_lease_seconds(30);
  auto claimed = client_->claim_replication_task(cr);
  ASSERT_TRUE(claimed) << claimed.error().display();
  ASSERT_TRUE(claimed->claimed());
  const v1::DfsReplicationClaim& claim = claimed->claim();
  // The task id is derived from the chunk id, with "repair:" in front.
  EXPECT_EQ(claim.task_id(), "repair:" + chunk.id.str());
  EXPECT_EQ(claim.source_copy_id(), "k-a");
  // The lease of 30 seconds becomes 30000 ms on top of the fixture's clock.
  EXPECT_EQ(claim.expires_at_unix_ms(), fx.now() + 30000);
  // The placement builder's group: the worker first, then one new target.
  ASSERT_EQ(claim.replica_group().targets_size(), 2);
  EXPECT_EQ(claim.replica_group().targets(0).node_id(), "a");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(claim.replica_group().replica_group_id().rfind("group:", 0), 0u);
  EXPECT_EQ(claim.replication().sync_required_copies(), 2u);
  // A retry with the same identity gets the same claim over the wire.
  auto again = client_->claim_replication_task(cr);
  ASSERT_TRUE(again) << again.error().display();
  // The comparison is on the whole serialized reply, so the expiry time must not change on a retry
  // either.
  EXPECT_EQ(again->SerializeAsString(), claimed->SerializeAsString());

  v1::ReportDfsReplicationTaskRequest rr;
  rr.set_caller_id("a");
  rr.set_caller_session_id("sa");
  rr.set_caller_node_epoch(1);
  rr.set_operation_id("repair-report:sa:2");
  *rr.mutable_claim() = claim;
  // One ack for each target, including worker "a", which already holds the source copy. Epochs and
  // revisions are echoed from the claim, so each ack matches the placement that was handed out.
  for (const auto& t : claim.replica_group().targets()) {
    auto* a = rr.add_durable_acks();
    // The acks carry the claim's operation id, while the report itself has its own,
    // "repair-report:sa:2".
    a->set_operation_id(claim.operation_id());
    a->set_chunk_id(chunk.id.str());
    a->set_placement_revision(claim.placement_revision());
    a->set_placement_epoch(claim.replica_group().placement_epoch());
    a->set_node_id(t.node_id());
    a->set_node_epoch(t.node_epoch());
    a->set_device_id(t.device().device_id());
    a->set_device_epoch(t.device().device_epoch());
    a->set_catalog_revision(t.device().catalog_revision());
    a->set_persisted_bytes(chunk.length);
    // The digest travels as raw bytes in a string field, not as hex text.
    a->set_verified_digest(
        std::string(chunk.content_digest.bytes.begin(), chunk.content_digest.bytes.end()));
    a->set_verified_digest_algorithm(v1::DFS_DIGEST_ALGORITHM_BLAKE3);
  }

  // Each case spoils one part of a complete report. They run before the valid report, whose
  // success then shows that the refusals did not use up the claim.
  struct Case {
    const char* name;
    std::function<void(v1::ReportDfsReplicationTaskRequest&)> change;
    qel_error::ErrorCode code;
    std::string message;
  } cases[] = {
      {"no claim", [](auto& r) { r.clear_claim(); }, code::META_CATALOG_INVALID_REQUEST,
       "DFS replication report requires claim"},
      {"another caller", [](auto& r) { r.set_caller_id("b"); }, code::CLIENT_PERMISSION_DENIED,
       "authenticated node a does not match caller_id b"},
      {"no operation id", [](auto& r) { r.clear_operation_id(); },
       code::META_CATALOG_INVALID_REQUEST, "operation_id is required"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that changes do not add up and rr stays valid for the real
    // report.
    auto bad = rr;
    c.change(bad);
    auto out = client_->report_replication_task(bad);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), c.code);
    EXPECT_EQ(out.error().message(), c.message);
  }

  auto reported = client_->report_replication_task(rr);
  ASSERT_TRUE(reported) << reported.error().display();
  EXPECT_EQ(reported->task().state(), v1::DFS_REPLICATION_TASK_STATE_COMPLETED);
  EXPECT_FALSE(reported->task().has_claim());
  // Three copies: the original "k-a" and one for each of the two acks.
  EXPECT_EQ(reported->task().existing_copy_ids_size(), 3);
  // The same operation id again must give the first answer back, byte for byte, although the task
  // is already completed.
  auto replayed = client_->report_replication_task(rr);
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_EQ(replayed->SerializeAsString(), reported->SerializeAsString());

  // Repaired: the next claim finds nothing to do.
  cr.set_operation_id("repair-claim:sa:3");
  // The new operation id matters: with the first one, the retry rule seen above would apply
  // instead of a fresh search for work.
  auto idle = client_->claim_replication_task(cr);
  ASSERT_TRUE(idle) << idle.error().display();
  EXPECT_FALSE(idle->claimed());
}

}  // namespace
}  // namespace qel::meta::rpc
