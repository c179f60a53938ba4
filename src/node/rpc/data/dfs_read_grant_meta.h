#pragma once
// The metadata server's grant check as the node's DFS metadata client asks
// it (ValidateReadGrants), for `CachedDfsReadAuthorizer`.

#include <memory>
#include <optional>

#include "src/node/rpc/data/dfs_read_authz.h"

namespace qel::node::rpc::meta::dfs {
class GrpcDfsMeta;
}

namespace qel::node::rpc::data {

class MetaDfsReadGrantValidator final : public DfsReadGrantValidator {
 public:
  MetaDfsReadGrantValidator(std::shared_ptr<qel::node::rpc::meta::dfs::GrpcDfsMeta> client,
                            std::optional<qel::node::metrics::ReadWorkMetrics> metrics);
  std::optional<qel::node::metrics::ReadWorkMetrics> authorization_metrics() const override {
    return metrics_;
  }
  [[nodiscard]] qel_error::Result<std::vector<DfsAuthorizedRead>> validate(
      const std::string& receiver_node_id, const std::string& peer_node_id,
      const std::vector<qel::dfs::DfsReadValidation>& validations,
      std::uint64_t receiver_node_epoch) override;

 private:
  std::shared_ptr<qel::node::rpc::meta::dfs::GrpcDfsMeta> client_;
  std::optional<qel::node::metrics::ReadWorkMetrics> metrics_;
};

}  // namespace qel::node::rpc::data
