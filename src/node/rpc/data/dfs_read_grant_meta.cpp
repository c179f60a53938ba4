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

}  // namespace qel::node::rpc::data
