// Chunk corruption reports and live repair sources through a real store on
// the memory log: marking, placement and task moves, and replay by identity.

#include <gtest/gtest.h>

#include "src/meta/dfs/gc/test_fixture.h"
#include "src/meta/dfs/repair/claim.h"

namespace qel::meta::dfs::repair {
namespace {

using namespace gc::testing;
namespace code = qel_error::code;
namespace key = store::model::key;
using qel::dfs::CopyRecord;
using qel::dfs::CopyState;
using qel::dfs::PlacementHealth;
using qel::dfs::ReplicationTask;
using qel::dfs::ReplicationTaskState;

// One chunk with a Ready copy on each of nodes a and b, which is the smallest setting where one
// report leaves a source and a second one leaves none. The helpers build requests and keys from
// the same naming pattern as the records, so a test only states what differs.
class Corruption : public ::testing::Test {
 protected:
  Corruption()
      : fx(qel::dfs::DfsDurabilityPolicy::NodeReplicated{},
           qel::dfs::ReplicationConfig{2, 2, 2, 1, qel::dfs::LocalCopyPolicy::Required}) {}

  void SetUp() override {
    epoch_a = fx.register_node("a", "sa").lease_epoch;
    fx.register_node("b", "sb");
    // The chunk is kept as a member because copies, requests and expected keys all take their id,
    // length or digest from it.
    chunk = canonical_chunk("qel1-1-w", 9);
    std::vector<MetaEntity> puts;
    puts.emplace_back(chunk);
    qel::dfs::PlacementRecord p;
    p.chunk_id = chunk.id;
    p.replica_group_id = "g";
    p.placement_epoch = 1;
    p.desired_copies = 2;
    // The copies are named k-a and k-b and sit on dev-a and dev-b. Their role stays at its
    // default, which the source search accepts as durable.
    for (const char* n : {"a", "b"}) {
      CopyRecord c;
      c.id = qel::dfs::CopyId(std::string("k-") + n);
      c.chunk_id = chunk.id;
      // The last number is the copy's catalog revision. At 5 it is just below the 6 that report()
      // sends by default, so a default report marks the copy.
      c.location = qel::dfs::CopyLocation::Node{n, 1, std::string("dev-") + n, 1, 5};
      c.state = CopyState::Ready;
      c.persisted_bytes = chunk.length;
      c.verified_digest = chunk.content_digest;
      // The placement must list the copy, because reports and source searches walk
      // placement.copies and would not find a copy that is merely stored.
      p.copies.push_back(c.id);
      puts.emplace_back(c);
    }
    puts.emplace_back(p);
    // All records go in through one write, after the loop has completed the placement's copy list.
    fx.write(std::move(puts));
  }

  // By default node a reports its own device one revision above its copy. Another node name
  // switches caller, session and device together, so the request stays consistent.
  qel::dfs::ReportChunkCorruption report(const std::string& op, std::uint64_t revision = 6,
                                         const std::string& node = "a") {
    qel::dfs::ReportChunkCorruption r;
    r.caller_id = node;
    r.caller_session_id = "s" + node;
    r.caller_node_epoch = 1;
    r.operation_id = qel::dfs::OperationId(op);
    r.chunk_id = chunk.id;
    r.device_id = "dev-" + node;
    r.device_epoch = 1;
    r.catalog_revision = revision;
    return r;
  }
  qel_error::Result<std::monostate> send(qel::dfs::ReportChunkCorruption r) {
    return fx.run(report_chunk_corruption(*fx.dfs()->context(), std::move(r)));
  }
  template <class T>
  T stored(const MetaKey& k) {
    // The key must hold a record of type T. Tests that expect no record ask fx.get instead.
    return *fx.get(k)->as<T>();
  }
  MetaKey copy_key(const std::string& id) { return MetaKey{key::DfsCopy{qel::dfs::CopyId(id)}}; }
  // Must spell the id as the report does, "repair:" followed by the chunk id, or the lookup would
  // miss the task.
  MetaKey task_key() {
    return MetaKey{
        key::DfsReplicationTask{qel::dfs::ReplicationTaskId("repair:" + chunk.id.str())}};
  }
  MetaKey placement_key() { return MetaKey{key::DfsPlacement{chunk.id}}; }

