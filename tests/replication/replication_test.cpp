// Replication plans over 1, 2 and 3 copies across failure domains, the
// acknowledgement checks, and writes along chains of in-process peers with
// real chunk stores, under the degrade and strict policies.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "src/node/replication/acks.h"
#include "src/node/replication/plan.h"
#include "src/node/replication/sink.h"
#include "tests/replication/test_peers.h"

namespace {

using namespace qel::replication_testing;
using qel::dfs::LocalCopyPolicy;
using qel::dfs::ReplicaAck;
using rep::PlacementSnapshot;
using rep::ReplicationPlan;

// All snapshots made here carry placement revision 11, so two plans built from the same group do
// not differ by revision.
PlacementSnapshot snapshot_of(qel::dfs::ReplicationConfig c, qel::dfs::ReplicaFailureConfig f,
                              std::vector<qel::dfs::ReplicaGroup> groups) {
  return PlacementSnapshot{11, c, f, std::move(groups)};
}

// One placement and what a writer can do with it. The order of targets matters, since it is the
// order in which the chain passes a chunk on.
struct PlanCase {
  std::string name;
  qel::dfs::ReplicationConfig config;
  qel::dfs::ReplicaFailureConfig failure;
  std::vector<std::pair<std::string, std::string>> targets;  // node, failure domain
  std::string writer;
  int sync_count;     // -1: the plan is refused
  std::string error;  // the refusal
  int first_hop;      // -1: no remote hop
};

// The synchronous part is a prefix of the targets, extended until it covers the required domains.
// With two copies and two domains required over A, A, B, the first two targets give one domain, so
// the prefix grows to 3. If the targets run out, strict refuses, while degrade uses all of them.
TEST(ReplicationPlan, SynchronousTargetsAndFirstHopAcrossFailureDomains) {
  const std::vector<PlanCase> cases = {
      {"one local copy", config(1, 1, 1, 1), strict(), {{"w", "A"}}, "w", 1, "", -1},
      {"two copies, writer first",
       config(2, 2, 2, 2),
       strict(),
       {{"w", "A"}, {"p1", "B"}},
       "w",
       2,
       "",
       1},
      {"three copies, second domain only at the third target",
       config(3, 2, 2, 2),
       strict(),
       {{"w", "A"}, {"p1", "A"}, {"p2", "B"}},
       "w",
       3,
       "",
       1},
      {"three copies in three domains",
       config(3, 3, 3, 3),
       strict(),
       {{"w", "A"}, {"p1", "B"}, {"p2", "C"}},
       "w",
       3,
       "",
       1},
      {"one domain short, degrade falls back to every target",
       config(3, 2, 2, 2),
       degrade(1),
       {{"w", "A"}, {"p1", "A"}},
       "w",
       2,
       "",
       1},
      {"one domain short under strict",
       config(3, 2, 2, 2),
       strict(),
       {{"w", "A"}, {"p1", "A"}},
       "w",
       -1,
       "placement cannot satisfy synchronous node/failure-domain constraints",
       -1},
      {"writer outside a preferred group sends to target 0",
       config(2, 2, 2, 1, LocalCopyPolicy::Preferred),
       strict(),
       {{"p1", "A"}, {"p2", "B"}},
       "w",
       2,
       "",
       0},
      {"required local copy, writer not first",
       config(2, 2, 2, 1),
       strict(),
       {{"p1", "A"}, {"w", "B"}},
       "w",
       -1,
       "local-required placement must start at the writer node",
       -1},
      {"two targets on one node",
       config(2, 2, 1, 1),
       strict(),
       {{"w", "A"}, {"w", "B"}},
       "w",
       -1,
       "placement contains multiple targets on the same node",
       -1},
  };
  TestPeers peers({{"w", "A"}, {"p1", "A"}, {"p2", "B"}});
  const auto chunk = chunk_of(1000, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qel::dfs::ReplicaGroup g;
    g.id = "group:1";
    g.placement_epoch = 3;
    for (const auto& [id, domain] : c.targets) {
      auto t = peers.node(id).target();
      // The domain from the case replaces the one the peer was created with, so the domains given
      // to peers above have no influence on the result.
      t.device.failure_domain = domain;
      g.targets.push_back(t);
    }
    // Deriving succeeds for the refused cases too. The constraints that depend on the writer and
    // on the synchronous count are checked in the next step.
    auto plan = ReplicationPlan::derive(chunk, snapshot_of(c.config, c.failure, {g}));
    ASSERT_TRUE(plan) << plan.error().display();
    auto count = plan->validate_initiator(c.writer);
    if (c.sync_count < 0) {
      ASSERT_FALSE(count);
      EXPECT_EQ(count.error().message(), c.error);
      EXPECT_EQ(count.error().code(), qel_error::code::NODE_STORAGE_INVALID);
      continue;
    }
    ASSERT_TRUE(count) << count.error().display();
    EXPECT_EQ(*count, c.sync_count);
    // The chain wants shared ownership but peers lives on the stack, so the pointer gets a deleter
    // that does nothing. Peers must therefore outlive the chain, which it does by being declared
    // outside the loop.
    rep::ReplicaChain chain(c.writer, peers.node("w").store,
                            std::shared_ptr<TestPeers>(&peers, [](auto*) {}), kNodeEpoch);
    auto op = chain.prepare(*plan, std::nullopt);
    ASSERT_TRUE(op) << op.error().display();
    // With the single copy on the writer itself there is nobody to send to, and prepare reports
    // that as success with an empty value.
    if (c.first_hop < 0) {
      EXPECT_FALSE(op->has_value());
      continue;
    }
    ASSERT_TRUE(op->has_value());
    EXPECT_EQ((*op)->target_index, c.first_hop);
    // The tail holds the synchronous targets after the receiver. Three copies with first hop 1
    // leave 3 - 1 - 1 = 1; a writer outside the group sends to target 0, and two copies leave 2 -
    // 0 - 1 = 1.
    EXPECT_EQ((*op)->sync_tail.size(), static_cast<std::size_t>(c.sync_count - c.first_hop - 1));
    EXPECT_TRUE((*op)->validate_sender(c.writer));
    EXPECT_FALSE((*op)->validate_sender("p2") && c.writer != "p2");
  }
}

TEST(ReplicationPlan, GroupsByChunkHashAndTooSmallGroups) {
  TestPeers peers({{"w", "A"}, {"p1", "B"}, {"p2", "C"}});
  const auto groups =
      std::vector{peers.group("group:a", {"w", "p1"}), peers.group("group:b", {"w", "p2"}),
                  peers.group("group:c", {"w", "p1"})};
  const auto snap = snapshot_of(config(2, 2, 2, 1), strict(), groups);
  // The same id lands on the same group every time, and ids spread over
  // the groups.
  std::set<std::string> seen;
  // Each chunk is derived twice from the same snapshot to show that the choice depends on the id
  // alone, and the groups met over 32 ids are collected to show that none of the three is left
  // out.
  for (unsigned seed = 0; seed < 32; ++seed) {
    const auto c = chunk_of(100, seed);
    const auto a = ReplicationPlan::derive(c, snap);
    const auto b = ReplicationPlan::derive(c, snap);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->replica_group_id, b->replica_group_id);
    seen.insert(a->replica_group_id);
  }
  EXPECT_EQ(seen.size(), 3u);
  // Plans equal but for the chunk id group together; another target order
  // (group:a and group:c have the same targets, other ids) does not.
  const auto c1 = chunk_of(100, 1), c2 = chunk_of(100, 2);
  // from_group takes the group as given and skips the choice by hash, so two chunks can be put
  // into the same group on purpose.
  auto p1 = *ReplicationPlan::from_group(c1, snap, groups[0]);
  auto p2 = *ReplicationPlan::from_group(c2, snap, groups[0]);
  auto p3 = *ReplicationPlan::from_group(c1, snap, groups[1]);
  auto p4 = p3;
  // The same nodes in another order make a different chain, so this plan must not be grouped with
  // the one it was copied from.
  std::swap(p4.targets[0], p4.targets[1]);
  const auto grouped = rep::group_plans({p1, p3, p2, p4});
  ASSERT_EQ(grouped.size(), 3u);
  // The indices are positions in the input list p1, p3, p2, p4. Plans p1 and p2 differ in their
  // chunk alone and share a group although p3 stands between them; the groups come in the order of
  // their first member.
  EXPECT_EQ(grouped[0].indices, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(grouped[1].indices, (std::vector<std::size_t>{1}));
  EXPECT_EQ(grouped[2].indices, (std::vector<std::size_t>{3}));
  // Under strict a one-target group is below the synchronous count; degrade
  // to one copy accepts it.
  const auto one = peers.group("group:one", {"w"});
  auto refused =
      ReplicationPlan::from_group(c1, snapshot_of(config(2, 2, 1, 1), strict(), {one}), one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), qel_error::code::NODE_VFS_UNIMPLEMENTED);
  EXPECT_TRUE(
      ReplicationPlan::from_group(c1, snapshot_of(config(2, 2, 1, 1), degrade(1), {one}), one));
  // Two synchronous copies out of one copy in total cannot be met, and derive itself refuses this
  // before any group is looked at.
  auto bad = ReplicationPlan::derive(c1, snapshot_of(config(1, 2, 1, 1), strict(), groups));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Meta returned an invalid DFS replication config");
}

