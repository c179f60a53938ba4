/*
 * Builds the DfsMeta method table and the raw gRPC service on top of it. The constructor wraps the
 * handler in one adapter per listed method and stores it as a route under its full path. Only then
 * does it build the service, which keeps pointers into the table.
 */
#include "src/meta/rpc/dfs_meta_server.h"

#include <vector>

#include "src/meta/rpc/reactors.h"
#include "src/meta/rpc/route.h"

namespace qel_protocol::meta::dfs_meta_server {
namespace {

namespace v1 = qel::meta::v1;

// Every method index of the table, in service order.
enum Index : std::size_t {
#define QEL_INDEX(Method, op, Req, Rep) k##Method,
  QEL_DFS_META_METHODS(QEL_INDEX)
#undef QEL_INDEX
      kMethodCount
};

}  // namespace

struct DfsMetaServer::Impl {
  std::vector<route::Method> methods;
  // Built once the table is complete; released before it.
  reactors::ServicePtr service;
};

DfsMetaServer::DfsMetaServer(std::shared_ptr<DfsMeta> handler, RouterOptions options)
    : impl_(std::make_unique<Impl>()) {
  // The list that numbers the indexes also drives the pushes below, so kMethodCount is exactly the
  // number of entries.
  impl_->methods.reserve(kMethodCount);
#define QEL_ENTRY(Method, op, Req, Rep)                                                           \
  impl_->methods.push_back(route::unary_method<v1::Req, v1::Rep>("/qel.meta.v1.DfsMeta/" #Method, \
                                                                 Method##Svc(handler), options));
  QEL_DFS_META_METHODS(QEL_ENTRY)
#undef QEL_ENTRY
  impl_->service = reactors::raw_service(&impl_->methods);
}

DfsMetaServer::~DfsMetaServer() = default;

grpc::Service* DfsMetaServer::service() { return impl_->service.get(); }

const route::Method* DfsMetaServer::find(std::string_view path) const {
  return route::find_method(impl_->methods, path);
}

// Call it before requests arrive: running calls read the table entries without a lock.
void DfsMetaServer::attach(const qel_transport::grpc::authenticated::ConnectionTable* connections) {
  route::attach_connections(impl_->methods, connections);
}

}  // namespace qel_protocol::meta::dfs_meta_server
