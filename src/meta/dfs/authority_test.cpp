// The DFS write and read authority against a real store on the memory log,
// with the service's wall clock injected.

#include <gtest/gtest.h>

#include "src/dfs/lazy_source.h"
#include "src/meta/dfs/authority_test_support.h"
#include "src/meta/dfs/commit/commit.h"
#include "src/meta/dfs/context/txn_build.h"
#include "src/meta/dfs/placement/placement.h"
#include "src/meta/dfs/read_auth/read_auth.h"
#include "src/meta/dfs/write_lease/write_lease.h"

namespace qel::meta::dfs {
namespace {

namespace code = qel_error::code;
using namespace std::chrono_literals;
using qel::dfs::ChunkObject;
using qel::dfs::WriteLease;
using testing::AuthorityFixture;

// Turns a result into one string, so a single EXPECT_EQ checks both that a call failed and which
// rule refused it. A success gives "<ok>", which equals none of the expected messages, so an
// unexpected success shows up as a readable mismatch.
template <class T>
std::string message_of(const qel_error::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// GoogleTest builds a new fixture object for each test, so the literal epochs and operation ids
// below are counted from that test's own start.
class Authority : public ::testing::Test, public AuthorityFixture {};

// The steps form one history of a single lease and must stay in order: epoch 1 for node-a at
// creation, a renewal, the expiry, then epoch 2 for node-b. Time passes only where the test moves
// the injected clock.
TEST_F(Authority, LeaseGrantRenewalExpiryAndTakeover) {
  register_node("node-a", "s1");
  register_node("node-b", "t1");
  auto file = create_file("f");
  const std::string inode = file.inode.inode_id.str();
  ASSERT_EQ(file.lease.lease_epoch, 1u);

  // Another node learns the live holder; a direct grant is refused.
  auto seen = run(auth().open_write("node-b", "t1", "ob1", inode, 30));
  ASSERT_TRUE(seen) << message_of(seen);
  // A successful open_write does not mean that the caller owns the lease. node-b gets node-a's
  // lease back unchanged and has to look at the owner fields, whereas acquire_write_lease reports
  // the same situation as an error.
  EXPECT_EQ(seen->lease, file.lease);
  EXPECT_EQ(message_of(run(auth().acquire_write_lease("node-b", "t1", "ab1", inode, 30))),
            "DFS write lease is held by another live owner");

  // Renewal extends, never shortens, and is replayed by its operation id.
  clock().advance(10s);
  auto renewed = run(auth().renew_write_lease("node-a", "s1", "r1", file.lease, 60));
  ASSERT_TRUE(renewed) << message_of(renewed);
  EXPECT_EQ(renewed->lease_epoch, 1u);
  // The new expiry counts from the time of the renewal, not from the old expiry: 60 seconds after
  // the advanced clock, so 70 seconds after creation.
  EXPECT_EQ(renewed->expires_at_unix_ms, auth().now_unix_ms() + 60'000);
  // One second from now lies before the stored expiry, so the later one is kept. The call also
  // passes file.lease, whose expiry predates the first renewal, which shows that a holder may
  // renew with an older copy of its lease as long as owner and epoch still fit.
  auto shorter = run(auth().renew_write_lease("node-a", "s1", "r2", file.lease, 1));
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->expires_at_unix_ms, renewed->expires_at_unix_ms);
  // Ownership is the pair of node and session: the right node under session s2 is refused like a
  // stranger.
  EXPECT_EQ(message_of(run(auth().renew_write_lease("node-a", "s2", "r3", file.lease, 1))),
            "DFS write lease owner does not match renew caller");
  // Operation ids share one space across kinds of operation. The id that create_file("f") used
  // cannot name a renewal, even when caller and lease are right.
  EXPECT_EQ(message_of(run(auth().renew_write_lease("node-a", "s1", "create-f", file.lease, 1))),
            "DFS operation_id was already used for another operation");

  // At its expiry the lease is expired: the check refuses it and another
  // node takes it with the next epoch.
  clock().set_wall(std::chrono::system_clock::time_point(
      std::chrono::milliseconds(renewed->expires_at_unix_ms)));
  EXPECT_EQ(message_of(run(auth().validate_write_lease("node-a", inode, *renewed))),
            "DFS write lease changed or expired");
  // The same call that only reported the holder above now grants, because no live lease is left to
  // report.
  auto taken = run(auth().open_write("node-b", "t1", "ob2", inode, 30));
  ASSERT_TRUE(taken) << message_of(taken);
  EXPECT_EQ(taken->lease.owner_node_id, "node-b");
  EXPECT_EQ(taken->lease.lease_epoch, 2u);
  // The epoch is what keeps a former holder out. node-a still presents epoch 1 while the store has
  // 2, so it cannot renew its way back in.
  EXPECT_EQ(message_of(run(auth().renew_write_lease("node-a", "s1", "r4", *renewed, 30))),
            "DFS write lease changed or expired");
  // A retry of the committed grant answers the saved lease.
  EXPECT_EQ(run(auth().acquire_write_lease("node-b", "t1", "ob2", inode, 99)).value(),
            taken->lease);

  // Saturation: a huge lease never expires, a top epoch stays.
  auto forever = run(auth().renew_write_lease("node-b", "t1", "r5", taken->lease, UINT64_MAX));
  ASSERT_TRUE(forever);
  // UINT64_MAX seconds cannot be expressed in milliseconds, nor added to the current time, within
  // 64 bits. The sum stops at the largest value; if it wrapped, the lease could come out already
  // expired.
  EXPECT_EQ(forever->expires_at_unix_ms, UINT64_MAX);
  // Inode "1" is the root directory (kRootInodeId), so this reaches the check of the inode's kind.
  EXPECT_EQ(message_of(run(auth().open_write("node-a", "s1", "oa0", "1", 30))),
            "DFS write lease requires a regular file");
  EXPECT_EQ(message_of(run(auth().acquire_write_lease("node-a", "s1", "oa1", inode, 0))),
            "DFS write lease is held by another live owner");
}

// Observing and locking come first, while the lease of session s1 is plainly live. Only then is
// the file marked lazy and node-a registered again, which together set up the rebinding; the later
// steps depend on the clock having passed the earlier leases.
TEST_F(Authority, LazyFileTakeoverAndAuthorityResolution) {
  register_node("node-a", "s1");
  register_node("node-b", "t1");
  auto file = create_file("lazy");
  const std::string inode = file.inode.inode_id.str();

  // Observe form, lock and write modes on a plain live holder.
  auto observed =
      run(auth().resolve_fresh_write_authority("node-b", "t1", "w0", inode, "write", 0));
  // Zero lease seconds asks to observe only. Here a live lease exists and is returned; at the end
  // of the test the same kind of request fails because there is none.
  ASSERT_TRUE(observed) << message_of(observed);
  EXPECT_EQ(observed->lease, file.lease);
  auto locked = run(auth().resolve_lock_authority("node-b", "t1", "l0", inode, 30));
  // Asking for 30 seconds does not displace a live holder either: the lock call returns node-a's
  // lease with its epoch and expiry untouched.
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->lease, file.lease);

  // Mark the file lazy; node-a restarts with session s2.
  InodeRecord lazy = file.inode;
  // The name of the extended attribute is what marks the file as lazy. Names and values are byte
  // strings, hence the conversions.
  lazy.xattrs.emplace(qel::dfs::to_bytes(qel::dfs::lazy_source::kLazyXattrName),
                      qel::dfs::to_bytes("{}"));
  // Writes the record straight to the store instead of going through a service operation, so the
  // test itself must supply a complete inode. That is why it starts from a copy of file.inode.
  put_entity(store::model::MetaEntity(lazy), "mark-lazy");
  // The lease still names s1, so from here on its owner is the right node under a session that has
  // been replaced.
  register_node("node-a", "s2");

  // OpenWrite answers the old session's lease; a direct grant takes it over.
  auto open = run(auth().open_write("node-a", "s2", "o1", inode, 30));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->lease.owner_session_id, "s1");
  // A peer asking for write authority rebinds the lease to the new session.
  auto rebound =
      run(auth().resolve_fresh_write_authority("node-b", "t1", "w1", inode, "write", 30));
  ASSERT_TRUE(rebound) << message_of(rebound);
  // node-b asked, yet node-a stays the owner; only the session and the epoch move. The step from
  // epoch 1 to 2 makes the lease held under s1 stale.
  EXPECT_EQ(rebound->lease.owner_node_id, "node-a");
  EXPECT_EQ(rebound->lease.owner_session_id, "s2");
  EXPECT_EQ(rebound->lease.lease_epoch, 2u);