// Acknowledgements of a 2-of-3 plan over nodes in domains A, B, B.
class AckChecks : public ::testing::Test {
 protected:
  AckChecks() : peers({{"w", "A"}, {"p1", "B"}, {"p2", "B"}}), chunk(chunk_of(5000, 3)) {
    snap = snapshot_of(config(3, 2, 2, 2), strict(), {peers.group("group:1", {"w", "p1", "p2"})});
    plan = *ReplicationPlan::derive(chunk, snap);
  }
  // Builds the acknowledgement the given node would send if it had stored the chunk correctly, so
  // a test can spoil one field and know that nothing else is wrong. The placement values come from
  // the current plan, and a test that replaces plan has to do so before calling this.
  ReplicaAck ack_from(const std::string& node) const {
    const auto t = peers.node(node).target();
    ReplicaAck a;
    a.operation_id = qel::dfs::OperationId(chunk.write_generation);
    a.chunk_id = chunk.object.id;
    a.placement_revision = plan.placement_revision;
    a.placement_epoch = plan.placement_epoch;
    a.node_id = t.node_id;
    a.node_epoch = t.node_epoch;
    a.device_id = t.device.device_id;
    a.device_epoch = t.device.device_epoch;
    a.catalog_revision = 1;
    a.persisted_bytes = chunk.object.length;
    a.verified_digest = chunk.object.content_digest;
    return a;
  }
  // The constructor body builds the snapshot and the plan from peers and chunk, which are
  // initialised before it runs.
  TestPeers peers;
  StagedChunk chunk;
  PlacementSnapshot snap;
  ReplicationPlan plan;
};

