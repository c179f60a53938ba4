#include "src/meta/rpc/dfs_meta_server.h"

#include <vector>

#include "qel/meta/v1/dfs_meta.grpc.pb.h"
#include "src/meta/rpc/reactors.h"
#include "src/meta/rpc/route.h"
#include "src/meta/rpc/service_stack.h"

namespace qel_protocol::meta::dfs_meta_server {
namespace {

namespace v1 = qel::meta::v1;

#define QEL_MIXIN(Method, op, Req, Rep) , v1::DfsMeta::WithRawCallbackMethod_##Method
using RawBase = route::Stack<v1::DfsMeta::Service QEL_DFS_META_METHODS(QEL_MIXIN)>::type;
#undef QEL_MIXIN

// Every method index of the table, in service order.
enum Index : std::size_t {
#define QEL_INDEX(Method, op, Req, Rep) k##Method,
  QEL_DFS_META_METHODS(QEL_INDEX)
#undef QEL_INDEX
      kMethodCount
};

class RawService final : public RawBase {
 public:
  explicit RawService(const std::vector<route::Method>* methods) : methods_(methods) {}

#define QEL_RAW(Method, op, Req, Rep)                                                        \
  grpc::ServerUnaryReactor* Method(grpc::CallbackServerContext* ctx,                         \
                                   const grpc::ByteBuffer* request, grpc::ByteBuffer* reply) \
      override {                                                                             \
    return reactors::start_unary(ctx, request, reply, (*methods_)[k##Method]);               \
  }
  QEL_DFS_META_METHODS(QEL_RAW)
#undef QEL_RAW

 private:
  const std::vector<route::Method>* methods_;
};

}  // namespace

struct DfsMetaServer::Impl {
  std::vector<route::Method> methods;
  RawService service{&methods};
};

DfsMetaServer::DfsMetaServer(std::shared_ptr<DfsMeta> handler, RouterOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->methods.reserve(kMethodCount);
#define QEL_ENTRY(Method, op, Req, Rep)                                                           \
  impl_->methods.push_back(route::unary_method<v1::Req, v1::Rep>("/qel.meta.v1.DfsMeta/" #Method, \
                                                                 Method##Svc(handler), options));
  QEL_DFS_META_METHODS(QEL_ENTRY)
#undef QEL_ENTRY
}

DfsMetaServer::~DfsMetaServer() = default;

grpc::Service* DfsMetaServer::service() { return &impl_->service; }

const route::Method* DfsMetaServer::find(std::string_view path) const {
  return route::find_method(impl_->methods, path);
}

void DfsMetaServer::attach(const qel_transport::grpc::authenticated::ConnectionTable* connections) {
  route::attach_connections(impl_->methods, connections);
}

}  // namespace qel_protocol::meta::dfs_meta_server