  // Replays and misuse of operation ids.
  auto first = run(auth().resolve_lock_authority("node-b", "t1", "l1", inode, 30));
  ASSERT_TRUE(first);
  EXPECT_EQ(message_of(run(auth().resolve_lock_authority("node-b", "t1", "w1x", "missing", 30))),
            "DFS inode was not found");
  // A second file is needed to see a real grant. Its lease runs from here, and 31 seconds outlast
  // it, so the next lock request finds no live holder and gives node-b epoch 2.
  auto other = create_file("other");
  clock().advance(31s);
  auto granted =
      run(auth().resolve_lock_authority("node-b", "t1", "l2", other.inode.inode_id.str(), 30));
  ASSERT_TRUE(granted) << message_of(granted);
  EXPECT_EQ(granted->lease.lease_epoch, 2u);
  // Operation l2 is recorded for the other file. A replay is matched on caller and inode, so
  // reusing the id here is refused rather than answered with a lease on the wrong file.
  EXPECT_EQ(message_of(run(auth().resolve_lock_authority("node-b", "t1", "l2", inode, 30))),
            "DFS lock acquire replay does not match caller and inode");
  EXPECT_EQ(
      message_of(run(auth().resolve_fresh_write_authority("node-b", "t1", "x", "1", "write", 0))),
      "DFS write authority requires a regular file");
  // The last argument of create_file gives this file a lease of one second: long enough to be
  // observed at once, and over after the two-second step that follows.
  auto none = run(auth().resolve_fresh_write_authority(
      "node-a", "s2", "w9", create_file("late", "node-a", "s2", 1).inode.inode_id.str(), "write",
      0));
  ASSERT_TRUE(none);  // the fresh lease is live: observed
  clock().advance(2s);
  // With zero seconds nothing is granted, not even to the node that held the lease until a moment
  // ago, so the call has no lease to return and fails.
  EXPECT_EQ(message_of(run(auth().resolve_fresh_write_authority(
                "node-a", "s2", "w10", none->inode.inode_id.str(), "write", 0))),
            "DFS has no unexpired write authority to observe");
}

// One request object is reused and changed step by step, so what each call proves depends on which
// fields the earlier steps left in place.
TEST_F(Authority, MetadataSyncRewritesTimesAndSetIdBits) {
  register_node("node-a", "s1");
  auto file = create_file("m");
  // Filled by position, so a change of field order in SyncInodeMetadata would silently shift the
  // values. The inner braces hold the mode, mtime 5, ctime 6 and the flag that clears the set-id
  // bits.
  SyncInodeMetadata s{"node-a",
                      "sync1",
                      file.inode.inode_id.str(),
                      file.inode.revision,
                      std::nullopt,
                      file.lease,
                      {qel::dfs::CommitMetadataMode::DataOnly, 5, 6, false}};
  EXPECT_EQ(message_of(run(auth().sync_inode_metadata(s))),
            "DFS inode metadata sync requires full metadata");
  // The operation id stays "sync1". The refused call recorded no outcome under it, so the
  // corrected request is carried out rather than answered with the old error.
  s.metadata_delta.mode = qel::dfs::CommitMetadataMode::Full;
  s.metadata_delta.kill_suidgid = true;
  auto synced = run(auth().sync_inode_metadata(s));
  ASSERT_TRUE(synced) << message_of(synced);
  EXPECT_EQ(synced->revision, file.inode.revision + 1);
  EXPECT_EQ(synced->attributes.mtime_unix_ms, 5u);
  EXPECT_EQ(synced->attributes.ctime_unix_ms, 6u);
  s.metadata_delta.mtime_unix_ms = 9;  // same operation id: the saved answer
  EXPECT_EQ(run(auth().sync_inode_metadata(s)).value(), *synced);
  // A new id is needed to reach the revision check, because "sync1" would return its saved answer
  // first. The expected revision is one too high here: it must equal the stored one, not merely
  // reach it.
  s.operation_id = "sync2";
  s.expected_inode_revision = synced->revision + 1;
  EXPECT_EQ(message_of(run(auth().sync_inode_metadata(s))),
            "DFS inode changed before metadata sync");
  // In 06755 the group may execute (octal 5), so both setuid (04000) and setgid (02000) are
  // cleared and 0755 remains. In 06745 the group digit is 4, without execute, so only setuid goes
  // and 02745 remains.
  EXPECT_EQ(write_lease::killed_suidgid_mode(06755), 0755u);
  EXPECT_EQ(write_lease::killed_suidgid_mode(06745), 02745u);
}

// desired 3, sync 2, nodes 2, domains 2.
class Placement : public ::testing::Test, public AuthorityFixture {
 protected:
  // The replication and failure policies enter through the base constructor, so the service is
  // already configured when a test registers its nodes.
  Placement()
      : AuthorityFixture({3, 2, 2, 2, qel::dfs::LocalCopyPolicy::Preferred},
                         {qel::dfs::ReplicaFailurePolicy::Strict, 2}) {}
};

// Three nodes in three zones let every group reach its three targets, so the stricter and relaxed
// cases are left to the direct builder calls further down.
TEST_F(Placement, SnapshotsAreDeterministicAndSpreadOverFailureDomains) {
  register_node("node-a", "s1", {"zone-a"});
  register_node("node-b", "s1", {"zone-b"});
  register_node("node-c", "s1", {"zone-c"});
  auto first = run(auth().placement_snapshot("node-a"));
  ASSERT_TRUE(first) << message_of(first);
  ASSERT_EQ(first->replica_groups.size(), 2u);
  for (const auto& g : first->replica_groups) {
    EXPECT_EQ(g.targets.size(), 3u);
    // With the local copy preferred, the caller's own node leads each group.
    EXPECT_EQ(g.targets.front().node_id, "node-a");
    // A group's id is its placement epoch written as hex after "group:". The id and the epoch
    // therefore have to change together, and a request that carries both can be checked on either.
    EXPECT_EQ(g.id, "group:" + placement::hex16(g.placement_epoch));
  }
  // Repeating the call with unchanged sessions must give an equal snapshot, revision included.
  // Writers send parts of a snapshot back later to be compared with the current placement, which
  // works only if nothing random or time-dependent goes into it.
  EXPECT_EQ(run(auth().placement_snapshot("node-a")).value(), *first);
  EXPECT_EQ(message_of(run(auth().placement_snapshot("node-x"))),
            "DFS placement requires a live caller Node session");

  // The builder alone: two nodes of one domain cannot make a group.
  auto sessions = [](std::vector<std::pair<std::string, std::string>> nodes) {
    // Makes sessions in memory, without a store, from pairs of node and failure domain. Each has a
    // single device, so the number of nodes is also the number of devices.
    std::vector<store::model::NodeSession> out;
    for (auto& [n, d] : nodes) {
      store::model::NodeSession s;
      s.node_id = n;
      s.lease_epoch = 1;
      // By position: device id, device epoch, catalog revision, failure domain.
      s.storage_devices.push_back({"dev", 1, 1, d});
      out.push_back(s);
    }
    return out;
  };
  const qel::dfs::ReplicationConfig two{2, 2, 2, 2, qel::dfs::LocalCopyPolicy::NotRequired};
  const qel::dfs::ReplicaFailureConfig strict{qel::dfs::ReplicaFailurePolicy::Strict, 2};
  // Two nodes are enough for the node minimum, so the builder gets past that check and fails on
  // the domains: both sit in "z" while two different ones are required. The single-node case at
  // the end fails earlier and with another message.
  EXPECT_EQ(message_of(placement::build_replica_groups("a", two, strict,
                                                       sessions({{"a", "z"}, {"b", "z"}}))),
            "DFS placement could not build a replica group satisfying the configured policy");
  auto spread =
      placement::build_replica_groups("a", two, strict, sessions({{"a", "z"}, {"b", "y"}}));
  ASSERT_TRUE(spread);
  EXPECT_EQ(spread->size(), 2u);  // (a, b) and (b, a)
  // Degrade relaxes the minima when too few nodes are live; strict does not.
  const qel::dfs::ReplicaFailureConfig degrade{qel::dfs::ReplicaFailurePolicy::Degrade, 1};
  auto alone = placement::build_replica_groups("a", two, degrade, sessions({{"a", "z"}}));
  ASSERT_TRUE(alone);
  // The configuration wants two copies, but under Degrade with a floor of 1 the only live node
  // still makes a group.
  EXPECT_EQ(alone->front().targets.size(), 1u);
  EXPECT_EQ(message_of(placement::build_replica_groups("a", two, strict, sessions({{"a", "z"}}))),
            "DFS placement has too few live storage nodes for the configured policy");
}

// Builds one request that passes, from a real snapshot, and then breaks it in one place per case.
// The good request has to be accepted first, otherwise a refusal below would prove little.
TEST_F(Placement, ReplicaWriteGrants) {
  const auto ea = register_node("node-a", "s1", {"zone-a"});
  register_node("node-b", "s1", {"zone-b"});
  register_node("node-c", "s1", {"zone-c"});
  auto snap = run(auth().placement_snapshot("node-a")).value();
  const auto& g = snap.replica_groups.front();
  qel::dfs::ValidateReplicaWriteRequest r;
  // The requester is the node that will store the replica, so it has to be the target at
  // target_index (1 here). The initiator is the node that started the write, and its epoch is
  // checked separately.
  r.requester_node_id = g.targets[1].node_id;
  r.requester_node_epoch = g.targets[1].node_epoch;
  r.initiator_node_id = "node-a";
  r.initiator_node_epoch = ea;
  r.operation_id = qel::dfs::OperationId("w1");
  r.chunk_id = qel::dfs::ChunkId("c1");
  r.chunk_length = 10;
  // A default digest counts as absent, as one of the cases below shows, so at least one byte has
  // to be set.
  r.content_digest.bytes[0] = 1;
  r.placement_revision = snap.revision;
  r.placement_epoch = g.placement_epoch;
  r.replica_group_id = g.id;
  r.target_index = 1;
  r.ordered_targets = g.targets;
  r.ordered_targets[1].device.catalog_revision -= 1;  // an older catalog is a floor
  auto grant = run(auth().validate_replica_write(r));
  ASSERT_TRUE(grant) << message_of(grant);
  // The fence is the placement revision the grant was given under, and the expiry lies 30 seconds
  // ahead.
  EXPECT_EQ(grant->fence, snap.revision);
  EXPECT_EQ(grant->expires_at_unix_ms, auth().now_unix_ms() + 30'000);
  // The token can be computed again from the request, the fence and the expiry alone, so those
  // three have to be kept together with it.
  EXPECT_EQ(grant->token,
            placement::replica_write_token(r, grant->fence, grant->expires_at_unix_ms));
  EXPECT_TRUE(grant->token.starts_with("dfs-replica-write:"));

  struct Case {
    const char* message;
    std::function<void(qel::dfs::ValidateReplicaWriteRequest&)> change;
  };
  // Index 3 is the first one past three targets, while 2 is in range but names another node than
  // the requester. XOR with 2 always changes the epoch, so the group cannot match by chance. The
  // catalog case adds 10 to a value already lowered by 1, nine above the registered one: a lower
  // revision passes as a floor, a higher one does not.
  const std::vector<Case> cases = {
      {"DFS replica write target_index is out of range", [](auto& q) { q.target_index = 3; }},
      {"DFS replica write requester is not the assigned placement target",
       [](auto& q) { q.target_index = 2; }},
      {"DFS replica write references a future placement revision",
       [](auto& q) { q.placement_revision += 1; }},
      {"DFS replica write references a stale ReplicaGroup",
       [](auto& q) { q.placement_epoch ^= 2; }},
      {"DFS replica write target order does not match current placement",
       [](auto& q) { q.ordered_targets[1].device.catalog_revision += 10; }},
      {"DFS replica write content digest is required", [](auto& q) { q.content_digest = {}; }},
      {"DFS replica write initiator epoch is not live",
       [](auto& q) { q.initiator_node_epoch += 1; }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so changes do not pile up and each message belongs to
    // one broken field.
    auto q = r;
    c.change(q);
    EXPECT_EQ(message_of(run(auth().validate_replica_write(q))), c.message);
  }
}

class Commit : public ::testing::Test, public AuthorityFixture {
 protected:
  // Leases and receipts in these tests name node-a, so its session is registered before a test
  // creates its first file.
  void SetUp() override { register_node("node-a", "s1"); }
};

// Follows one commit from request to its effects on the inode, the copy and the placement, then
// sends it again to separate a true retry from a changed request.
TEST_F(Commit, CommitsWithReceiptAndReplaysByIdentity) {
  auto file = create_file("f");
  const auto chunk = chunk_of("c1", 4096);
  auto req = first_version(file, "op-c1", chunk);
  auto inode = run(auth().commit_file_version("node-a", req));
  ASSERT_TRUE(inode) << message_of(inode);
  EXPECT_EQ(inode->head_version_id, req.file_version.id);
  EXPECT_EQ(inode->revision, file.inode.revision + 1);
  // A durable copy's id joins node, epoch, device and chunk with colons, here node-a:1:dev0:c1.
  auto copy = run(auth().copy("node-a:1:dev0:" + chunk.id.str()));
  ASSERT_TRUE(copy) << message_of(copy);
  EXPECT_EQ(copy->state, qel::dfs::CopyState::Ready);
  EXPECT_EQ(run(auth().placement(chunk.id.str()))->health, qel::dfs::PlacementHealth::Satisfied);
  // The same request again answers the same inode, even after the lease ended.
  clock().advance(60s);
  EXPECT_EQ(run(auth().commit_file_version("node-a", req)).value(), *inode);
  req.layout_root.file_length += 0;
  // A different creation time alone makes this another request. Commits compare the recorded
  // request as a whole, unlike sync_inode_metadata, which returned its saved answer although the
  // mtime had changed.
  req.file_version.created_at_unix_ms = 2;
  EXPECT_EQ(message_of(run(auth().commit_file_version("node-a", req))),
            "DFS namespace retry differs from the recorded request or lacks its identity proof");
}

TEST_F(Commit, RefusalsNameTheirRule) {
  auto file = create_file("f");
  const auto chunk = chunk_of("c1", 4096);
  // This request is not sent until all refusals are through. Its success then shows that none of
  // them left a new head, a version or a used operation id behind.
  const auto base = first_version(file, "op-c1", chunk);
  struct Case {
    const char* message;
    std::function<void(qel::dfs::CommitFileVersion&)> change;
  };
  // Each change breaks one rule and leaves the rest intact. The extent covers all 4096 bytes of
  // its chunk, so a chunk offset of 1 would end at 4097. One byte less in persisted_bytes means
  // the acknowledgement no longer covers the chunk. The replaced group id is well formed but not
  // current, so it fails as stale rather than as malformed. Switching to Full, or asking to clear
  // the set-id bits, fails because the time that goes with it is not set.
  const std::vector<Case> cases = {
      {"DFS write lease changed or expired", [](auto& c) { c.write_lease.lease_epoch = 7; }},
      {"DFS commit lease does not belong to caller and inode",
       [](auto& c) { c.write_lease.owner_node_id = "node-b"; }},
      {"DFS inode head changed before commit", [](auto& c) { c.expected_inode_revision += 1; }},
      {"FileVersion and LayoutRoot do not describe one file",
       [](auto& c) { c.file_version.length += 1; }},
      {"ReplicaAck does not prove its ChunkReceipt",
       [](auto& c) { c.chunk_receipts[0].durable_acks[0].persisted_bytes -= 1; }},
      {"ChunkReceipt does not satisfy the initialized replication config",
       [](auto& c) { c.chunk_receipts[0].durable_acks.clear(); }},
      {"ChunkReceipt does not match the current replication authority",
       [](auto& c) { c.chunk_receipts[0].placement_revision += 1000; }},
      {"ChunkReceipt references a stale ReplicaGroup",
       [](auto& c) { c.chunk_receipts[0].replica_group_id = "group:0000000000000001"; }},
      {"ChunkReceipt operation does not match commit",
       [](auto& c) { c.chunk_receipts[0].operation_id = qel::dfs::OperationId("other"); }},
      {"commit contains duplicate ChunkReceipts",
       [](auto& c) { c.chunk_receipts.push_back(c.chunk_receipts[0]); }},
      {"DFS extent exceeds its referenced Chunk",
       [](auto& c) { c.layout_root.inline_extents[0].chunk_offset = 1; }},
      {"LayoutRoot references neither a newly durable Chunk nor a legal expected-base range",
       [](auto& c) { c.layout_root.inline_extents[0].chunk_id = qel::dfs::ChunkId("elsewhere"); }},
      {"LayoutRoot extents must be non-empty, ordered and non-overlapping",
       [](auto& c) { c.layout_root.inline_extents[0].length = 0; }},
      {"DFS full commit requires mtime",
       [](auto& c) { c.metadata_delta.mode = qel::dfs::CommitMetadataMode::Full; }},
      {"DFS killpriv commit requires ctime", [](auto& c) { c.metadata_delta.kill_suidgid = true; }},
      // The receipt's chunk was born under another operation's generation.
      {"receipt operation differs from its birth generation",
       [](auto& c) { c.gc_fence = qel::dfs::gc::GcFence::WriteGeneration; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto req = base;
    // Every case gets its own operation id, so no result can come from an earlier one.
    req.operation_id = qel::dfs::OperationId("refused-" + std::to_string(n++));
    for (auto& receipt : req.chunk_receipts) {
      // Receipts and their acknowledgements must carry the commit's operation id. Without this
      // renaming the cases could stop at the operation mismatch instead of the rule they are meant
      // to reach.
      receipt.operation_id = req.operation_id;
      for (auto& ack : receipt.durable_acks) ack.operation_id = req.operation_id;
    }
    // Runs after the ids are aligned, so that a case can put a wrong operation id back in.
    c.change(req);
    EXPECT_EQ(message_of(run(auth().commit_file_version("node-a", req))), c.message);
  }
  // Nothing was written by any refusal: the real request still commits.
  auto inode = run(auth().commit_file_version("node-a", base));
  ASSERT_TRUE(inode) << message_of(inode);
  // A version id that exists already loses every attempt.
  auto reused = base;
  // Expected head, parent and revision follow the first commit and the layout gets a new id, which
  // leaves the version id as the one thing that collides.
  reused.operation_id = qel::dfs::OperationId("reused");
  reused.expected_head_version = reused.file_version.parent_version = inode->head_version_id;
  reused.expected_inode_revision = inode->revision;
  reused.layout_root.id = reused.file_version.layout_root = qel::dfs::LayoutRootId("l-other");
  // No receipt is needed: the layout still points at the chunk of the first commit, which is legal
  // as a range of the expected base version.
  reused.chunk_receipts.clear();
  EXPECT_EQ(message_of(run(auth().commit_file_version("node-a", reused))),
            "DFS metadata contention; retry the same operation");
}

TEST_F(Commit, GcFenceAndPendingDeletion) {
  auto file = create_file("f");
  const auto chunk = chunk_of("c1", 100);
  // A chunk behind the deletion barrier cannot be referenced.
  qel::dfs::gc::GcState gc;
  // The barrier is the list of chunk ids in this record. A commit is refused if it references one
  // of them, even when its receipt is valid in every other way.
  gc.generation = 3;
  gc.chunk_ids.push_back(chunk.id);
  put_entity(store::model::MetaEntity(gc), "gc");
  EXPECT_EQ(
      message_of(run(auth().commit_file_version("node-a", first_version(file, "op-c1", chunk)))),
      "commit references a chunk pending deletion");

  // A fenced commit needs the admitted write generation of its operation and
  // retires it.
  auto req = first_version(file, "op-c2", chunk_of("c2", 100));
  // From here the commit must find a stored reference for its own write generation, so the record
  // below has to be in the store before the call.
  req.gc_fence = qel::dfs::gc::GcFence::WriteGeneration;
  qel::dfs::gc::GcReference ref;
  ref.node_id = "node-a";
  ref.session_id = "s1";
  // The reference id is derived from the operation id, which is how a commit and its admitted
  // generation find each other. Node, session and inode repeat those of the lease and the file.
  ref.reference_id = "write:" + ChunkObject::generation_id("op-c2");
  ref.inode_id = file.inode.inode_id;
  ref.publication = true;
  put_entity(store::model::MetaEntity(ref), "ref");
  auto inode = run(auth().commit_file_version("node-a", req));
  ASSERT_TRUE(inode) << message_of(inode);
  auto again = req;
  // A second commit on the same file: the head is now the first version, so expected head, parent
  // and revision must move along, and version and layout need ids not yet used.
  again.operation_id = qel::dfs::OperationId("op-c2-again");
  again.expected_head_version = inode->head_version_id;
  again.file_version.parent_version = inode->head_version_id;
  again.expected_inode_revision = inode->revision;
  again.file_version.id = qel::dfs::FileVersionId("v2");
  again.layout_root.id = qel::dfs::LayoutRootId("l2");
  again.file_version.layout_root = again.layout_root.id;
  // Its own generation is admitted, but its receipt still belongs to
  // generation op-c2, whose reference the first commit retired.
  ref.reference_id = "write:" + ChunkObject::generation_id("op-c2-again");
  put_entity(store::model::MetaEntity(ref), "ref2");
  EXPECT_EQ(message_of(run(auth().commit_file_version("node-a", again))),
            "write generation has been retired");
  // Without extents and receipts no chunk of the retired generation is involved, so the commit's
  // own generation is enough. Both lengths go to 0 together, since version and layout must
  // describe the same file. The operation id can be used again because the refusal recorded
  // nothing.
  again.chunk_receipts.clear();
  again.layout_root.inline_extents.clear();
  again.layout_root.file_length = again.file_version.length = 0;
  EXPECT_TRUE(run(auth().commit_file_version("node-a", again)));
}

TEST_F(Commit, DegradedReceiptQueuesRepair) {
  // A separate service: sync 2 with degrade to one copy.
  AuthorityFixture fx({2, 2, 1, 1, qel::dfs::LocalCopyPolicy::Preferred},
                      {qel::dfs::ReplicaFailurePolicy::Degrade, 1});
  // The calls go through fx, not through the fixture this test inherits: fx has its own service
  // and its own sessions, and the inherited one keeps a different policy.
  fx.register_node("node-a", "s1");
  auto file = fx.create_file("f");
  const auto chunk = chunk_of("c1", 10);
  auto req = fx.first_version(file, "op-c1", chunk);
  // Only one node is registered, so there is one acknowledgement where two are wanted. Degrade
  // with a floor of 1 lets the commit pass and leaves the missing copy to the repair task.
  ASSERT_EQ(req.chunk_receipts[0].durable_acks.size(), 1u);
  ASSERT_TRUE(fx.run(fx.auth().commit_file_version("node-a", req)));
  auto task = fx.run(fx.auth().replication_task("repair:" + chunk.id.str()));
  ASSERT_TRUE(task) << message_of(task);
  EXPECT_EQ(task->state, qel::dfs::ReplicationTaskState::Pending);
  // The first attempt is due at once, without an initial delay.
  EXPECT_EQ(task->next_retry_unix_ms, fx.auth().now_unix_ms());
  EXPECT_EQ(fx.run(fx.auth().placement(chunk.id.str()))->health,
            qel::dfs::PlacementHealth::UnderReplicated);
}

// Sets the scene for reads: node-a holds the only copy of one committed chunk, and node-r is a
// live reader that holds none.
class ReadGrants : public ::testing::Test, public AuthorityFixture {
 protected:
  void SetUp() override {
    // This is the epoch of the node that serves the data; validation calls must present it along
    // with the node id.
    epoch_ = register_node("node-a", "s1");
    register_node("node-r", "r1");
    file_ = create_file("f");
    chunk_ = chunk_of("c1", 8192);
    auto req = first_version(file_, "op-c1", chunk_);
    // A fatal failure in SetUp keeps the test body from running, so no test works with a version
    // that was never committed.
    ASSERT_TRUE(run(auth().commit_file_version("node-a", req)));
    version_ = req.file_version.id.str();
    layout_ = req.layout_root.id.str();
  }
  qel_error::Result<ChunkSourcesAnswer> sources(const std::string& caller = "node-r") {
    return run(auth().chunk_sources({caller, "ns", version_, layout_, {chunk_.id}}));
  }
  // The range starts at 100 and is 200 bytes long, well inside the 8192-byte chunk, so an
  // unchanged validation passes and a case fails only for what it alters.
  qel::dfs::DfsReadValidation validation_of(const SourceCandidate& s) {
    return {s.read_grant, chunk_.id, s.copy_id, 100, 200};
  }
  std::uint64_t epoch_ = 0;
  CreateResult file_;
  ChunkObject chunk_;
  std::string version_, layout_;
};

// Issues one real grant, shows that it validates, and then changes a single field at a time. The
// tests of the key come last, because replacing it makes the grant useless for everything after.
TEST_F(ReadGrants, SourcesCarryGrantsThatValidateAndAnyFlippedFieldIsRefused) {
  auto answer = sources();
  ASSERT_TRUE(answer) << message_of(answer);
  ASSERT_EQ(answer->chunks.size(), 1u);
  const auto& entry = answer->chunks[0];
  ASSERT_EQ(entry.sources.size(), 1u);
  // Intervals are pairs of offset and length, so this is the whole chunk.
  EXPECT_EQ(entry.allowed_ranges, (std::vector<ReadInterval>{{0, 8192}}));
  const auto& s = entry.sources[0];
  EXPECT_EQ(s.data_endpoint, "node-a.data:7000");
  // The prefix "dfs-read-v1:" has 12 characters and the 32-byte MAC takes 64 hex digits, 76 in
  // all.
  EXPECT_EQ(s.read_grant.token.size(), 76u);
  EXPECT_EQ(s.read_grant.fence, answer->revision);

  auto ok = run(auth().validate_read_grants("node-a", epoch_, "node-r", {validation_of(s)}));
  ASSERT_TRUE(ok) << message_of(ok);
  EXPECT_EQ(ok->at(0).allowed_ranges, entry.allowed_ranges);
  // The answer has its own lifetime of five seconds from the moment of validation.
  EXPECT_EQ(ok->at(0).expires_at_unix_ms, auth().now_unix_ms() + 5'000);
  // Upper-case digits are the same MAC.
  auto upper = validation_of(s);
  // Starts at 12 to leave the prefix alone. Only the hex digits may change case; an upper-case
  // first letter is refused in the cases below.
  for (std::size_t i = 12; i < upper.grant.token.size(); ++i) {
    upper.grant.token[i] = static_cast<char>(std::toupper(upper.grant.token[i]));
  }
  EXPECT_TRUE(run(auth().validate_read_grants("node-a", epoch_, "node-r", {upper})));

  struct Case {
    const char* message;
    std::function<void(qel::dfs::DfsReadValidation&)> change;
  };
  // XOR with 1 always yields a different value. Wrong names and peers are reported by their own
  // messages, while a changed expiry or fence is caught by the MAC. At position 40 another hex
  // digit gives a wrong MAC, but 'g' is no hex digit and gives a wrong format. A token one
  // character short is reported with the peer and expiry. The range at 8000 would end at 8200,
  // past 8192.
  const std::vector<Case> cases = {
      {"read grant namespace differs", [](auto& v) { v.grant.namespace_id.mutable_str()[0] ^= 1; }},
      {"read grant version or layout differs",
       [](auto& v) { v.grant.file_version_id.mutable_str()[0] ^= 1; }},
      {"read grant version or layout differs",
       [](auto& v) { v.grant.layout_root_id.mutable_str()[0] ^= 1; }},
      {"read grant peer or expiry differs", [](auto& v) { v.grant.caller_node_id[0] ^= 1; }},
      {"read grant Node session is not live", [](auto& v) { v.grant.caller_node_epoch ^= 1; }},
      {"read grant MAC authentication failed", [](auto& v) { v.grant.expires_at_unix_ms ^= 1; }},
      {"read grant MAC authentication failed", [](auto& v) { v.grant.fence ^= 1; }},
      {"read grant MAC authentication failed",
       [](auto& v) { v.grant.token[40] = v.grant.token[40] == '0' ? '1' : '0'; }},
      {"read grant MAC format is invalid", [](auto& v) { v.grant.token[40] = 'g'; }},
      {"read grant MAC format is invalid", [](auto& v) { v.grant.token[0] = 'D'; }},
      {"read grant peer or expiry differs", [](auto& v) { v.grant.token.pop_back(); }},
      {"read grant copy is not Ready", [](auto& v) { v.copy_id.mutable_str()[0] ^= 1; }},
      {"read grant chunk is missing", [](auto& v) { v.chunk_id.mutable_str()[0] ^= 1; }},
      {"read range is outside the committed layout", [](auto& v) { v.length = 0; }},
      {"read range is outside the committed layout", [](auto& v) { v.chunk_offset = 8000; }},
  };
  for (const auto& c : cases) {
    auto v = validation_of(s);
    c.change(v);
    // The good entry comes first and the altered one second: a single bad entry refuses the whole
    // batch, and no partial answer is returned.
    auto r = run(auth().validate_read_grants("node-a", epoch_, "node-r", {validation_of(s), v}));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    // All these refusals share one error code, so callers can tell them apart by the message
    // alone.
    EXPECT_EQ(r.error().code(), code::IO_PERMISSION_DENIED);
  }
  EXPECT_EQ(
      message_of(run(auth().validate_read_grants("node-a", epoch_, "node-x", {validation_of(s)}))),
      "read grant peer or expiry differs");
  EXPECT_EQ(message_of(run(auth().validate_read_grants("node-a", epoch_, "node-r", {}))),
            "read grant validation batch requires 1..128 entries");
  // A receiver that is not the holder selects no device; a new metadata
  // server key invalidates every grant issued before.
  EXPECT_EQ(message_of(run(auth().validate_read_grants("node-r", 1, "node-r", {validation_of(s)}))),
            "read grant does not select a recovered receiver device");
  // The flag has to be set along with the bytes. With it left false, the service would treat the
  // key as missing, which is what the last step of this test does.
  auto key = std::make_shared<ReadGrantKey>();
  key->available = true;
  key->key[0] = 42;
  auth().set_read_grant_key(key);
  EXPECT_EQ(
      message_of(run(auth().validate_read_grants("node-a", epoch_, "node-r", {validation_of(s)}))),
      "read grant MAC authentication failed");
  // With no usable key the service refuses to list sources at all, instead of handing them out
  // with grants that nobody could verify.
  auth().set_read_grant_key(std::make_shared<ReadGrantKey>());
  EXPECT_EQ(message_of(sources()), "Meta read grant entropy is unavailable");
}

TEST_F(ReadGrants, SourceRequestChecks) {
  // An empty chunk list is answered with an empty result even though version "nope" does not
  // exist. The next call names a chunk and fails on that same version.
  EXPECT_TRUE(run(auth().chunk_sources({"node-r", "ns", "nope", layout_, {}}))->chunks.empty());
  EXPECT_EQ(message_of(run(auth().chunk_sources({"node-r", "ns", "nope", layout_, {chunk_.id}}))),
            "DFS read source FileVersion does not exist");
  EXPECT_EQ(
      message_of(run(auth().chunk_sources({"node-r", "other", version_, layout_, {chunk_.id}}))),
      "DFS read source namespace does not match the file");
  EXPECT_EQ(message_of(run(auth().chunk_sources(
                {"node-r", "ns", version_, layout_, {qel::dfs::ChunkId("stranger")}}))),
            "DFS read source request includes a Chunk outside the FileVersion layout");
  EXPECT_EQ(message_of(sources("node-z")),
            "DFS read source request requires a live caller session");
  // A chunk asked for twice is answered twice, so the answer has one entry for each requested id.
  auto twice =
      run(auth().chunk_sources({"node-r", "ns", version_, layout_, {chunk_.id, chunk_.id}}));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->chunks.size(), 2u);
}

// Exercises the pure helpers without store or service. The chunk and copy built here are changed
// along the way and then reused for the MAC text, so earlier edits show up in the expected string.
TEST(ReadAuthPrimitives, IntervalsServingCopyAndCanonicalMacText) {
  qel::dfs::LayoutRoot layout;
  layout.id = qel::dfs::LayoutRootId("l");
  layout.file_length = 300;
  const qel::dfs::ChunkId c("c");
  // Each extent holds file offset, length, chunk and offset in the chunk. The one in chunk "d"
  // must be left out. The last would reach file offset 350, but the file ends at 300, so only 50
  // bytes from chunk offset 400 remain.
  layout.inline_extents = {
      {0, 100, c, 0}, {100, 100, c, 100}, {200, 50, qel::dfs::ChunkId("d"), 0}, {250, 100, c, 400}};
  ChunkObject chunk;
  chunk.id = c;
  chunk.length = 500;
  // [0,100) and [100,200) touch and merge; the last extent is clipped to
  // the file's end (50 bytes).
  EXPECT_EQ(read_auth::read_chunk_intervals(layout, chunk).value(),
            (std::vector<ReadInterval>{{0, 200}, {400, 50}}));
  // Even the clipped extent ends at 400 + 50 = 450, beyond 440, so the layout is refused rather
  // than shortened to fit the chunk.
  chunk.length = 440;
  EXPECT_EQ(message_of(read_auth::read_chunk_intervals(layout, chunk)),
            "read layout extent exceeds immutable chunk");

  qel::dfs::CopyRecord copy;
  copy.id = qel::dfs::CopyId("n:1:dev0:c");
  copy.chunk_id = c;
  copy.state = qel::dfs::CopyState::Ready;
  copy.location = qel::dfs::CopyLocation::Node{"n", 1, "dev0", 1, 5};
  copy.persisted_bytes = 2;
  // The holder is at epoch 2 while the copy was recorded under epoch 1, as after a new
  // registration of the node.
  store::model::NodeSession holder;
  holder.node_id = "n";
  holder.lease_epoch = 2;
  holder.expires_at_unix_ms = 10;
  holder.storage_devices.push_back({"dev0", 1, 5, "z"});
  auto served = read_auth::serving_read_copy(copy, holder, 9);
  ASSERT_TRUE(served);
  // A durable replica outlives the session that wrote it. The served record takes the holder's
  // current epoch, so readers address the live session.
  EXPECT_EQ(served->location.node()->node_epoch, 2u);
  EXPECT_FALSE(read_auth::serving_read_copy(copy, holder, 10));  // expired
  holder.storage_devices[0].catalog_revision = 4;                // catalog behind
  // The copy was recorded at catalog revision 5. A device that reports 4 has not caught up to it
  // and cannot be relied on to have the copy.
  EXPECT_FALSE(read_auth::serving_read_copy(copy, holder, 9));
  holder.storage_devices[0].catalog_revision = 5;
  copy.role = qel::dfs::CopyRole::VerifiedCache;  // a cache copy ends with its epoch
  EXPECT_FALSE(read_auth::serving_read_copy(copy, holder, 9));
  // Set back because the role is part of the MAC text compared below.
  copy.role = qel::dfs::CopyRole::DurableReplica;

  // The quote in the version id and the newline in the layout id make the text depend on JSON
  // escaping. The token is filled in to show that it does not enter the text: it has to be left
  // empty there, since the MAC cannot cover itself.
  qel::dfs::DfsReadGrant grant{qel::dfs::NamespaceId("ns"),
                               qel::dfs::FileVersionId("v\"1"),
                               qel::dfs::LayoutRootId("l\n"),
                               "r",
                               3,
                               40000,
                               7,
                               "ignored"};
  chunk.content_digest.bytes = {};
  chunk.content_digest.bytes[31] = 255;
  // The MAC is taken over this exact text, so field order, number format and the absence of spaces
  // all matter. Any change here would make grants computed in one form fail against the other. The
  // length 440 and node epoch 1 come from the values left in chunk and copy above.
  const std::string expected =
      R"(["qel-dfs-read-v1",{"namespace_id":"ns","file_version_id":"v\"1","layout_root_id":"l\n",)"
      R"("caller_node_id":"r","caller_node_epoch":3,"expires_at_unix_ms":40000,"fence":7,"token":""},)"
      R"({"id":"n:1:dev0:c","chunk_id":"c","role":"DurableReplica","location":{"Node":{"node_id":"n",)"
      R"("node_epoch":1,"device_id":"dev0","device_epoch":1,"catalog_revision":5}},"state":"Ready",)"
      R"("persisted_bytes":2,"verified_digest":{"algorithm":"Blake3","bytes":[)"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}},"
      R"({"id":"c","length":440,"content_digest":{"algorithm":"Blake3","bytes":[)"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255]},"
      R"("encoding":"Raw"},[[0,4096],[8192,100]]])";
  EXPECT_EQ(read_auth::grant_mac_text(grant, copy, chunk, {{0, 4096}, {8192, 100}}).value(),
            expected);
  // One digit short is refused, while the full 64 are accepted in upper case too.
  EXPECT_FALSE(read_auth::token_mac("dfs-read-v1:" + std::string(63, 'a')));
  EXPECT_TRUE(read_auth::token_mac("dfs-read-v1:" + std::string(64, 'A')));
}

}  // namespace
}  // namespace qel::meta::dfs