// Two kinds of mismatch are told apart. A wrong node or a wrong epoch of node or device means the
// sender is not in the plan; a wrong digest, length, operation or placement value means the sender
// is known but has not proved this chunk.
TEST_F(AckChecks, EachWrongFieldIsRefusedWithItsRule) {
  const std::string kProve = "replica acknowledgement does not prove the staged Chunk";
  const std::string kPlan = "replica acknowledgement is not part of the ReplicationPlan";
  struct Case {
    std::string name;
    std::function<void(std::vector<ReplicaAck>&)> change;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"as written", [](auto&) {}, ""},
      {"wrong node", [](auto& v) { v[1].node_id = "stranger"; }, kPlan},
      {"wrong node epoch", [](auto& v) { v[1].node_epoch += 1; }, kPlan},
      {"wrong device epoch", [](auto& v) { v[1].device_epoch += 1; }, kPlan},
      {"older catalog revision", [](auto& v) { v[0].catalog_revision = 0; }, ""},
      {"wrong digest", [](auto& v) { v[1].verified_digest.bytes[0] ^= 1; }, kProve},
      {"wrong digest algorithm",
       [](auto& v) {
         v[1].verified_digest.algorithm = qel::dfs::DigestAlgorithm::Crc32cSegmentsV1;
       },
       kProve},
      {"wrong length", [](auto& v) { v[1].persisted_bytes -= 1; }, kProve},
      {"wrong operation", [](auto& v) { v[1].operation_id = qel::dfs::OperationId("other"); },
       kProve},
      {"wrong placement epoch", [](auto& v) { v[0].placement_epoch += 1; }, kProve},
      {"wrong placement revision", [](auto& v) { v[0].placement_revision += 1; }, kProve},
      {"same node twice", [](auto& v) { v[1] = v[0]; },
       "replica acknowledgements contain a duplicate target"},
      {"one failure domain only",
       [&](auto& v) {
         // Both nodes are in domain B, so there are two copies but one domain where the plan asks
         // for two.
         v[0] = ack_from("p1");
         v[1] = ack_from("p2");
       },
       "replica acknowledgements violate node, failure-domain or local-copy constraints"},
      {"writer missing from a required plan", [&](auto& v) { v[0] = ack_from("p2"); },
       "replica acknowledgements violate node, failure-domain or local-copy constraints"},
      {"beyond the synchronous prefix still counts", [&](auto& v) { v[1] = ack_from("p2"); }, ""},
      {"empty list", [](auto& v) { v.clear(); },
       "replica acknowledgements violate node, failure-domain or local-copy constraints"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The valid starting point is the writer in A and p1 in B, which satisfies two copies in two
    // domains. Replacing p1 by p2 is still accepted, since p2 is a target of the plan and also
    // lies in B, although it stands after the first two.
    std::vector<ReplicaAck> acks = {ack_from("w"), ack_from("p1")};
    c.change(acks);
    auto r = rep::acks::validate_acks(plan, chunk, acks, "w");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().code(), qel_error::code::NODE_STORAGE_INVALID);
    }
  }
}