  GcFixture fx;
  std::uint64_t epoch_a = 0;
  qel::dfs::ChunkObject chunk;
};

// Walks one report through its three kinds of repeat: the same request, the same identity with
// other fields, and a new identity for a copy already marked.
TEST_F(Corruption, MarksQueuesAndReplaysByIdentity) {
  auto first = send(report("op1"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(stored<CopyRecord>(copy_key("k-a")).state, CopyState::Corrupt);
  EXPECT_EQ(stored<CopyRecord>(copy_key("k-b")).state, CopyState::Ready);
  // k-b still has a live node, so the placement is short of copies but not blocked.
  EXPECT_EQ(stored<qel::dfs::PlacementRecord>(placement_key()).health,
            PlacementHealth::UnderReplicated);
  const auto task = stored<ReplicationTask>(task_key());
  EXPECT_EQ(task.state, ReplicationTaskState::Pending);
  // A task with a source left is due immediately, and the clock has not moved since the report.
  EXPECT_EQ(task.next_retry_unix_ms, fx.now());
  EXPECT_EQ(task.last_error, "corruption reported by a on device dev-a at catalog revision 6");

  // The same identity and request: success without a change.
  const std::uint64_t before = fx.revision();
  ASSERT_TRUE(send(report("op1")).has_value());
  // The saved outcome is found before any transaction is built, so the store revision stands
  // still.
  EXPECT_EQ(fx.revision(), before);
  // The same identity with another request is refused.
  auto other = send(report("op1", 7));
  // Revision 7 instead of 6 gives another request digest, so the outcome saved under op1 does not
  // answer it.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "DFS namespace retry differs from the recorded request or lacks its identity proof");
  // A new identity for the already corrupt copy saves only its outcome.
  ASSERT_TRUE(send(report("op2")).has_value());
  // k-a is Corrupt already, so op2 counts as handled and its transaction holds no Put for copy,
  // placement or task.
  EXPECT_EQ(stored<ReplicationTask>(task_key()), task);
}

// The two reports must run in sequence: the second finds k-a Corrupt and leaves k-b out as about
// to be marked, so no live node remains.
TEST_F(Corruption, LastLiveCopyBlocksTheTask) {
  ASSERT_TRUE(send(report("op1")).has_value());
  // Moving the clock separates the two reports, so the retry time below can only come from the
  // second one.
  fx.clock().advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(send(report("op2", 6, "b")).has_value());
  EXPECT_EQ(stored<qel::dfs::PlacementRecord>(placement_key()).health,
            PlacementHealth::BlockedNoSource);
  const auto task = stored<ReplicationTask>(task_key());
  EXPECT_EQ(task.state, ReplicationTaskState::BlockedNoSource);
  // The wait is kBlockedRetryMs, counted from the report that blocked the task.
  EXPECT_EQ(task.next_retry_unix_ms, fx.now() + 5000);
}

// Each case changes one field of a report that would otherwise succeed, so the message shows which
// check stopped it. The zero revision fails on the fields alone, the old session on the session
// lookup, and the two device cases on the device list of a valid session.
TEST_F(Corruption, Refusals) {
  struct Case {
    const char* name;
    std::function<void(qel::dfs::ReportChunkCorruption&)> change;
    qel_error::ErrorCode code;
    std::string message;
  } cases[] = {
      {"device of another node", [](auto& r) { r.device_id = "dev-b"; }, code::IO_PERMISSION_DENIED,
       "corruption report device is not owned by the live caller session"},
      {"stale device epoch", [](auto& r) { r.device_epoch = 2; }, code::IO_PERMISSION_DENIED,
       "corruption report device is not owned by the live caller session"},
      {"zero catalog revision", [](auto& r) { r.catalog_revision = 0; },
       code::META_CATALOG_INVALID_REQUEST, "catalog_revision is required"},
      {"old session", [](auto& r) { r.caller_session_id = "old"; }, code::META_DFS_CONFLICT,
       "Node session is not current"},
  };
  // Taken once before the loop: if any refused case wrote something, the comparison after the loop
  // fails.
  const std::uint64_t before = fx.revision();
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own operation id, bad1 to bad4, so none can be answered as a retry of
    // another.
    auto r = report("bad" + std::to_string(++n));
    c.change(r);
    auto out = send(r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), c.code);
    EXPECT_EQ(out.error().message(), c.message);
  }
  EXPECT_EQ(fx.revision(), before);
  // A revision at the copy's own marks nothing and succeeds as handled.
  ASSERT_TRUE(send(report("equal", 5)).has_value());
  // The copy is at 5 and the report at 5. The handled test accepts equal revisions while the
  // marking test needs a lower one.
  EXPECT_EQ(stored<CopyRecord>(copy_key("k-a")).state, CopyState::Ready);
  // No earlier report in this test succeeded in marking, so a missing task shows that a handled
  // report does not create one.
  EXPECT_FALSE(fx.get(task_key()));
}

TEST_F(Corruption, LiveSourcesCountNodesNotCopies) {
  // The placement is read once and reused, because live_sources reads the copies again on each
  // call and sees later changes to them.
  auto placement = stored<qel::dfs::PlacementRecord>(placement_key());
  auto live = fx.run(live_sources(*fx.dfs()->context(), placement, std::nullopt, fx.now())).value();
  EXPECT_EQ(live.live_nodes(), 2u);
  auto without_b =
      fx.run(live_sources(*fx.dfs()->context(), placement, qel::dfs::CopyId("k-b"), fx.now()))
          .value();
  // The excluded copy is skipped before it is read, so node b does not appear although its session
  // is still live.
  EXPECT_EQ(without_b.nodes, std::set<std::string>{"a"});
  // A copy whose bytes differ from the chunk is no source.
  auto k = stored<CopyRecord>(copy_key("k-a"));
  // Flips one bit of the digest and leaves id and length alone, so only the digest comparison can
  // reject the copy.
  k.verified_digest.bytes[0] ^= 1;
  fx.write({k});
  auto changed =
      fx.run(live_sources(*fx.dfs()->context(), placement, std::nullopt, fx.now())).value();
  // k-a is still Ready on a live node; its bytes alone disqualify it.
  EXPECT_EQ(changed.nodes, std::set<std::string>{"b"});
}

// The caller first, then every other eligible node.
class CallerFirstGroups final : public ReplicaGroupBuilder {
 public:
  // Ignores the configuration and the limits and answers one fixed group, so the tests know the
  // targets in advance. For caller b among a, b and c the order is b, a, c.
  qel_error::Result<std::vector<qel::dfs::ReplicaGroup>> build_replica_groups(
      std::string_view local, const qel::dfs::ReplicationConfig&, std::uint16_t, bool,
      qel::dfs::LocalCopyPolicy,
      const std::vector<store::model::NodeSession>& nodes) const override {
    qel::dfs::ReplicaGroup g;
    g.id = "group:test";
    g.placement_epoch = 1;
    auto target = [](const store::model::NodeSession& n) {
      // Takes the node's first device, so each candidate must have registered at least one.
      return qel::dfs::ReplicaTarget{n.node_id, n.lease_epoch, "", n.storage_devices.front()};
    };
    for (const auto& n : nodes) {
      // Two passes put the caller at the front and keep the others in the order given. A caller
      // missing from the candidates is simply not in the group.
      if (n.node_id == local) g.targets.insert(g.targets.begin(), target(n));
    }
    for (const auto& n : nodes) {
      if (n.node_id != local) g.targets.push_back(target(n));
    }
    return std::vector<qel::dfs::ReplicaGroup>{g};
  }
};

// Adds node c, which holds no copy, and a placement that wants more copies than exist, so the
// patrol has something to find and c is a worker without a source.
class Claims : public Corruption {
 protected:
  void SetUp() override {
    // The base records must exist first, since the placement is read back and rewritten below.
    Corruption::SetUp();
    fx.register_node("c", "sc");
    // Three copies wanted, two nodes hold one: the chunk needs repair.
    auto p = stored<qel::dfs::PlacementRecord>(placement_key());
    p.desired_copies = 3;
    fx.write({p});
    // A new service for each test starts with empty patrol state, so no suspects or cursor carry
    // over between tests.
    repair =
        std::make_shared<RepairService>(fx.dfs()->context(), std::make_shared<CallerFirstGroups>(),
                                        qel_metrics::Counter::create("placements_checked", "test"));
  }
  // The lease is in seconds. Tests pass 0 and 600 to reach the limits that the service applies to
  // it.
  qel::dfs::ClaimReplicationTask claim_req(const std::string& node, const std::string& op,
                                           std::uint64_t lease = 30) {
    qel::dfs::ClaimReplicationTask r;
    r.caller_id = node;
    r.caller_session_id = "s" + node;
    r.caller_node_epoch = 1;
    r.operation_id = qel::dfs::OperationId(op);
    r.lease_seconds = lease;
    return r;
  }
  std::shared_ptr<RepairService> repair;
};

// Both claims are started before either is awaited, so they can race for the same task. Which node
// wins is left open and the checks hold for either.
TEST_F(Claims, TwoClaimersOneWins) {
  auto first = fx.start(repair->claim_replication_task(claim_req("a", "ca")));
  auto second = fx.start(repair->claim_replication_task(claim_req("b", "cb")));
  auto ra = first.get();
  auto rb = second.get();
  int won = 0;
  for (auto* r : {&ra, &rb}) {
    // A result has three forms: an error, a success without a claim, and a claim. Only the last is
    // a win.
    if (*r && r->value()) {
      ++won;
    } else if (!*r) {
      // A loser that got as far as its commit sees this conflict. One that found the task already
      // taken gets an empty success, which neither branch counts.
      EXPECT_EQ(r->error().message(), "DFS replication claim changed during commit");
    }
  }
  EXPECT_EQ(won, 1);
  const auto task = stored<ReplicationTask>(task_key());
  EXPECT_EQ(task.state, ReplicationTaskState::Running);
  ASSERT_TRUE(task.claim);
  // One claim won, so attempt and fence have both moved exactly one step.
  EXPECT_EQ(task.attempt, 1u);
  EXPECT_EQ(task.claim->fence, 1u);
  // The group was built for the winner, and the builder puts the caller first.
  EXPECT_EQ(task.claim->replica_group.targets.front().node_id, task.claim->worker_node_id);
  // The repair writes every desired copy synchronously.
  EXPECT_EQ(task.claim->replication.sync_required_copies, 2u);
  // The loser asking again finds the task held by a live worker.
  const std::string loser = task.claim->worker_node_id == "a" ? "b" : "a";
  // A new operation id makes this a fresh claim rather than a retry of the one that lost.
  auto again = fx.run(repair->claim_replication_task(claim_req(loser, "c2")));
  ASSERT_TRUE(again);
  // A task held under a running lease is no error for the asker; the answer is a success without a
  // claim.
  EXPECT_FALSE(again->has_value());
}

TEST_F(Claims, ReplayLeaseAndTakeOver) {
  auto claim = fx.run(repair->claim_replication_task(claim_req("a", "op", 0))).value();
  ASSERT_TRUE(claim);
  // A requested lease of 0 is raised to one second, so the claim ends at now + 1000 ms.
  EXPECT_EQ(claim->expires_at_unix_ms, fx.now() + 1000);
  // The source is the copy on the claiming node itself, not the one on b.
  EXPECT_EQ(claim->source_copy_id, qel::dfs::CopyId("k-a"));
  // The same identity and request gets the saved claim; other fields are refused.
  fx.clock().advance(std::chrono::milliseconds(10));
  auto replay = fx.run(repair->claim_replication_task(claim_req("a", "op", 0))).value();
  // The clock has moved 10 ms, yet the claim is equal in every field, expiry included: a retry
  // does not extend the lease.
  EXPECT_EQ(replay, claim);
  // Only the lease differs, 45 instead of 0, and that is enough to make it another request.
  auto other = fx.run(repair->claim_replication_task(claim_req("a", "op", 45)));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "DFS replication claim replay request does not match original");
  // Once the claim expired another worker with a source takes the task over.
  fx.clock().advance(std::chrono::seconds(2));
  // The clock now stands 2010 ms after the first claim, past its 1000 ms lease.
  auto taken = fx.run(repair->claim_replication_task(claim_req("b", "op-b", 600))).value();
  ASSERT_TRUE(taken);
  // The takeover raises the fence from 1 to 2, so a late report carrying the old claim no longer
  // matches the task.
  EXPECT_EQ(taken->fence, 2u);
  // A requested lease of 600 seconds is cut to 120.
  EXPECT_EQ(taken->expires_at_unix_ms, fx.now() + 120000);
}

// Node c has no copy to read from, so it cannot take the work. Its call still records that the
// chunk lacks copies, which leaves a task for a worker that has a source.
TEST_F(Claims, WorkerWithoutASourceRecordsTheDebt) {
  auto none = fx.run(repair->claim_replication_task(claim_req("c", "oc"))).value();
  EXPECT_FALSE(none);
  EXPECT_EQ(stored<qel::dfs::PlacementRecord>(placement_key()).health,
            PlacementHealth::UnderReplicated);
  // The task is Pending, not BlockedNoSource, because a and b still hold live copies.
  EXPECT_EQ(stored<ReplicationTask>(task_key()).state, ReplicationTaskState::Pending);
  // Asking again, the debt is recorded already: nothing is written.
  const std::uint64_t before = fx.revision();
  EXPECT_FALSE(fx.run(repair->claim_replication_task(claim_req("c", "oc2"))).value());
  // The second call has a new operation id, so this is not a replay; an empty answer saves no
  // outcome either.
  EXPECT_EQ(fx.revision(), before);
}

// A claim held by worker "a" (group a, b, c; two copies wanted), and the
// reports that end it.
class Reports : public Claims {
 protected:
  // Claims the task for a before each test, under the operation id claim-a, which one test reuses
  // on purpose for a report.
  void SetUp() override {
    Claims::SetUp();
    // Both dereferences rely on the claim succeeding: the result must hold a value and the value
    // must hold a claim.
    claim = *fx.run(repair->claim_replication_task(claim_req("a", "claim-a"))).value();
  }
  // Builds the proof a target would send, taking each field from the claim or the chunk, so that
  // an unmodified ACK is accepted and a test can spoil one field.
  qel::dfs::ReplicaAck ack(const std::string& node) const {
    for (const auto& t : claim.replica_group.targets) {
      if (t.node_id != node) continue;
      qel::dfs::ReplicaAck a;
      a.operation_id = claim.operation_id;
      a.chunk_id = chunk.id;
      a.placement_revision = claim.placement_revision;
      a.placement_epoch = claim.replica_group.placement_epoch;
      a.node_id = node;
      a.node_epoch = t.node_epoch;
      a.device_id = t.device.device_id;
      a.device_epoch = t.device.device_epoch;
      // Exactly the catalog revision in the claim's target, which is the lowest one a report
      // accepts.
      a.catalog_revision = t.device.catalog_revision;
      a.persisted_bytes = chunk.length;
      a.verified_digest = chunk.content_digest;
      return a;
    }
    // Naming a node outside the group fails the test but does not stop it, so an empty ACK is
    // returned to go on with.
    ADD_FAILURE() << "no target " << node;
    return {};
  }
  // Two ACKs are what the claim needs. Tests pass one name to fall short, or none for a report of
  // failure.
  qel::dfs::ReportReplicationTask report_req(const std::string& op,
                                             std::vector<std::string> acked = {"a", "b"}) const {
    qel::dfs::ReportReplicationTask r;
    r.caller_id = "a";
    r.caller_session_id = "sa";
    r.caller_node_epoch = 1;
    r.operation_id = qel::dfs::OperationId(op);
    // Copies the fixture's claim at this moment, so a test that claims again must assign claim
    // before it builds the next report.
    r.claim = claim;
    for (const auto& n : acked) r.durable_acks.push_back(ack(n));
    return r;
  }
  qel_error::Result<ReplicationTask> send_report(qel::dfs::ReportReplicationTask r) {
    return fx.run(report_replication_task(*fx.dfs()->context(), std::move(r)));
  }

