/*
 * Decides which nodes must hold a chunk and passes the write along a chain of them. A
 * ReplicationPlan takes its targets from a replica group, and sync_target_count says how many of
 * them, from the front, form the synchronous chain. A ReplicaPeerOp is one position in that chain:
 * prepare builds the first for the writer, next_hop the following one, and from_grant rebuilds one
 * from a write grant. ReplicaChain::forward sends the chunk to the first receiver and succeeds
 * only if acks::validate_acks accepts the copies. It needs the operation from prepare, which
 * checks that a data plane exists.
 */
#include "src/node/replication/plan.h"

#include <algorithm>
#include <set>

#include "lib/logging/logging.h"
#include "src/node/chunk/store.h"
#include "src/node/replication/acks.h"

namespace qel::node::replication {

namespace {

namespace code = qel_error::code;
using qel::dfs::ReplicaTarget;
using qel_error::ErrorKind;

// FNV-1a: each byte is mixed in by XOR before the multiplication, which wraps at 64 bits. derive
// picks the replica group from this value, so a change here would send existing chunk ids to other
// groups.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The least number of targets a group may hold under the failure policy.
std::uint16_t least_targets(const qel::dfs::ReplicationConfig& r,
                            const qel::dfs::ReplicaFailureConfig& f) {
  // With 3 synchronous copies, a degraded minimum of 2 gives 2; a minimum of 3 or more gives 3.
  // from_parts uses the same condition to set degraded_minimum, so the two must change together.
  if (f.policy == qel::dfs::ReplicaFailurePolicy::Degrade &&
      f.min_degraded_copies < r.sync_required_copies)
    return f.min_degraded_copies;
  return r.sync_required_copies;
}

std::vector<ReplicaTarget> slice(const std::vector<ReplicaTarget>& v, std::size_t from,
                                 std::size_t to) {
  // The range is half open and cut at the end of the list: from 1 to 5 over three targets gives
  // targets 1 and 2. An empty or out-of-range request gives an empty list.
  if (from >= to || from >= v.size()) return {};
  return {v.begin() + static_cast<std::ptrdiff_t>(from),
          v.begin() + static_cast<std::ptrdiff_t>(std::min(to, v.size()))};
}

}  // namespace

std::unexpected<qel_error::Error> storage_invalid(std::string message) {
  return qel_error::fail(code::NODE_STORAGE_INVALID, std::move(message));
}

bool valid_replication_config(const qel::dfs::ReplicationConfig& r) {
  // min_distinct_nodes is bounded by the desired copies, not the synchronous ones, so 1
  // synchronous copy with 3 distinct nodes and 3 desired copies is valid. sync_target_count
  // therefore takes the larger of the two.
  return r.sync_required_copies >= 1 && r.desired_copies >= r.sync_required_copies &&
         r.min_distinct_nodes >= 1 && r.min_distinct_nodes <= r.desired_copies &&
         r.min_distinct_failure_domains >= 1 && r.min_distinct_failure_domains <= r.desired_copies;
}

bool ReplicationPlan::same_but_chunk(const ReplicationPlan& other) const {
  // Works on a copy with the chunk id made equal, so the plans are compared through their ordinary
  // equality.
  ReplicationPlan a = *this;
  a.chunk_id = other.chunk_id;
  return a == other;
}

ReplicationPlan ReplicationPlan::from_parts(std::string chunk_id,
                                            const qel::dfs::ReplicaGroup& group,
                                            std::uint64_t placement_revision,
                                            const qel::dfs::ReplicationConfig& r,
                                            const qel::dfs::ReplicaFailureConfig& f) {
  ReplicationPlan p;
  // Left empty unless degrading would really lower the requirement; later code reads an empty
  // value as no degraded mode.
  if (f.policy == qel::dfs::ReplicaFailurePolicy::Degrade &&
      f.min_degraded_copies < r.sync_required_copies)
    p.degraded_minimum = f.min_degraded_copies;
  p.sync_required_copies = r.sync_required_copies;
  p.min_distinct_nodes = r.min_distinct_nodes;
  p.min_distinct_failure_domains = r.min_distinct_failure_domains;
  p.local_required = r.local_copy == qel::dfs::LocalCopyPolicy::Required;
  p.chunk_id = std::move(chunk_id);
  p.replica_group_id = group.id;
  p.targets = group.targets;
  p.placement_revision = placement_revision;
  p.placement_epoch = group.placement_epoch;
  p.local_copy = r.local_copy;
  p.replication = r;
  return p;
}

Result<ReplicationPlan> ReplicationPlan::derive(const StagedChunk& chunk,
                                                const PlacementSnapshot& snapshot) {
  if (!valid_replication_config(snapshot.replication))
    return storage_invalid("Meta returned an invalid DFS replication config");
  if (snapshot.groups.empty())
    return storage_invalid("placement snapshot contains no replica group");
  const auto& id = chunk.object.id.str();
  // The empty-group test above keeps the modulus from being zero. The choice depends on the number
  // and order of the groups: hash 10 with 4 groups takes index 2, with 5 groups index 0.
  const auto index = fnv1a(id) % snapshot.groups.size();
  return from_group(chunk, snapshot, snapshot.groups[index]);
}

Result<ReplicationPlan> ReplicationPlan::from_group(const StagedChunk& chunk,
                                                    const PlacementSnapshot& snapshot,
                                                    const qel::dfs::ReplicaGroup& group) {
  // Only the number of targets is tested here; whether they cover enough failure domains shows
  // later, in sync_target_count.
  if (group.targets.size() < least_targets(snapshot.replication, snapshot.failure)) {
    return qel_error::fail(
        code::NODE_VFS_UNIMPLEMENTED,
        "placement has fewer targets than the configured synchronous copy count");
  }
  return from_parts(chunk.object.id.str(), group, snapshot.revision, snapshot.replication,
                    snapshot.failure);
}

Result<std::uint16_t> ReplicationPlan::sync_target_count() const {
  std::set<std::string> domains;
  const std::size_t need = std::max(sync_required_copies, min_distinct_nodes);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    domains.insert(targets[i].device.failure_domain);
    // Returns the shortest run from the front that meets both limits. With 2 copies and 2 domains
    // required and targets in domains a, a, b, the second target is not enough and the result is
    // 3.
    if (i + 1 >= need && domains.size() >= min_distinct_failure_domains)
      return static_cast<std::uint16_t>(i + 1);
  }
  // When no run is long or varied enough, the degraded minimum lets the whole list serve: 3 copies
  // wanted, a minimum of 2 and two targets give 2.
  if (degraded_minimum && targets.size() >= *degraded_minimum)
    return static_cast<std::uint16_t>(targets.size());
  return storage_invalid("placement cannot satisfy synchronous node/failure-domain constraints");
}

