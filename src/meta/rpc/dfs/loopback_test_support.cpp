/*
 * Puts a handler behind routes and a mutual-TLS server, then connects a client once the server has
 * started, so that tests reach the handler through the whole call path.
 */
#include "src/meta/rpc/dfs/loopback_test_support.h"

#include <grpcpp/grpcpp.h>

#include <utility>

namespace qel::meta::rpc::testing {

NodeIdentityPolicy DfsRpcLoopback::node_identity(const std::string& node_id) const {
  NodeIdentityPolicy identity;
  identity.mutual_tls = true;
  identity.trusted_nodes.emplace(loopback_.node_der(), node_id);
  return identity;
}

bool DfsRpcLoopback::serve(std::shared_ptr<DfsMetaRpc> handler) {
  handler_ = std::move(handler);
  routes_ = std::make_unique<qel_protocol::meta::MetaRoutes>(
      nullptr, nullptr,
      std::make_shared<qel_protocol::meta::dfs_meta_server::DfsMetaServer>(handler_));
  // gRPC does not own registered services, so routes_ is a member that outlives the running
  // server.
  if (!loopback_.start([this](grpc::ServerBuilder& b) { routes_->register_with(b); })) {
    return false;
  }
  client_ = std::make_unique<qel_protocol::meta::client::MetaClient>(loopback_.channel());
  return true;
}

void DfsRpcLoopback::stop_serving() {
  client_.reset();
  loopback_.stop();
}

}  // namespace qel::meta::rpc::testing