  qel::dfs::ReplicationClaim claim;
};

// After the success the task is changed by another operation, so the replay can only be right if
// it comes from the saved outcome and not from the stored task.
TEST_F(Reports, SuccessCompletesTheTaskAndReplaysByIdentity) {
  auto done = send_report(report_req("r1"));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->state, ReplicationTaskState::Completed);
  EXPECT_FALSE(done->claim);
  EXPECT_FALSE(done->last_error);
  // A completed task has no retry due, so the time is cleared.
  EXPECT_EQ(done->next_retry_unix_ms, 0u);
  EXPECT_EQ(stored<ReplicationTask>(task_key()), *done);
  // The report makes new copy records whose ids carry node, device and chunk, so they do not
  // collide with k-a and k-b.
  const std::string a_copy = "a:1:dev-a:" + chunk.id.str();
  const std::string b_copy = "b:1:dev-b:" + chunk.id.str();
  const auto placement = stored<qel::dfs::PlacementRecord>(placement_key());
  EXPECT_EQ(placement.health, PlacementHealth::Satisfied);
  EXPECT_EQ(placement.replica_group_id, claim.replica_group.id);
  // The fixture had raised the placement to 3. Success brings it to the 2 copies the claim was
  // made for.
  EXPECT_EQ(placement.desired_copies, 2u);
  // The copies known before stay in the list and the new ones follow, so four ids now cover two
  // nodes.
  EXPECT_EQ(placement.copies,
            (std::vector<qel::dfs::CopyId>{qel::dfs::CopyId("k-a"), qel::dfs::CopyId("k-b"),
                                           qel::dfs::CopyId(a_copy), qel::dfs::CopyId(b_copy)}));
  EXPECT_EQ(done->existing_copies, placement.copies);
  const auto made = stored<CopyRecord>(copy_key(b_copy));
  EXPECT_EQ(made.state, CopyState::Ready);
  EXPECT_EQ(made.role, qel::dfs::CopyRole::DurableReplica);