namespace qel::meta::dfs {
namespace {

// A restore is first tried on a file that is not lazy, then on the same file with the mark, so the
// mark is what decides between refusal and success.
TEST_F(ReadGrants, ChunkRestoreOfLazyFileReplaysByIdentity) {
  qel::dfs::RestoreFileChunk r;
  r.caller_id = "node-a";
  r.operation_id = qel::dfs::OperationId("restore-1");
  r.file_version_id = qel::dfs::FileVersionId(version_);
  r.layout_root_id = qel::dfs::LayoutRootId(layout_);
  r.write_lease = file_.lease;
  r.receipt = receipt_for("node-a", "restore-1", chunk_);
  EXPECT_EQ(message_of(run(auth().restore_file_chunk(r))), "restore file head changed");
  // Read again from the store because SetUp's commit moved the head. Writing back the inode kept
  // in file_ would undo that commit.
  auto inode = run(auth().get_inode(file_.inode.inode_id.str())).value();
  inode.xattrs.emplace(qel::dfs::to_bytes(qel::dfs::lazy_source::kLazyXattrName),
                       qel::dfs::to_bytes("{}"));
  put_entity(store::model::MetaEntity(inode), "mark-lazy");
  // The receipt is rebuilt together with the id, since a receipt made for another operation is
  // refused, as the foreign case shows.
  r.operation_id = qel::dfs::OperationId("restore-2");
  r.receipt = receipt_for("node-a", "restore-2", chunk_);
  // The second call in the message runs only if the assertion fails; GoogleTest does not evaluate
  // the streamed part otherwise.
  ASSERT_TRUE(run(auth().restore_file_chunk(r))) << message_of(run(auth().restore_file_chunk(r)));
  EXPECT_TRUE(run(auth().restore_file_chunk(r)));  // the saved outcome
  // Receipt and acknowledgement are lowered together so that they still agree with each other. The
  // request then differs from the recorded one in nothing but this revision.
  auto changed = r;
  changed.receipt.placement_revision -= 1;
  changed.receipt.durable_acks[0].placement_revision -= 1;
  EXPECT_EQ(message_of(run(auth().restore_file_chunk(changed))),
            "DFS namespace retry differs from the recorded request or lacks its identity proof");
  auto foreign = r;
  foreign.receipt.operation_id = qel::dfs::OperationId("other");
  EXPECT_EQ(message_of(run(auth().restore_file_chunk(foreign))),
            "restore requires the native owner's replication receipt");
  auto placement = run(auth().placement(chunk_.id.str())).value();
  EXPECT_EQ(placement.copies.size(), 1u);  // the same copy id is listed once
  EXPECT_EQ(placement.health, qel::dfs::PlacementHealth::Satisfied);
}

TEST_F(ReadGrants, ReadCachePublicationAndRetirement) {
  // Registers the reader again under session r2 and keeps the new epoch, because the
  // acknowledgement and the request must both name it.
  const std::uint64_t reader_epoch = register_node("node-r", "r2", {"zone-r"});
  qel::dfs::ReplicaAck ack;
  ack.operation_id = qel::dfs::OperationId("pub-1");
  ack.chunk_id = chunk_.id;
  ack.node_id = "node-r";
  ack.node_epoch = reader_epoch;
  ack.device_id = "dev0";
  ack.device_epoch = 1;
  // This revision matters later: after the copy is retired, a receipt is accepted only with a
  // higher one.
  ack.catalog_revision = 5;
  ack.persisted_bytes = chunk_.length;
  ack.verified_digest = chunk_.content_digest;
  qel::dfs::PublishReadCache p{"node-r",
                               "r2",
                               reader_epoch,
                               ack.operation_id,
                               qel::dfs::NamespaceId("ns"),
                               qel::dfs::FileVersionId(version_),
                               qel::dfs::LayoutRootId(layout_),
                               ack};
  auto copy = run(auth().publish_read_cache(p));
  ASSERT_TRUE(copy) << message_of(copy);
  // The prefix keeps cache copies apart from durable ones, whose ids begin with the node.
  EXPECT_TRUE(copy->id.view().starts_with("cache:"));
  EXPECT_EQ(run(auth().publish_read_cache(p)).value(), *copy);  // replayed by its identity
  auto answer = sources();
  ASSERT_TRUE(answer);
  // The published cache becomes a second source, listed after the durable replica.
  ASSERT_EQ(answer->chunks[0].sources.size(), 2u);
  EXPECT_EQ(answer->chunks[0].sources[1].role, qel::dfs::CopyRole::VerifiedCache);

  auto wrong_device = p;
  // Both ids change together, so the refusal comes from the device epoch and not from a replay or
  // an operation mismatch.
  wrong_device.operation_id = wrong_device.receipt.operation_id = qel::dfs::OperationId("pub-2");
  wrong_device.receipt.device_epoch = 2;
  EXPECT_EQ(message_of(run(auth().publish_read_cache(wrong_device))),
            "read cache device is not owned by caller");

  qel::dfs::RetireReadCache retire{"node-r", "r2", reader_epoch, qel::dfs::OperationId("retire-1"),
                                   *copy};
  ASSERT_TRUE(run(auth().retire_read_cache(retire)));
  EXPECT_TRUE(run(auth().retire_read_cache(retire)));
  // Retiring marks the record as Deleting instead of removing it, while the placement drops it at
  // once and is back to the one durable copy.
  EXPECT_EQ(run(auth().copy(copy->id.str()))->state, qel::dfs::CopyState::Deleting);
  EXPECT_EQ(run(auth().placement(chunk_.id.str()))->copies.size(), 1u);
  auto again = p;
  // A new operation with the old receipt data must not bring the retired copy back. Revision 5
  // counts as superseded; the next attempt with 6 proves a newer write and passes.
  again.operation_id = again.receipt.operation_id = qel::dfs::OperationId("pub-3");
  EXPECT_EQ(message_of(run(auth().publish_read_cache(again))), "read cache receipt was superseded");
  again.operation_id = again.receipt.operation_id = qel::dfs::OperationId("pub-4");
  again.receipt.catalog_revision = 6;
  EXPECT_TRUE(run(auth().publish_read_cache(again)));
  auto foreign = retire;
  foreign.caller_id = "node-a";
  EXPECT_EQ(message_of(run(auth().retire_read_cache(foreign))),
            "only caller's verified cache may be retired");
}

}  // namespace
}  // namespace qel::meta::dfs

