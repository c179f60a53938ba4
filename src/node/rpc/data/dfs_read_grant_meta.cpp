/*
 * Adapts the metadata client's grant check to the interface the cached authoriser uses, and
 * assembles the DfsChunks service from a node's parts. A peer's read then goes from the service to
 * the authoriser, and on a cache miss through the validator to the client.
 */
#include "src/node/rpc/data/dfs_read_grant_meta.h"

#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"

namespace qel::node::rpc::data {

MetaDfsReadGrantValidator::MetaDfsReadGrantValidator(
    std::shared_ptr<qel::node::rpc::meta::dfs::GrpcDfsMeta> client,
    std::optional<qel::node::metrics::ReadWorkMetrics> metrics)
    : client_(std::move(client)), metrics_(std::move(metrics)) {}

qel_error::Result<std::vector<DfsAuthorizedRead>> MetaDfsReadGrantValidator::validate(
    const std::string& receiver_node_id, const std::string& peer_node_id,
    const std::vector<qel::dfs::DfsReadValidation>& validations,
    std::uint64_t receiver_node_epoch) {
  auto reply = QEL_TRY(
      client_->validate({receiver_node_id, receiver_node_epoch, peer_node_id, validations}));
  // Answers are copied in the order received, and neither their number nor their content is
  // compared with the request. CachedDfsReadAuthorizer does that before it trusts them.
  std::vector<DfsAuthorizedRead> out;
  out.reserve(reply.size());
  for (auto& r : reply) {
    DfsAuthorizedRead a;
    a.validation = std::move(r.validation);
    for (const auto& range : r.allowed_ranges)
      a.allowed_ranges.push_back({range.offset, range.length});
    a.expires_at_unix_ms = r.expires_at_unix_ms;
    out.push_back(std::move(a));
  }
  return out;
}

std::shared_ptr<DfsChunksService> build_dfs_chunks_service(const DfsReadParts& parts) {
  DfsChunksOptions o;
  o.store = parts.store;
  o.authenticate_peer = parts.authenticate_peer;
  if (parts.meta) {
    o.read_authorizer = std::make_shared<CachedDfsReadAuthorizer>(
        parts.node_id,
        std::make_shared<MetaDfsReadGrantValidator>(parts.meta, parts.read_work_metrics),
        parts.node_epoch, parts.clock);
  } else {
    o.read_authorizer = std::make_shared<DenyDfsReadAuthorizer>();
  }
  if (parts.registry) {
    // If the counters cannot be registered, the service is still built, with payload_metrics left
    // at its default.
    if (auto m = DfsPayloadMetrics::register_in(*parts.registry)) o.payload_metrics = *m;
  }
  o.read_work_metrics = parts.read_work_metrics;
  if (parts.runtime) {
    // The handle is captured by value because the service keeps this callback after the caller's
    // parts may be gone.
    o.spawn_blocking = [runtime = *parts.runtime](std::move_only_function<void()> job) {
      return runtime.spawn_blocking(std::move(job));
    };
  }
  o.clock = parts.clock;
  return make_dfs_chunks_server_with_transport(std::move(o));
}

}  // namespace qel::node::rpc::data