// A peer's answer is held to a stricter rule than the final check: the acknowledgements must match
// the receiver and the nodes after it by position, not merely form a valid set.
TEST_F(AckChecks, PeerTailMustBeExactlyTheReceiverAndItsSuccessorsInOrder) {
  auto s = snapshot_of(config(3, 3, 3, 1), strict(), {peers.group("group:1", {"w", "p1", "p2"})});
  auto p = *ReplicationPlan::derive(chunk, s);
  // ack_from reads the placement values and epochs from this member, so it has to be the plan
  // under test before any acknowledgement is built.
  plan = p;
  rep::ReplicaChain chain("w", peers.node("w").store,
                          std::shared_ptr<TestPeers>(&peers, [](auto*) {}), kNodeEpoch);
  auto op = *chain.prepare(p, std::nullopt);
  ASSERT_TRUE(op);
  EXPECT_TRUE(rep::acks::validate_peer_acks(*op, chunk, {ack_from("p1"), ack_from("p2")}));
  // Both acknowledgements are correct in themselves, so the refusal comes from their order alone.
  auto swapped = rep::acks::validate_peer_acks(*op, chunk, {ack_from("p2"), ack_from("p1")});
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(),
            "replica acknowledgement differs from authorized immutable tail");
  auto short_tail = rep::acks::validate_peer_acks(*op, chunk, {ack_from("p1")});
  ASSERT_FALSE(short_tail);
  EXPECT_EQ(short_tail.error().message(), "replica acknowledgement tail is incomplete");
  // The last synchronous member has no next hop.
  auto next = *op->next_hop();
  // The first operation is addressed to p1, the one derived from it to p2, and p2 has no
  // successor. Each step moves one place along the chain w, p1, p2.
  ASSERT_TRUE(next);
  EXPECT_EQ(next->receiver.node_id, "p2");
  EXPECT_FALSE(*next->next_hop());
  // The writer may send to p1 but not straight to p2, whose sender in this chain is p1. The
  // refusal is a permission error, not a storage error.
  auto denied = next->validate_sender("w");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), qel_error::code::IO_PERMISSION_DENIED);
}

// The sink over three in-process peers: the chain runs through real stores.
class SinkOverPeers : public ::testing::Test {
 protected:
  SinkOverPeers()
      : peers(std::make_shared<TestPeers>(std::vector<std::pair<std::string, std::string>>{
            {"w", "A"}, {"p1", "B"}, {"p2", "C"}})) {}
  // Each call makes a new placement object, so its refresh counter starts at zero, while the peers
  // and their stores are shared by all sinks of a test. The placement is kept in the fixture so
  // that the counter can be read afterwards.
  std::shared_ptr<rep::DfsChunkSink> sink_for(PlacementSnapshot s) {
    placement = std::make_shared<FixedPlacement>(std::move(s));
    return std::make_shared<rep::DfsChunkSink>("w", kNodeEpoch, peers->node("w").store, placement,
                                               peers);
  }
  std::shared_ptr<TestPeers> peers;
  std::shared_ptr<FixedPlacement> placement;
};

