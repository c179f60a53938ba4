#pragma once
// The metadata server's grant check as the node's DFS metadata client asks
// it (ValidateReadGrants), for `CachedDfsReadAuthorizer`.

#include <memory>
#include <optional>

#include "src/node/rpc/data/dfs_read_authz.h"
#include "src/node/runtime/runtime.h"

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

// The parts of a node that its DfsChunks read side is built from.
struct DfsReadParts {
  std::shared_ptr<qel::node::chunk::LocalChunkStore> store;  // none: stores no chunks
  // The node's DFS metadata client; none on a node without the DFS stack,
  // whose peer reads are then all denied.
  std::shared_ptr<qel::node::rpc::meta::dfs::GrpcDfsMeta> meta;
  std::string node_id;
  std::uint64_t node_epoch = 0;
  AuthenticatePeer authenticate_peer;
  std::optional<qel::node::runtime::Handle> runtime;  // required
  qel_metrics::Registry* registry = nullptr;          // none: no payload counters
  std::optional<qel::node::metrics::ReadWorkMetrics> read_work_metrics;
  std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock();
};

// The service over those parts: a `CachedDfsReadAuthorizer` over the
// metadata client, or `DenyDfsReadAuthorizer` without one; producers on the
// runtime's blocking pool.
std::shared_ptr<DfsChunksService> build_dfs_chunks_service(const DfsReadParts& parts);

}  // namespace qel::node::rpc::data
