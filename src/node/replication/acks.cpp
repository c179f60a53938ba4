/*
 * Compares acknowledgements field by field with the staged chunk and with the targets expected to
 * hold it. Both checks use proves for the chunk and its placement and matches for the node and
 * device. validate_acks takes the list in any order and then counts nodes and failure domains,
 * while validate_peer_acks demands one exact sequence. The first mismatch ends either check.
 */
#include "src/node/replication/acks.h"

#include <algorithm>
#include <set>

namespace qel::node::replication::acks {

namespace {

using qel::dfs::ReplicaAck;
using qel::dfs::ReplicaTarget;

std::unexpected<qel_error::Error> invalid(std::string message) {
  return qel_error::fail(qel_error::code::NODE_STORAGE_INVALID, std::move(message));
}

// Ties the acknowledgement to this very write: one for the same chunk from another write
// generation fails, as does one with a different length or digest.
bool proves(const ReplicaAck& a, const StagedChunk& chunk, std::uint64_t revision,
            std::uint64_t epoch) {
  return a.operation_id.str() == chunk.write_generation && a.chunk_id == chunk.object.id &&
         a.placement_revision == revision && a.placement_epoch == epoch &&
         a.persisted_bytes == chunk.object.length &&
         a.verified_digest == chunk.object.content_digest;
}

bool matches(const ReplicaAck& a, const ReplicaTarget& t) {
  // Epochs must be equal, but the catalog may have moved on: a target at revision 5 accepts 5 or
  // 6, not 4.
  return a.node_id == t.node_id && a.node_epoch == t.node_epoch &&
         a.device_id == t.device.device_id && a.device_epoch == t.device.device_epoch &&
         a.catalog_revision >= t.device.catalog_revision;
}

}  // namespace

Status validate_acks(const ReplicationPlan& plan, const StagedChunk& chunk,
                     const std::vector<ReplicaAck>& list, const std::string& writer) {
  std::set<std::string> nodes;
  std::set<std::string> domains;
  for (const auto& a : list) {
    if (!proves(a, chunk, plan.placement_revision, plan.placement_epoch))
      return invalid("replica acknowledgement does not prove the staged Chunk");
    if (std::none_of(plan.targets.begin(), plan.targets.end(),
                     [&](const auto& t) { return matches(a, t); }))
      return invalid("replica acknowledgement is not part of the ReplicationPlan");
    // One acknowledgement per node, so after the loop list.size() equals nodes.size(); the
    // degraded test below relies on that.
    if (!nodes.insert(a.node_id).second)
      return invalid("replica acknowledgements contain a duplicate target");
    // Always finds a target, because the test above has already matched this node id. The failure
    // domain comes from the plan, not from the acknowledgement.
    auto t = std::find_if(plan.targets.begin(), plan.targets.end(),
                          [&](const auto& t) { return t.node_id == a.node_id; });
    domains.insert(t->device.failure_domain);
  }
  const bool has_writer = nodes.count(writer) > 0;
  // Reaching the degraded minimum skips the node and domain minimums below: with a minimum of 1, a
  // single copy passes even if two nodes are normally required. A required local copy is still
  // enforced.
  if (plan.degraded_minimum && list.size() >= *plan.degraded_minimum &&
      (!plan.local_required || has_writer))
    return {};
  if (nodes.size() < plan.min_distinct_nodes ||
      domains.size() < plan.min_distinct_failure_domains || (plan.local_required && !has_writer))
    return invalid(
        "replica acknowledgements violate node, failure-domain or local-copy constraints");
  // Separate from the node minimum: with 3 synchronous copies and 2 distinct nodes required, two
  // acknowledgements pass the test above and fail here.
  if (nodes.size() < plan.sync_required_copies)
    return invalid("replica acknowledgements do not satisfy the synchronous copy count");
  return {};
}

Status validate_peer_acks(const ReplicaPeerOp& op, const StagedChunk& chunk,
                          const std::vector<ReplicaAck>& list) {
  // Must come first: it ensures that target_index is below sync_count and sync_count within the
  // target list, so the subtraction and the indexing below stay in range. For sync_count 3 and
  // target_index 1, two acknowledgements are expected, from targets 1 and 2 in that order.
  QEL_CHECK(op.validate_shape());
  if (list.size() != static_cast<std::size_t>(op.sync_count - op.target_index))
    return invalid("replica acknowledgement tail is incomplete");
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (!proves(list[k], chunk, op.placement_revision, op.placement_epoch) ||
        !matches(list[k], op.ordered_targets[op.target_index + k]))
      return invalid("replica acknowledgement differs from authorized immutable tail");
  }
  return {};
}

}  // namespace qel::node::replication::acks