Result<std::uint16_t> ReplicationPlan::validate_initiator(const std::string& writer) const {
  // sync_target_count counts positions, not nodes, so its result stands for distinct nodes only
  // once duplicates are ruled out here.
  std::set<std::string> nodes;
  for (const auto& t : targets) {
    if (!nodes.insert(t.node_id).second)
      return storage_invalid("placement contains multiple targets on the same node");
  }
  // The writer has to be in front, since prepare and put_repair look only at the first target to
  // find their own node.
  if (local_required && (targets.empty() || targets.front().node_id != writer))
    return storage_invalid("local-required placement must start at the writer node");
  return sync_target_count();
}

// Groups keep the order of first appearance, and indices point into the input: plans A, B, A that
// differ otherwise only by chunk give {0, 2} and {1}. The stored plan keeps the chunk id of its
// first member, so that field does not speak for the whole group.
std::vector<ReplicationPlanGroup> group_plans(const std::vector<ReplicationPlan>& plans) {
  std::vector<ReplicationPlanGroup> groups;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.plan.same_but_chunk(plans[i]); });
    if (it != groups.end()) {
      it->indices.push_back(i);
    } else {
      groups.push_back({plans[i], {i}});
    }
  }
  return groups;
}

// Peer operations.

Result<ReplicaPeerOp> ReplicaPeerOp::from_grant(const qel::dfs::ReplicaWriteGrant& grant) {
  if (!valid_replication_config(grant.replication) || grant.token.empty())
    return storage_invalid("replica write grant has no valid authority");
  auto plan =
      ReplicationPlan::from_parts(grant.chunk_id.str(), grant.replica_group,
                                  grant.placement_revision, grant.replication, grant.failure);
  // from_parts took these two from the group inside the grant. The grant's own values replace
  // them, and the test below requires both sources to agree.
  plan.replica_group_id = grant.replica_group_id;
  plan.placement_epoch = grant.placement_epoch;
  QEL_CHECK(plan.validate_initiator(grant.initiator_node_id));
  if (grant.replica_group.id != grant.replica_group_id ||
      grant.replica_group.placement_epoch != grant.placement_epoch)
    return storage_invalid("replica write grant group identity differs");
  const auto count = QEL_TRY(plan.sync_target_count());
  // The count never exceeds the number of targets, so this test also keeps the indexing below in
  // range. With a count of 2, indexes 0 and 1 are accepted and 2 is refused.
  if (grant.target_index >= count)
    return storage_invalid("receiver is not part of synchronous chain");
  const auto& me = plan.targets[grant.target_index];
  // The epoch is compared along with the id, so a grant for the same node under another epoch is
  // refused.
  if (me.node_id != grant.requester_node_id || me.node_epoch != grant.requester_node_epoch)
    return storage_invalid("replica write grant is not for this receiver");
  ReplicaPeerOp op;
  op.chunk_id = grant.chunk_id.str();
  op.replica_group_id = grant.replica_group_id;
  op.initiator_node_id = grant.initiator_node_id;
  op.initiator_node_epoch = grant.initiator_node_epoch;
  op.placement_revision = grant.placement_revision;
  op.placement_epoch = grant.placement_epoch;
  op.ordered_targets = plan.targets;
  op.receiver = me;
  op.sync_tail = slice(plan.targets, grant.target_index + 1u, count);
  op.sync_count = count;
  op.target_index = static_cast<std::uint16_t>(grant.target_index);
  // Catches what the tests above do not look at, such as zero epochs and empty endpoints or device
  // ids.
  QEL_CHECK(op.validate_shape());
  return op;
}

