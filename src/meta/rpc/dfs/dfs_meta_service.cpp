/*
 * Builds the DfsMeta implementation, gives it its observers and wraps it in the router, handing
 * back both the router and the GC service that belongs to the same implementation.
 */
#include "src/meta/rpc/dfs/dfs_meta_service.h"

#include <utility>

#include "src/meta/rpc/dfs/dfs_meta_rpc.h"

namespace qel::meta::rpc {

DfsMetaParts make_dfs_meta(
    std::shared_ptr<dfs::DfsService> service, NodeIdentityPolicy identity,
    qel::runtime::Executor executor, std::function<void()> commit_observer,
    std::function<void(std::string_view operation, bool ok)> request_observer) {
  auto rpc =
      std::make_shared<DfsMetaRpc>(std::move(service), std::move(identity), std::move(executor));
  rpc->set_commit_observer(std::move(commit_observer));
  rpc->set_request_observer(std::move(request_observer));
  DfsMetaParts parts;
  // Shares the handler's own GC service, so metrics registered on it are those the requests count
  // in.
  parts.gc = rpc->gc();
  parts.server = std::make_shared<qel_protocol::meta::dfs_meta_server::DfsMetaServer>(rpc);
  return parts;
}

}  // namespace qel::meta::rpc
