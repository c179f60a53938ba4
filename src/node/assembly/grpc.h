#pragma once
// The node's gRPC server on the listener bound to `grpc_listen`: transport
// settings, the authenticated connection stream and the peer services,
// mounted on one router in the order NodeControl, NodeData, OwnerControl,
// OwnerFiles, DfsOwnerControl, DfsChunks, DfsOwnerFiles (those assembled so
// far). One serving task in the service set; it stops accepting when the
// set's shutdown flag is raised and lets open calls end.

#include <cstdint>
#include <memory>
#include <optional>

#include "lib/error/error.h"
#include "lib/transport/incoming.h"
#include "src/config/config.h"
#include "src/node/diagnostics/storage.h"
#include "src/node/metrics/read_work_metrics.h"
#include "src/node/rpc/control/rdma_registry.h"
#include "src/node/runtime/runtime.h"
#include "src/runtime/services.h"

namespace qel::node::chunk {
class LocalChunkStore;
}
namespace qel::node::rpc::meta::dfs {
class GrpcDfsMeta;
}

namespace qel::node::assembly::grpc {

// What the peer services are built from.
struct PeerServiceParts {
  // The runtime whose blocking pool runs the services' blocking work.
  qel::node::runtime::Handle runtime;
  // The node's probe store, served by NodeData.
  std::shared_ptr<const qel::node::diagnostics::DiagnosticStorage> probe_store;
  // The data-plane RDMA session registry (NodeControl, NodeData, DfsChunks).
  qel::node::rpc::control::RdmaSessionRegistry data_sessions;
  // The local chunk store and the registration's lease epoch, for DfsChunks;
  // null without DFS.
  std::shared_ptr<qel::node::chunk::LocalChunkStore> chunk_store;
  std::uint64_t lease_epoch = 0;
  // The node's id; its DfsMeta client, which validates peers' read grants
  // and replica writes (null without the DFS stack: both are then denied);
  // where the read side's payload counters are registered, the data-path
  // metrics and the payload and admission counters of the replica side.
  std::string node_id;
  std::shared_ptr<qel::node::rpc::meta::dfs::GrpcDfsMeta> dfs_meta;
  qel_metrics::Registry* registry = nullptr;
  std::optional<qel::node::metrics::ReadWorkMetrics> read_metrics;
  std::optional<qel::node::metrics::DfsPayloadMetrics> payload_metrics;
};

// Builds the server over `listener` and spawns its serving task into
// `services`. On failure (transport settings, an unreadable trusted
// certificate, a trusted certificate table the peer authenticator refuses)
// nothing is spawned and the listener is closed.
qel_error::Status start(const qel::config::Config& config,
                        qel_transport::grpc::security::TcpListener listener, PeerServiceParts parts,
                        qel::runtime::Services& services);

}  // namespace qel::node::assembly::grpc