Status ReplicaPeerOp::validate_shape() const {
  // The order of the terms matters: both bounds are tested before ordered_targets is indexed.
  // receiver and sync_tail repeat what the list, target_index and sync_count already say, so code
  // that moves the index must renew both.
  const bool chain_ok = !initiator_node_id.empty() && initiator_node_epoch != 0 &&
                        placement_revision != 0 && placement_epoch != 0 && sync_count != 0 &&
                        sync_count <= ordered_targets.size() && target_index < sync_count &&
                        receiver == ordered_targets[target_index] &&
                        sync_tail == slice(ordered_targets, target_index + 1u, sync_count) &&
                        sync_tail.size() == static_cast<std::size_t>(sync_count - target_index - 1);
  if (!chain_ok)
    return storage_invalid("replica operation has an invalid chain/initiator identity");
  std::set<std::string> nodes;
  // Covers the whole list, including targets beyond the synchronous chain.
  for (const auto& t : ordered_targets) {
    if (t.node_id.empty() || t.data_endpoint.empty() || t.device.device_id.empty() ||
        t.node_epoch == 0 || t.device.device_epoch == 0 || !nodes.insert(t.node_id).second)
      return storage_invalid("replica operation has an invalid or duplicate target");
  }
  if (repair_claim) {
    const auto& c = *repair_claim;
    // A repair must match its claim in full and has to reach every target, so a sync_count of 2
    // with three targets is refused.
    if (c.chunk.id.str() != chunk_id || c.worker_node_id != initiator_node_id ||
        c.worker_node_epoch != initiator_node_epoch || c.placement_revision != placement_revision ||
        c.replica_group.id != replica_group_id ||
        c.replica_group.placement_epoch != placement_epoch ||
        c.replica_group.targets != ordered_targets || sync_count != ordered_targets.size())
      return storage_invalid("repair operation differs from its frozen claim");
  }
  return {};
}

