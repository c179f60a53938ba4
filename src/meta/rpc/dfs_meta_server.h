#pragma once
// The qel.meta.v1.DfsMeta service: its handler interface (one asynchronous
// operation per method, in service order), the per-method adapters and the
// router that selects a method by its exact request path.

#include <memory>
#include <string_view>

#include "lib/protocol/meta/envelope.h"
#include "lib/protocol/meta/method_tables.h"
#include "qel/meta/v1/dfs.pb.h"

namespace grpc {
class Service;
}  // namespace grpc

namespace qel_protocol::meta::route {
struct Method;
}  // namespace qel_protocol::meta::route

namespace qel_protocol::meta::dfs_meta_server {

// Implemented by the metadata server's DFS service adapter. Operations are
// called concurrently through a shared reference and may complete `done` on
// any thread.
class DfsMeta {
 public:
  virtual ~DfsMeta() = default;
#define QEL_DECLARE_OPERATION(Method, op, Req, Rep) \
  virtual void op(Request<qel::meta::v1::Req> request, Done<qel::meta::v1::Rep> done) = 0;
  QEL_DFS_META_METHODS(QEL_DECLARE_OPERATION)
#undef QEL_DECLARE_OPERATION
};

// One adapter per method: it holds a reference to the handler, and its call
// hands the request envelope unchanged to the operation and the result
// unchanged back, keeping a reference until the operation completes.
#define QEL_DECLARE_ADAPTER(Method, op, Req, Rep)                                            \
  class Method##Svc {                                                                        \
   public:                                                                                   \
    explicit Method##Svc(std::shared_ptr<DfsMeta> handler) : handler_(std::move(handler)) {} \
    void call(Request<qel::meta::v1::Req> request, Done<qel::meta::v1::Rep> done) const {    \
      handler_->op(std::move(request), [ref = handler_, done = std::move(done)](             \
                                           Outcome<qel::meta::v1::Rep> outcome) mutable {    \
        done(std::move(outcome));                                                            \
      });                                                                                    \
    }                                                                                        \
                                                                                             \
   private:                                                                                  \
    std::shared_ptr<DfsMeta> handler_;                                                       \
  };
QEL_DFS_META_METHODS(QEL_DECLARE_ADAPTER)
#undef QEL_DECLARE_ADAPTER

// The router. Register `service()` with the gRPC server (through
// `MetaRoutes`); it must outlive the server.
class DfsMetaServer {
 public:
  static constexpr std::string_view kServiceName = "qel.meta.v1.DfsMeta";

  explicit DfsMetaServer(std::shared_ptr<DfsMeta> handler, RouterOptions options = {});
  ~DfsMetaServer();
  DfsMetaServer(const DfsMetaServer&) = delete;
  DfsMetaServer& operator=(const DfsMetaServer&) = delete;

  // The gRPC service with one raw (undecoded) method per path.
  grpc::Service* service();
  // The method whose path equals `path` byte for byte, or nullptr.
  const route::Method* find(std::string_view path) const;
  // Reads the connection information of each call from `connections`.
  void attach(const qel_transport::grpc::authenticated::ConnectionTable* connections);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel_protocol::meta::dfs_meta_server
