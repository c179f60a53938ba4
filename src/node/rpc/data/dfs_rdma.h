#pragma once
// The RDMA half of DfsChunks and ConfirmReplica. The node has no RDMA data
// plane: a negotiation checks the caller's read or replica-write authority
// and answers the fixed reply without opening a session, a close removes
// the caller's session from the (always empty) registry, and the two data
// methods fail. ConfirmReplica is always refused: a replica is acknowledged
// only by its persistence.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/error/error.h"
#include "src/node/rpc/data/call.h"
#include "src/node/rpc/data/dfs_replica.h"
#include "src/node/rpc/data/dfs_replica_authz.h"
#include "src/node/rpc/data/dfs_slots.h"
#include "src/node/runtime/runtime.h"

namespace qel::node::rpc::data::dfs_rdma {

// Authorises an encoded DfsReadRangesRequest for `peer` at the metadata
// server and answers the grants' common caller epoch. Blocking.
using ReadAuthority =
    std::function<qel_error::Result<std::uint64_t>(const std::string& peer, const Slice& request)>;
// Closes session `session_id` for the owner (`node_id`, `node_epoch`);
// the status when the session belongs to another owner. Non-blocking.
using CloseSession = std::function<std::optional<RpcStatus>(
    const std::string& node_id, std::uint64_t node_epoch, std::uint64_t session_id)>;

// Takes one of the node's read slots (shared with ReadRanges) without
// waiting: a held handle that frees the slot when dropped, or null when none
// is free. Non-blocking.
using TakeReadSlot = std::function<std::shared_ptr<const void>()>;

struct RdmaMethods {
  dfs_replica::AuthenticatePeer authenticate;
  std::shared_ptr<dfs_replica_authz::DfsReplicaAuthorizer> replica_authorizer;
  ReadAuthority read_authority;  // empty: read authorities are refused
  TakeReadSlot take_read_slot;
  CloseSession close_session;  // empty: no session exists to close
};

// "/qel.node.data.v1.DfsChunks/ConfirmReplica".
UnaryHandler confirm_replica();
// "/qel.node.data.v1.DfsChunks/ReadRangesRdma" and ".../PutReplicaRdma".
UnaryHandler read_ranges_rdma(std::shared_ptr<const RdmaMethods> methods);
UnaryHandler put_replica_rdma(std::shared_ptr<const RdmaMethods> methods);
// "/qel.node.data.v1.DfsChunks/NegotiateRdma": the authority check runs on
// the blocking pool of `runtime`, holding one read slot.
UnaryHandler negotiate_rdma(std::shared_ptr<const RdmaMethods> methods,
                            qel::node::runtime::Handle runtime);
// "/qel.node.data.v1.DfsChunks/CloseRdma".
UnaryHandler close_rdma(std::shared_ptr<const RdmaMethods> methods);

}  // namespace qel::node::rpc::data::dfs_rdma