  // The task moves on (a corruption report resets it); the retry still
  // gets the saved task.
  ASSERT_TRUE(send(report("corrupt-1")).has_value());
  ASSERT_EQ(stored<ReplicationTask>(task_key()).state, ReplicationTaskState::Pending);
  auto replay = send_report(report_req("r1"));
  ASSERT_TRUE(replay) << replay.error().message();
  // The stored task is Pending by now, while the answer is still the Completed task of the first
  // call.
  EXPECT_EQ(*replay, *done);

  struct Case {
    qel::dfs::ReportReplicationTask request;
    qel_error::ErrorCode code;
    std::string message;
  } cases[] = {
      {report_req("r1", {"a", "c"}), code::META_CATALOG_INVALID_REQUEST,
       "DFS replication report replay request does not match original"},
      {report_req("claim-a"), code::META_CATALOG_INVALID_REQUEST,
       "DFS operation_id was already used for another operation"},
      // The claim no longer holds the task.
      {report_req("r2"), code::META_DFS_REPAIR_SUPERSEDED,
       "replication report does not match the current claim"},
  };
  // Taken after the corruption report and the replay, so it covers the refused cases alone.
  const std::uint64_t before = fx.revision();
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto out = send_report(c.request);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), c.code);
    EXPECT_EQ(out.error().message(), c.message);
  }
  EXPECT_EQ(fx.revision(), before);
}

