#pragma once
// What the server start-up needs of the DfsMeta service, free of its wire
// and runtime types: the node identity policy and the assembled router with
// its GC service. The implementation class is in dfs_meta_rpc.h.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/meta/rpc/caller.h"
#include "src/runtime/executor/executor.h"

namespace qel_protocol::meta::dfs_meta_server {
class DfsMetaServer;
}
namespace qel::meta::dfs {
class DfsService;
}
namespace qel::meta::dfs::gc {
class GcService;
}

namespace qel::meta::rpc {

// Whether callers must present a trusted node certificate, and the node id
// configured for each trusted certificate (DER bytes of the leaf).
struct NodeIdentityPolicy {
  bool mutual_tls = false;
  TrustedNodes trusted_nodes;
};

struct DfsMetaParts {
  // The DfsMeta router over the implementation.
  std::shared_ptr<qel_protocol::meta::dfs_meta_server::DfsMetaServer> server;
  // The GC service over the DFS service (null without a store); the server
  // start-up registers its metrics.
  std::shared_ptr<dfs::gc::GcService> gc;
};

// The DfsMeta service over `service` (null when the server runs without a
// metadata store), its operations continuing on `executor` once they wait;
// `commit_observer` is called once for every committed file version, and
// `request_observer` for every counted request (DfsMetaRpc's).
DfsMetaParts make_dfs_meta(
    std::shared_ptr<dfs::DfsService> service, NodeIdentityPolicy identity,
    qel::runtime::Executor executor, std::function<void()> commit_observer,
    std::function<void(std::string_view operation, bool ok)> request_observer = {});

}  // namespace qel::meta::rpc
