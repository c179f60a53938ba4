#pragma once
// A DfsMeta handler served through the real router and call pipeline over
// mutual TLS on loopback, with a node client: the common part of the
// end-to-end DfsMeta tests. Include it after the store fixtures.

#include <memory>
#include <string>

#include "lib/testing/tls_loopback.h"
#include "src/meta/rpc/client.h"
#include "src/meta/rpc/dfs/dfs_meta_rpc.h"
#include "src/meta/rpc/meta_routes.h"

namespace qel::meta::rpc::testing {

class DfsRpcLoopback {
 protected:
  // Mutual TLS that trusts the loopback's node certificate as `node_id`.
  NodeIdentityPolicy node_identity(const std::string& node_id) const;
  // Serves `handler` and opens the client; false when the server did not start.
  [[nodiscard]] bool serve(std::shared_ptr<DfsMetaRpc> handler);
  // Closes the client, then the server.
  void stop_serving();

  std::shared_ptr<DfsMetaRpc> handler_;
  std::unique_ptr<qel_protocol::meta::MetaRoutes> routes_;
  qel_testing::TlsLoopback loopback_;
  std::unique_ptr<qel_protocol::meta::client::MetaClient> client_;
};

}  // namespace qel::meta::rpc::testing