TEST_F(Reports, Refusals) {
  // Each case starts from a valid report and changes one thing. They all share the operation id
  // bad, which works because a refused report saves no outcome; a saved one would make the next
  // case fail as a mismatched replay.
  auto changed = [&](std::function<void(qel::dfs::ReportReplicationTask&)> f,
                     std::vector<std::string> acked = {"a", "b"}) {
    auto r = report_req("bad", std::move(acked));
    f(r);
    return r;
  };
  auto same = [](qel::dfs::ReportReplicationTask&) {};
  struct Case {
    const char* name;
    qel::dfs::ReportReplicationTask request;
    qel_error::ErrorCode code;
    std::string message;
  } cases[] = {
      {"one ACK short", changed(same, {"a"}), code::META_CATALOG_INVALID_REQUEST,
       "repair report has fewer ACKs than desired replicas"},
      {"other bytes", changed([](auto& r) { r.durable_acks[1].persisted_bytes += 1; }),
       code::META_CATALOG_INVALID_REQUEST, "repair ReplicaAck does not prove the claim chunk"},
      {"other placement revision",
       changed([](auto& r) { r.durable_acks[0].placement_revision += 1; }),
       code::META_CATALOG_INVALID_REQUEST, "repair ReplicaAck does not prove the claim chunk"},
      {"one node twice", changed(same, {"a", "a"}), code::META_CATALOG_INVALID_REQUEST,
       "repair report contains duplicate Node ACKs"},
      {"device outside the group", changed([](auto& r) { r.durable_acks[1].device_epoch = 9; }),
       code::META_DFS_CONFLICT, "repair ACK target is not in the claim group"},
      {"catalog below the floor", changed([](auto& r) { r.durable_acks[1].catalog_revision = 0; }),
       code::META_DFS_CONFLICT, "repair ACK catalog is below claim floor"},
      {"worker not among the ACKs", changed(same, {"b", "c"}), code::META_CATALOG_INVALID_REQUEST,
       "repair ACKs do not satisfy placement constraints"},
      {"another caller", changed([](auto& r) {
         // Node b comes with its own live session, so the refusal is about who owns the claim and
         // not about the session.
         r.caller_id = "b";
         r.caller_session_id = "sb";
       }),
       code::IO_PERMISSION_DENIED, "replication report caller does not own the claim"},
      {"claim altered", changed([](auto& r) { r.claim.fence += 1; }),
       code::META_DFS_REPAIR_SUPERSEDED, "replication report does not match the current claim"},
      {"no epoch", changed([](auto& r) { r.caller_node_epoch = 0; }),
       code::META_CATALOG_INVALID_REQUEST, "caller_node_epoch is required"},
  };
  const std::uint64_t before = fx.revision();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = send_report(c.request);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), c.code);
    EXPECT_EQ(out.error().message(), c.message);
  }
  // One comparison covers the whole table: no refused report may have written anything.
  EXPECT_EQ(fx.revision(), before);

  // Only the worker's own Ready durable source may be marked.
  auto source = stored<CopyRecord>(copy_key("k-a"));
  // The copy stays Ready with the right bytes and only its role changes, so the refusal below
  // comes from the role.
  source.role = qel::dfs::CopyRole::VerifiedCache;
  fx.write({source});
  // The write above moved the revision, so a new baseline is needed.
  const std::uint64_t cached = fx.revision();
  auto r = report_req("cache");
  r.source_invalid = true;
  auto out = send_report(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), code::IO_PERMISSION_DENIED);
  EXPECT_EQ(out.error().message(), "source_invalid can only mark the worker's bound source copy");
  EXPECT_EQ(fx.revision(), cached);
}