Status ReplicaPeerOp::validate_sender(const std::string& sender) const {
  QEL_CHECK(validate_shape());
  // For index 2 the sender must be target 1. When the writer is itself target 0, its first
  // operation has index 1, and the predecessor found in the list is again the writer.
  const std::string& predecessor =
      target_index == 0 ? initiator_node_id : ordered_targets[target_index - 1u].node_id;
  if (predecessor != sender)
    return qel_error::fail(code::IO_PERMISSION_DENIED,
                           "replica writer is not the authorized predecessor");
  return {};
}

Result<std::optional<ReplicaPeerOp>> ReplicaPeerOp::next_hop() const {
  QEL_CHECK(validate_shape());
  // The end of the chain is a success with an empty optional, not an error: with sync_count 3,
  // index 2 has no next hop.
  if (target_index + 1u == sync_count) return std::optional<ReplicaPeerOp>();
  ReplicaPeerOp next = *this;
  // Index, receiver and tail move together, as validate_shape demands; the rest, a repair claim
  // included, is copied unchanged.
  next.target_index = static_cast<std::uint16_t>(target_index + 1u);
  next.receiver = ordered_targets[next.target_index];
  next.sync_tail = slice(ordered_targets, next.target_index + 1u, sync_count);
  return std::optional<ReplicaPeerOp>(std::move(next));
}

// The writer side.

ReplicaChain::ReplicaChain(std::string node_id,
                           std::shared_ptr<qel::node::chunk::LocalChunkStore> store,
                           std::shared_ptr<ReplicaDataPlane> data_plane, std::uint64_t node_epoch)
    : node_id_(std::move(node_id)),
      store_(std::move(store)),
      data_plane_(std::move(data_plane)),
      node_epoch_(node_epoch) {}

Result<std::optional<ReplicaPeerOp>> ReplicaChain::prepare(
    const ReplicationPlan& plan, const std::optional<qel::dfs::ReplicationClaim>& claim) const {
  const auto count = QEL_TRY(plan.sync_target_count());
  // A writer at the front of the list keeps that copy itself, so the chain to its peers starts at
  // index 1.
  const std::size_t first =
      (!plan.targets.empty() && plan.targets.front().node_id == node_id_) ? 1 : 0;
  if (plan.targets.empty()) {
    // A count of 0 arises with no targets and a degraded minimum of 0; there is then nothing to
    // send.
    if (count == 0) return std::optional<ReplicaPeerOp>();
    return storage_invalid("replica first hop is absent");
  }
  // The writer's own copy can be the whole synchronous chain, as with a count of 1 and first at 1.
  // This returns before the data plane is looked at, so such a plan needs none.
  if (first >= count) return std::optional<ReplicaPeerOp>();
  if (first >= plan.targets.size()) return storage_invalid("replica first hop is absent");
  ReplicaPeerOp op;
  op.chunk_id = plan.chunk_id;
  op.replica_group_id = plan.replica_group_id;
  op.ordered_targets = plan.targets;
  op.placement_revision = plan.placement_revision;
  op.placement_epoch = plan.placement_epoch;
  op.initiator_node_id = node_id_;
  op.initiator_node_epoch = node_epoch_;
  op.receiver = plan.targets[first];
  op.sync_tail = slice(plan.targets, first + 1, count);
  op.sync_count = count;
  op.target_index = static_cast<std::uint16_t>(first);
  op.repair_claim = claim;
  // forward uses data_plane_ without testing it whenever it is given an operation, and relies on
  // this refusal.
  if (!data_plane_)
    return qel_error::fail(code::NODE_TRANSFER_UNAVAILABLE, "no replica data plane");
  QEL_CHECK(data_plane_->prepare_peer(op));
  return std::optional<ReplicaPeerOp>(std::move(op));
}

