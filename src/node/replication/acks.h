#pragma once
// Whether durable-copy acknowledgements prove that a chunk is stored where
// its plan (or a chain member's operation) says. Pure checks over values.

#include <string>
#include <vector>

#include "src/node/replication/plan.h"

namespace qel::node::replication::acks {

// The whole list gathered for one chunk (local acknowledgement included),
// against the plan's copy requirements.
[[nodiscard]] Status validate_acks(const ReplicationPlan& plan, const StagedChunk& chunk,
                                   const std::vector<qel::dfs::ReplicaAck>& acks,
                                   const std::string& writer_node_id);

// Exactly the acknowledgements of the operation's receiver and its
// synchronous tail, in order.
[[nodiscard]] Status validate_peer_acks(const ReplicaPeerOp& op, const StagedChunk& chunk,
                                        const std::vector<qel::dfs::ReplicaAck>& acks);

}  // namespace qel::node::replication::acks