// Follows one task through two attempts: a plain failure, which can be retried, and a bad source
// at a time when no other copy is left.
TEST_F(Reports, FailureAndCorruptSourceOutcomes) {
  // A failure keeps its text, even an empty one, and backs off by attempt.
  auto r = report_req("fail", {});
  // The error is set but empty. That still makes the report a failure, since being set is what
  // counts and not the text.
  r.error = "";
  auto failed = send_report(r);
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->state, ReplicationTaskState::RetryWaiting);
  EXPECT_EQ(failed->last_error, "");
  EXPECT_FALSE(failed->claim);
  EXPECT_EQ(failed->attempt, 1u);
  // Attempt 1 gives 1000 ms doubled once, which is 2000.
  EXPECT_EQ(failed->next_retry_unix_ms, fx.now() + 2000);
  EXPECT_EQ(stored<qel::dfs::PlacementRecord>(placement_key()).health, PlacementHealth::Satisfied);

  // Reclaimed once due; b's copy is gone bad meanwhile, so when a's source
  // fails too no live source is left. The error text is not kept.
  fx.clock().advance(std::chrono::milliseconds(2000));
  // Written straight to the store: a corruption report from b would also have reset the task and
  // its retry time.
  auto b = stored<CopyRecord>(copy_key("k-b"));
  b.state = CopyState::Corrupt;
  fx.write({b});
  // The clock stands exactly at the retry time, which is already enough to claim. The new
  // operation id matters, as claim-a would return the old claim.
  claim = *fx.run(repair->claim_replication_task(claim_req("a", "claim-2"))).value();
  ASSERT_EQ(claim.fence, 2u);
  auto bad = report_req("bad-source", {});
  bad.source_invalid = true;
  bad.error = "ignored";
  auto blocked = send_report(bad);
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_EQ(blocked->state, ReplicationTaskState::BlockedNoSource);
  EXPECT_EQ(blocked->last_error, "source copy failed local verification");
  // Attempt 2 gives 1000 ms doubled twice, 4000. The fixed 5000 ms wait of a corruption report is
  // not used here.
  EXPECT_EQ(blocked->next_retry_unix_ms, fx.now() + 4000);
  // The worker's report marks its source by itself; no separate corruption report is sent.
  EXPECT_EQ(stored<CopyRecord>(copy_key("k-a")).state, CopyState::Corrupt);
  EXPECT_EQ(stored<qel::dfs::PlacementRecord>(placement_key()).health,
            PlacementHealth::BlockedNoSource);

  // Attempt 0 waits the base second, attempt 6 reaches the limit exactly with 1000 * 64, and
  // attempt 40 stays at the limit.
  for (auto [attempt, ms] :
       {std::pair<std::uint32_t, std::uint64_t>{0, 1000}, {6, 64000}, {40, 64000}}) {
    EXPECT_EQ(retry_backoff_ms(attempt), ms) << attempt;
  }
}

}  // namespace
}  // namespace qel::meta::dfs::repair
