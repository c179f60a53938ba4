/*
 * Ties up to three routers and a catch-all service to one gRPC server. The constructor hands the
 * connection table to each router present and takes a share in its ownership; register_with then
 * adds their services and the transport settings to the builder. Calls whose path gRPC matches to
 * no registered method reach the catch-all, which asks find for the route.
 */
#include "src/meta/rpc/meta_routes.h"

#include <grpc/compression.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "src/meta/rpc/dfs_meta_server.h"
#include "src/meta/rpc/meta_server.h"
#include "src/meta/rpc/owner_roots_server.h"
#include "src/meta/rpc/reactors.h"

namespace qel_protocol::meta {

namespace {

class CatchAll final : public grpc::CallbackGenericService {
 public:
  explicit CatchAll(const MetaRoutes* routes) : routes_(routes) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // A null method is passed on as it is; the generic reactor then ends the call with
    // UNIMPLEMENTED.
    return reactors::start_generic(ctx, routes_->find(ctx->method()));
  }

 private:
  // Not owned; the object it points to owns this one through its Impl.
  const MetaRoutes* routes_;
};

}  // namespace

struct MetaRoutes::Impl {
  std::shared_ptr<meta_server::MetaServer> meta;
  std::shared_ptr<owner_roots_server::OwnerRootsServer> owner_roots;
  std::shared_ptr<dfs_meta_server::DfsMetaServer> dfs_meta;
  std::unique_ptr<CatchAll> catch_all;
};

MetaRoutes::MetaRoutes(std::shared_ptr<meta_server::MetaServer> meta,
                       std::shared_ptr<owner_roots_server::OwnerRootsServer> owner_roots,
                       std::shared_ptr<dfs_meta_server::DfsMetaServer> dfs_meta,
                       const qel_transport::grpc::authenticated::ConnectionTable* connections)
    : impl_(std::make_unique<Impl>()) {
  // Attach comes before the moves below, which leave these parameters null.
  if (meta) meta->attach(connections);
  if (owner_roots) owner_roots->attach(connections);
  if (dfs_meta) dfs_meta->attach(connections);
  impl_->meta = std::move(meta);
  impl_->owner_roots = std::move(owner_roots);
  impl_->dfs_meta = std::move(dfs_meta);
  impl_->catch_all = std::make_unique<CatchAll>(this);
}

MetaRoutes::~MetaRoutes() = default;

void MetaRoutes::register_with(grpc::ServerBuilder& builder) {
  if (impl_->meta) builder.RegisterService(impl_->meta->service());
  if (impl_->owner_roots) builder.RegisterService(impl_->owner_roots->service());
  if (impl_->dfs_meta) builder.RegisterService(impl_->dfs_meta->service());
  builder.RegisterCallbackGenericService(impl_->catch_all.get());
  // Nothing is compressed in either direction: a compressed request is
  // refused before any handler runs, and replies go out as they are.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
  builder.SetMaxReceiveMessageSize(kTransportReceiveLimit);
  // -1 removes gRPC's own limit on sent messages; for streams, CallState applies the method's
  // reply_limit to each item.
  builder.SetMaxSendMessageSize(-1);
}

// The slash that closes each prefix keeps a longer service name from matching. For example,
// "/qel.meta.v1.OwnerRoots/WatchRootCommands?x=1" is cut at the "?" and then looked up in the
// OwnerRoots router.
const route::Method* MetaRoutes::find(std::string_view path) const {
  // Only the path takes part: a query after "?" is not part of it.
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path.starts_with("/qel.meta.v1.Meta/")) {
    return impl_->meta ? impl_->meta->find(path) : nullptr;
  }
  if (path.starts_with("/qel.meta.v1.OwnerRoots/")) {
    return impl_->owner_roots ? impl_->owner_roots->find(path) : nullptr;
  }
  if (path.starts_with("/qel.meta.v1.DfsMeta/")) {
    return impl_->dfs_meta ? impl_->dfs_meta->find(path) : nullptr;
  }
  return nullptr;
}

}  // namespace qel_protocol::meta