// statfs of the DFS: the local store's file system, and only where the
// placement keeps every chunk's one copy on exactly this node's device.
TEST_F(SinkOverPeers, CapacityIsTheLocalFileSystemOnlyUnderLocalOneCopyPlacement) {
  const auto r1 = config(1, 1, 1, 1);
  // The placement names the device as this node registered it.
  const auto local = [&](auto change) {
    auto g = peers->group("group:1", {"w"});
    g.targets[0].device.failure_domain =
        peers->node("w").store->device_descriptor()->failure_domain;
    // Applied after the group has been made valid, so each refusal case below differs from the
    // accepted one by a single field.
    change(g);
    return g;
  };
  auto ok = sink_for(snapshot_of(r1, strict(), {local([](auto&) {})}))->capacity();
  ASSERT_TRUE(ok) << ok.error().display();
  struct statvfs v {};
  // The expected figures are read from the file system that holds the store's data directory.
  // Totals are compared and not free space, which other processes could change between the two
  // calls.
  ASSERT_EQ(::statvfs(peers->node("w").store->data_dir().c_str(), &v), 0);
  EXPECT_EQ(ok->blocks, v.f_blocks);
  EXPECT_EQ(ok->files, v.f_files);
  EXPECT_EQ(ok->bsize, v.f_bsize);
  EXPECT_EQ(ok->namelen, v.f_namemax);
  // Some file systems report a fragment size of 0; the block size is then used in its place.
  EXPECT_EQ(ok->frsize, v.f_frsize == 0 ? v.f_bsize : v.f_frsize);

  // The two codes separate the reasons: a placement that is not one copy on this node is reported
  // as unimplemented, while one that names this node but disagrees with its registered device is
  // reported as invalid.
  const struct {
    const char* name;
    PlacementSnapshot snapshot;
    const char* message;
    qel_error::ErrorCode code;
  } refusals[] = {
      {"two copies", snapshot_of(config(2, 2, 2, 2), strict(), {peers->group("g", {"w", "p1"})}),
       "DFS capacity requires local R1 placement authority",
       qel_error::code::NODE_VFS_UNIMPLEMENTED},
      {"no groups", snapshot_of(r1, strict(), {}),
       "DFS capacity requires a local placement authority",
       qel_error::code::NODE_VFS_UNIMPLEMENTED},
      {"a group of two", snapshot_of(r1, strict(), {peers->group("g", {"w", "p1"})}),
       "DFS capacity is unsupported for replicated placement",
       qel_error::code::NODE_VFS_UNIMPLEMENTED},
      {"another node", snapshot_of(r1, strict(), {peers->group("g", {"p1"})}),
       "DFS capacity requires local node placement authority",
       qel_error::code::NODE_VFS_UNIMPLEMENTED},
      {"another node epoch",
       snapshot_of(r1, strict(), {local([](auto& g) { g.targets[0].node_epoch += 1; })}),
       "DFS capacity requires local node placement authority",
       qel_error::code::NODE_VFS_UNIMPLEMENTED},
      {"another device epoch",
       snapshot_of(r1, strict(), {local([](auto& g) { g.targets[0].device.device_epoch += 1; })}),
       "DFS capacity placement does not match the local storage device authority",
       qel_error::code::NODE_STORAGE_INVALID},
      {"another failure domain", snapshot_of(r1, strict(), {local([](auto& g) {
                                               g.targets[0].device.failure_domain = "Z";
                                             })}),
       "DFS capacity placement does not match the local storage device authority",
       qel_error::code::NODE_STORAGE_INVALID},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = sink_for(c.snapshot)->capacity();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().code(), c.code);
  }
}