namespace qel::meta::dfs {
namespace {

// The external object store keeps the one committed copy of every chunk.
class External : public ::testing::Test, public AuthorityFixture {
 protected:
  // The external policy names a store and a generation, and the receipts below have to repeat
  // both. One copy is enough, as the object store holds it.
  External()
      : AuthorityFixture(testing::single_copy(), {qel::dfs::ReplicaFailurePolicy::Strict, 1},
                         qel::dfs::DfsDurabilityPolicy::External{"store-1", "gen-1"}) {}
  void SetUp() override {
    register_node("node-a", "s1");
    file_ = create_file("f");
    chunk_ = chunk_of("c1", 8192);
    qel::dfs::CommitFileVersion c;
    c.operation_id = qel::dfs::OperationId("op-c1");
    c.inode_id = file_.inode.inode_id;
    c.write_lease = file_.lease;
    c.expected_inode_revision = file_.inode.revision;
    // By position: version id, inode, no parent because it is the first version, length, layout id
    // and creation time.
    c.file_version = {qel::dfs::FileVersionId("v1"),
                      file_.inode.inode_id,
                      std::nullopt,
                      8192,
                      qel::dfs::LayoutRootId("l1"),
                      1};
    c.layout_root = {qel::dfs::LayoutRootId("l1"), 8192, {{0, 8192, chunk_.id, 0}}};
    qel::dfs::ChunkReceipt r;
    r.operation_id = c.operation_id;
    r.chunk = chunk_;
    // The object key is derived from store, generation and chunk, so a receipt cannot name a
    // freely chosen object.
    r.external_commit = qel::dfs::ExternalCommitReceipt{
        "store-1", "gen-1", qel::dfs::external_object_key("store-1", "gen-1", chunk_).value(), 8192,
        chunk_.content_digest};
    c.chunk_receipts.push_back(r);
    // The wrong generation is tried first under the same operation id. The good commit afterwards
    // succeeds, so the refusal used up neither the id nor the lease.
    auto bad = c;
    bad.chunk_receipts[0].external_commit->generation = "gen-2";
    ASSERT_EQ(message_of(run(auth().commit_file_version("node-a", bad))),
              "external receipt does not prove the configured immutable Chunk");
    auto inode = run(auth().commit_file_version("node-a", c));
    ASSERT_TRUE(inode) << message_of(inode);
  }
  // Names the version and layout directly, so such a read does not depend on which version is the
  // head.
  AuthorizeExternalVersionRead version_read(std::uint64_t offset, std::uint64_t length) {
    return {"node-a", file_.inode.inode_id.str(), "ns", "v1", "l1", {{chunk_.id, offset, length}}};
  }
  CreateResult file_;
  ChunkObject chunk_;
};

TEST_F(External, GrantsIssuedForMissingSourcesValidateAndAuthorizeCurrentReads) {
  auto issued = run(auth().authorize_external_version_read(version_read(0, 4096)));
  ASSERT_TRUE(issued) << message_of(issued);
  ASSERT_EQ(issued->authorizations.size(), 1u);
  // Given as a duration, not a point in time. It is shorter than the grant's own 30 seconds, so
  // the authorization runs out before the grant it carries.
  EXPECT_EQ(issued->remaining_validity_ms, 5'000u);
  const auto& a = issued->authorizations[0];
  ASSERT_NE(a.location.external(), nullptr);
  EXPECT_EQ(a.location.external()->object_revision, "gen-1");
  EXPECT_EQ(a.chunk, chunk_);
  const auto v = a.authorized.validation;
  EXPECT_EQ(v.grant.expires_at_unix_ms, auth().now_unix_ms() + 30'000);

  // The issued grant validates; a changed fence or expiry does not.
  auto ok = run(auth().validate_external_read_grants("node-a", {v}));
  ASSERT_TRUE(ok) << message_of(ok);
  EXPECT_EQ(ok->at(0).authorized.allowed_ranges, (std::vector<ReadInterval>{{0, 8192}}));
  auto forged = v;
  forged.grant.fence += 1;
  EXPECT_EQ(message_of(run(auth().validate_external_read_grants("node-a", {v, forged}))),
            "external read grant MAC authentication failed");
  EXPECT_EQ(message_of(run(auth().validate_external_read_grants("node-b", {v}))),
            "external read grant caller or expiry differs");
  EXPECT_EQ(message_of(run(auth().validate_external_read_grants("node-a", {}))),
            "external read authorization requires the external policy and at least one entry");
  // 8000 + 193 = 8193, one byte past the chunk.
  EXPECT_EQ(message_of(run(auth().authorize_external_version_read(version_read(8000, 193)))),
            "current external missing source range exceeds the chunk");

  // Current reads: the presented grant and a missing source, at the head.
  AuthorizeCurrentExternalRead cur{"node-a", file_.inode.inode_id.str(), "ns", "v1", "l1",
                                   {v},      {{chunk_.id, 4096, 4096}}};
  auto current = run(auth().authorize_current_external_read(cur));
  ASSERT_TRUE(current) << message_of(current);
  EXPECT_FALSE(current->head_changed);
  // One entry for the presented grant and one for the missing source, in that order.
  ASSERT_EQ(current->authorizations.size(), 2u);
  EXPECT_EQ(current->authorizations[1].authorized.validation.chunk_offset, 4096u);
  // Node-held copies are never sources under the external policy.
  auto sources = run(auth().chunk_sources({"node-a", "ns", "v1", "l1", {chunk_.id}}));
  ASSERT_TRUE(sources) << message_of(sources);
  ASSERT_EQ(sources->chunks[0].sources.size(), 1u);
  EXPECT_EQ(sources->chunks[0].sources[0].role, qel::dfs::CopyRole::ExternalCommitted);
  // No node serves this source, so it has no data endpoint.
  EXPECT_FALSE(sources->chunks[0].sources[0].data_endpoint);

  // A newer head: the reply says so and authorises nothing.
  qel::dfs::CommitFileVersion next;
  next.operation_id = qel::dfs::OperationId("op-empty");
  next.inode_id = file_.inode.inode_id;
  next.write_lease = file_.lease;
  next.expected_head_version = qel::dfs::FileVersionId("v1");
  next.file_version = {qel::dfs::FileVersionId("v2"), file_.inode.inode_id,
                       qel::dfs::FileVersionId("v1"), 0,
                       qel::dfs::LayoutRootId("l2"),  2};
  // An empty layout references no chunk, so this commit needs no receipts and still moves the
  // head.
  next.layout_root = {qel::dfs::LayoutRootId("l2"), 0, {}};
  ASSERT_TRUE(run(auth().commit_file_version("node-a", next)));
  // A moved head is a normal answer, not an error: the caller gets the new inode and can start
  // over from it.
  auto moved = run(auth().authorize_current_external_read(cur));
  ASSERT_TRUE(moved) << message_of(moved);
  EXPECT_TRUE(moved->head_changed);
  EXPECT_TRUE(moved->authorizations.empty());
  EXPECT_EQ(moved->inode.head_version_id, qel::dfs::FileVersionId("v2"));
  // The grant now names v2 while the request still asks for v1. This contradiction is refused,
  // although the head has moved as well.
  cur.validations[0].grant.file_version_id = qel::dfs::FileVersionId("v2");
  EXPECT_EQ(message_of(run(auth().authorize_current_external_read(cur))),
            "current external read grants differ from the requested head");
  // The old version stays readable by version.
  EXPECT_TRUE(run(auth().authorize_external_version_read(version_read(0, 10))));
}

}  // namespace
}  // namespace qel::meta::dfs