Result<Forwarded> ReplicaChain::forward(const ReplicationPlan& plan,
                                        const std::optional<ReplicaPeerOp>& op,
                                        const StagedChunk& chunk,
                                        const std::optional<qel::dfs::ReplicaAck>& local_ack,
                                        bool already_degraded) const {
  Forwarded out;
  if (local_ack) out.acks.push_back(*local_ack);
  if (op) {
    // Decided before the peer is called, so only the local copy counts: a minimum of 1 allows
    // degrading once the local acknowledgement is there, a minimum of 2 does not.
    const bool may_degrade =
        plan.degraded_minimum && out.acks.size() >= *plan.degraded_minimum &&
        (!plan.local_required || std::any_of(out.acks.begin(), out.acks.end(),
                                             [&](const auto& a) { return a.node_id == node_id_; }));
    // A write already known to be degraded skips the peer call instead of failing on it again.
    if (may_degrade && already_degraded) {
      out.degraded = true;
    } else {
      auto peer = data_plane_->put_peer_replica(*op, chunk);
      if (peer) {
        for (auto& a : *peer) out.acks.push_back(std::move(a));
      } else {
        const auto& e = peer.error();
        const auto k = e.kind();
        // Degrading covers only failures outside this list. Invalid storage, a bad argument, an
        // unimplemented call or an internal error is returned even when enough copies exist.
        const bool absorbable = may_degrade && e.code() != code::NODE_STORAGE_INVALID &&
                                k != ErrorKind::InvalidArgument && k != ErrorKind::Unimplemented &&
                                k != ErrorKind::Internal;
        if (!absorbable) return std::unexpected(e);
        QEL_LOG(qel_logging::Level::Warn, "dfs.replica_write_degraded",
                {"kept_copies", static_cast<std::uint64_t>(out.acks.size())},
                {"chunk_id", plan.chunk_id}, {"error", e.display()});
        out.degraded = true;
      }
    }
  }
  // Applies to each path that gets this far: a lone local copy, a full chain and a degraded write
  // must all satisfy the plan.
  QEL_CHECK(acks::validate_acks(plan, chunk, out.acks, node_id_));
  return out;
}

Result<std::vector<qel::dfs::ReplicaAck>> ReplicaChain::put_repair(
    const ReplicationPlan& plan, const StagedChunk& chunk,
    const qel::dfs::ReplicationClaim& claim) const {
  // Done before the local copy is stored, so a plan that can't be met or a missing data plane
  // fails without writing anything here.
  auto op = QEL_TRY(prepare(plan, claim));
  std::optional<qel::dfs::ReplicaAck> local;
  if (!plan.targets.empty() && plan.targets.front().node_id == node_id_) {
    auto acks = QEL_TRY(store_->persist_batch_kind(std::span<const StagedChunk>(&chunk, 1),
                                                   plan.targets.front(), plan.placement_revision,
                                                   plan.placement_epoch, 0));
    // An empty result leaves local unset, and the check at the end of forward then decides whether
    // the peers' copies suffice.
    if (!acks.empty()) local = std::move(acks.front());
  }
  // The false makes forward try the peer whenever there is an operation, rather than assume that
  // it is down.
  auto forwarded = QEL_TRY(forward(plan, op, chunk, local, false));
  return std::move(forwarded.acks);
}

}  // namespace qel::node::replication
