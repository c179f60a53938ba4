#pragma once
// The DfsChunks methods other than ReadRanges, as served methods: what the
// node's assembly mounts beside ReadRanges on the DfsChunks service.

#include <chrono>
#include <memory>
#include <vector>

#include "lib/clock/clock.h"
#include "src/node/metrics/read_work_metrics.h"
#include "src/node/rpc/data/call.h"
#include "src/node/rpc/data/dfs_rdma.h"
#include "src/node/rpc/data/dfs_replica.h"
#include "src/node/rpc/data/dfs_replica_authz.h"
#include "src/node/rpc/data/dfs_slots.h"
#include "src/node/runtime/runtime.h"

namespace qel::node::rpc::meta::dfs {
class GrpcDfsMeta;
}

namespace qel::node::rpc::data::dfs_replica_methods {

struct ReplicaMethodsConfig {
  std::shared_ptr<qel::node::chunk::LocalChunkStore> store;  // null: the node stores no chunks
  dfs_replica::AuthenticatePeer authenticate;
  std::shared_ptr<dfs_replica_authz::DfsReplicaAuthorizer> replica_authorizer;
  std::shared_ptr<qel::node::replication::ReplicaDataPlane> replica_plane;  // may be null
  std::chrono::nanoseconds replica_admission_wait{std::chrono::seconds(30)};
  std::shared_ptr<dfs_replica::ReplicaCounters> counters;  // may be null
  // One of the 8 read slots that ReadRanges takes too; empty: 8 slots of
  // the methods' own.
  dfs_rdma::TakeReadSlot take_read_slot;
  dfs_rdma::ReadAuthority read_authority;  // empty: read authorities refused
  dfs_rdma::CloseSession close_session;    // empty: the session registry is empty
  std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock();
};

// PutReplicaStream, PutReplicaRdma, ConfirmReplica, NegotiateRdma,
// CloseRdma, ReadRangesRdma and ReviewSuspectChunk of
// "qel.node.data.v1.DfsChunks", with their own 8 replica receive slots and
// suspect-review gate. Blocking work goes to `runtime`'s blocking pool.
std::vector<Method> replica_methods(ReplicaMethodsConfig config,
                                    qel::node::runtime::Handle runtime);

// The replica counters of the node's payload families: ("grpc", "recv",
// "replica") bytes and ("replica", outcome) admissions.
std::shared_ptr<dfs_replica::ReplicaCounters> replica_counters(
    qel::node::metrics::DfsPayloadMetrics metrics);

// The node's replica authorizer: the metadata server's when the node has
// the DFS metadata client, else one that refuses every write.
std::shared_ptr<dfs_replica_authz::DfsReplicaAuthorizer> make_replica_authorizer(
    std::string node_id, std::shared_ptr<qel::node::rpc::meta::dfs::GrpcDfsMeta> meta,
    std::uint64_t node_epoch);

}  // namespace qel::node::rpc::data::dfs_replica_methods