TEST_F(SinkOverPeers, OneTwoAndThreeCopiesLandInEveryStoreOfTheChain) {
  struct Case {
    std::vector<std::string> chain;
    qel::dfs::ReplicationConfig cfg;
    // How often a put asks for a newer placement: not at all with one local copy, and once when
    // the chunk goes to other nodes.
    int refreshes;
  };
  const std::vector<Case> cases = {{{"w"}, config(1, 1, 1, 1), 0},
                                   {{"w", "p1"}, config(2, 2, 2, 2), 1},
                                   {{"w", "p1", "p2"}, config(3, 3, 3, 3), 1}};
  unsigned seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain.size());
    auto sink = sink_for(snapshot_of(c.cfg, strict(), {peers->group("group:1", c.chain)}));
    // A new seed gives each case a chunk of its own. The stores are shared between the cases, so
    // with a repeated chunk holds could be true because of an earlier case.
    const auto chunk = chunk_of(70000, ++seed);
    auto stored = sink->put_chunks({chunk});
    ASSERT_TRUE(stored) << stored.error().display();
    ASSERT_EQ(stored->size(), 1u);
    const auto& receipt = (*stored)[0].receipt;
    ASSERT_EQ(receipt.durable_acks.size(), c.chain.size());
    for (std::size_t i = 0; i < c.chain.size(); ++i) {
      // The acknowledgements come in chain order with the writer first, so the position alone
      // tells which node each belongs to.
      EXPECT_EQ(receipt.durable_acks[i].node_id, c.chain[i]);
      EXPECT_TRUE(peers->holds(c.chain[i], chunk.object.id.str()));
    }
    EXPECT_TRUE((*stored)[0].in_local_store);
    EXPECT_EQ(receipt.replica_group_id, "group:1");
    EXPECT_EQ(placement->refreshes, c.refreshes);
  }
  // An empty call on a replicated placement asks for nothing.
  auto sink = sink_for(snapshot_of(config(2, 2, 2, 2), strict(), {peers->group("g", {"w", "p1"})}));
  auto empty = sink->put_chunks({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(placement->refreshes, 0);
}

TEST_F(SinkOverPeers, DegradeKeepsTheLocalCopyWhenAPeerFailsMidChainAndStopsSendingToIt) {
  // w -> p1 -> p2, all synchronous; p2 fails while p1 forwards to it.
  auto sink =
      sink_for(snapshot_of(config(3, 3, 3, 1), degrade(1), {peers->group("g", {"w", "p1", "p2"})}));
  // The failure is placed on the last node, so p1 accepts the chunk and meets the error while
  // forwarding; the writer learns of it through p1's answer.
  peers->fail_next("p2",
                   qel_error::Error::coded(qel_error::code::NODE_TRANSFER_UNAVAILABLE, "p2 down"));
  const auto a = chunk_of(3000, 21), b = chunk_of(3000, 22);
  auto stored = sink->put_chunks({a, b});
  ASSERT_TRUE(stored) << stored.error().display();
  ASSERT_EQ(stored->size(), 2u);
  for (const auto& s : *stored) {
    // The receipt of the first chunk names the writer alone, even though p1 was reached, because
    // the answer of the chain as a whole was a failure.
    ASSERT_EQ(s.receipt.durable_acks.size(), 1u);
    EXPECT_EQ(s.receipt.durable_acks[0].node_id, "w");
  }
  // Only the first chunk went to the chain: the group was already degraded.
  EXPECT_EQ(peers->puts_received("p1"), 1);
  EXPECT_EQ(peers->puts_received("p2"), 1);
  EXPECT_TRUE(peers->holds("w", b.object.id.str()));
  EXPECT_FALSE(peers->holds("p1", b.object.id.str()));

  // A refusal of kind InvalidArgument is never absorbed.
  peers->fail_next("p1", qel_error::Error::coded(qel_error::code::NODE_STORAGE_INVALID, "bad op"));
  auto refused = sink->put_chunks({chunk_of(3000, 23)});
  // This new call did reach p1 again, since its refusal is the result: the degraded state of the
  // earlier call did not carry over. The error is returned although the policy would accept a
  // single local copy.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bad op");
}

TEST_F(SinkOverPeers, StrictFailsWithThePeerErrorOrReplacesATransientSecondNode) {
  // Three synchronous copies under strict: the mid-chain failure is the result.
  auto three =
      sink_for(snapshot_of(config(3, 3, 3, 1), strict(), {peers->group("g", {"w", "p1", "p2"})}));
  peers->fail_next(
      "p2", qel_error::Error::coded(qel_error::code::NODE_TRANSFER_UNAVAILABLE, "p2 down"), 1);
  auto failed = three->put_chunks({chunk_of(3000, 31)});
  ASSERT_FALSE(failed);
  // The message of p2 reaches the caller unchanged although p1 stands between them.
  EXPECT_EQ(failed.error().message(), "p2 down");

  // Two synchronous copies led by this node: an unavailable second node is
  // replaced by the other group with this node first.
  const auto groups =
      std::vector{peers->group("group:p1", {"w", "p1"}), peers->group("group:p2", {"w", "p2"})};
  auto snap = snapshot_of(config(2, 2, 2, 1), strict(), groups);
  auto two = sink_for(snap);
  const auto chunk = chunk_of(3000, 32);
  // Which of the two groups the chunk falls into depends on its hash, so the plan is derived here
  // first to find the node that has to fail.
  const auto chosen = ReplicationPlan::derive(chunk, snap)->targets[1].node_id;
  const auto other = chosen == "p1" ? "p2" : "p1";
  peers->fail_next(chosen,
                   qel_error::Error::coded(qel_error::code::NODE_TRANSFER_UNAVAILABLE, "gone"), 1);
  auto replaced = two->put_chunks({chunk});
  ASSERT_TRUE(replaced) << replaced.error().display();
  const auto& receipt = (*replaced)[0].receipt;
  // The receipt names the group that was really used, not the one the hash chose. A reader
  // following the original choice would look for the second copy on the node that was unavailable.
  EXPECT_EQ(receipt.replica_group_id, std::string("group:") + other);
  ASSERT_EQ(receipt.durable_acks.size(), 2u);
  EXPECT_EQ(receipt.durable_acks[1].node_id, other);
  EXPECT_TRUE(peers->holds(other, chunk.object.id.str()));

  // A permission refusal is not replaced.
  const auto denied_chunk = chunk_of(3000, 33);
  // The other node is healthy, so replacing the second target would have succeeded and hidden the
  // refusal; the returned error shows that no replacement was made.
  const auto target = ReplicationPlan::derive(denied_chunk, snap)->targets[1].node_id;
  peers->fail_next(target, qel_error::Error::coded(qel_error::code::IO_PERMISSION_DENIED, "no"), 1);
  auto denied = two->put_chunks({denied_chunk});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "no");
}

