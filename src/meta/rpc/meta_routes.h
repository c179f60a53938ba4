#pragma once
// The route table of the metadata server's gRPC listener: the three
// qel.meta.v1 routers with their raw methods, and the catch-all generic
// service that answers every other path (and routes a method path that
// carries a query string).

#include <memory>
#include <string_view>

namespace grpc {
class ServerBuilder;
}  // namespace grpc

namespace qel_transport::grpc::authenticated {
class ConnectionTable;
}  // namespace qel_transport::grpc::authenticated

namespace qel_protocol::meta {

namespace meta_server {
class MetaServer;
}
namespace owner_roots_server {
class OwnerRootsServer;
}
namespace dfs_meta_server {
class DfsMetaServer;
}
namespace route {
struct Method;
}

// Request messages above this size are refused by gRPC itself before the
// pipeline sees them; between the pipeline's limit and this one the pipeline
// answers with its own status.
inline constexpr int kTransportReceiveLimit = 8 * 1024 * 1024;

class MetaRoutes {
 public:
  // Any router may be null: its paths then answer UNIMPLEMENTED. The routers
  // and this object must outlive the gRPC server built from them.
  // `connections` is the authenticated transport's table of the connections
  // it hands to gRPC (null when gRPC terminates them itself).
  MetaRoutes(std::shared_ptr<meta_server::MetaServer> meta,
             std::shared_ptr<owner_roots_server::OwnerRootsServer> owner_roots,
             std::shared_ptr<dfs_meta_server::DfsMetaServer> dfs_meta,
             const qel_transport::grpc::authenticated::ConnectionTable* connections = nullptr);
  ~MetaRoutes();
  MetaRoutes(const MetaRoutes&) = delete;
  MetaRoutes& operator=(const MetaRoutes&) = delete;

  // Registers the services and the catch-all, switches every compression
  // algorithm off and sets the transport's receive limit.
  void register_with(grpc::ServerBuilder& builder);

  // The method whose path (query removed) equals `path` exactly, or nullptr.
  const route::Method* find(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel_protocol::meta