TEST(ReplicaPeerOp, GrantBuildsTheReceiversOperation) {
  TestPeers peers({{"w", "A"}, {"p1", "B"}, {"p2", "C"}});
  const auto chunk = chunk_of(100, 5);
  qel::dfs::ReplicaWriteGrant grant;
  // The requester is the node that will receive the chunk, and the initiator is the writer. The
  // index 1 below is the place of p1 in the group w, p1, p2, and the three statements have to
  // agree.
  grant.requester_node_id = "p1";
  grant.requester_node_epoch = kNodeEpoch;
  grant.initiator_node_id = "w";
  grant.initiator_node_epoch = kNodeEpoch;
  grant.chunk_id = chunk.object.id;
  grant.placement_revision = 4;
  grant.placement_epoch = 3;
  grant.replica_group_id = "g";
  grant.target_index = 1;
  grant.replication = config(3, 3, 3, 1);
  grant.replica_group = peers.group("g", {"w", "p1", "p2"});
  grant.token = "t";
  grant.failure = strict();
  auto op = rep::ReplicaPeerOp::from_grant(grant);
  ASSERT_TRUE(op) << op.error().display();
  EXPECT_EQ(op->receiver.node_id, "p1");
  // Only p2 follows the receiver, so the tail has one entry, and w as the node before p1 is
  // accepted as the sender.
  ASSERT_EQ(op->sync_tail.size(), 1u);
  EXPECT_TRUE(op->validate_sender("w"));

  struct Case {
    std::string name;
    // Each change breaks one statement of an otherwise valid grant. Index 3, for instance, lies
    // just past the last of the three targets, which are numbered 0 to 2.
    std::function<void(qel::dfs::ReplicaWriteGrant&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no token", [](auto& g) { g.token.clear(); }, "replica write grant has no valid authority"},
      {"other group", [](auto& g) { g.replica_group_id = "h"; },
       "replica write grant group identity differs"},
      {"outside the chain", [](auto& g) { g.target_index = 3; },
       "receiver is not part of synchronous chain"},
      {"someone else's grant", [](auto& g) { g.requester_node_epoch = 99; },
       "replica write grant is not for this receiver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps the changes from adding up, so the message belongs to the one
    // field that was altered.
    auto g = grant;
    c.change(g);
    auto r = rep::ReplicaPeerOp::from_grant(g);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
