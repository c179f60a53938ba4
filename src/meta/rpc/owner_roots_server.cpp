#include "src/meta/rpc/owner_roots_server.h"

#include <vector>

#include "qel/meta/v1/owner_roots.grpc.pb.h"
#include "src/meta/rpc/reactors.h"
#include "src/meta/rpc/route.h"
#include "src/meta/rpc/service_stack.h"

namespace qel_protocol::meta::owner_roots_server {
namespace {

namespace v1 = qel::meta::v1;

#define QEL_MIXIN(Method, op, Req, Rep) , v1::OwnerRoots::WithRawCallbackMethod_##Method
using RawBase =
    route::Stack<v1::OwnerRoots::Service QEL_OWNER_ROOTS_METHODS_BEFORE_WATCH(QEL_MIXIN),
                 v1::OwnerRoots::WithRawCallbackMethod_WatchRootCommands
                     QEL_OWNER_ROOTS_METHODS_AFTER_WATCH(QEL_MIXIN)>::type;
#undef QEL_MIXIN

// Every method index of the table, in service order.
enum Index : std::size_t {
#define QEL_INDEX(Method, op, Req, Rep) k##Method,
  QEL_OWNER_ROOTS_METHODS_BEFORE_WATCH(QEL_INDEX) kWatchRootCommands,
  QEL_OWNER_ROOTS_METHODS_AFTER_WATCH(QEL_INDEX)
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
  QEL_OWNER_ROOTS_UNARY_METHODS(QEL_RAW)
#undef QEL_RAW

  grpc::ServerWriteReactor<grpc::ByteBuffer>* WatchRootCommands(
      grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request) override {
    return reactors::start_stream(ctx, request, (*methods_)[kWatchRootCommands]);
  }

 private:
  const std::vector<route::Method>* methods_;
};

route::Method watch_method(WatchRootCommandsSvc svc, const RouterOptions& options) {
  route::Method m;
  m.path = "/qel.meta.v1.OwnerRoots/WatchRootCommands";
  m.streaming = true;
  m.request_limit = options.request_limit.value_or(kDefaultRequestLimit);
  m.reply_limit = options.reply_limit;
  m.check = route::checker<v1::WatchRootCommandsRequest>(m.request_limit);
  m.stream = [svc = std::move(svc), limit = m.request_limit](route::CallInput in, StreamDone done) {
    if (!in.payload) return done(std::unexpected(route::missing_request()));
    if (in.payload->size() > limit) {
      return done(std::unexpected(route::request_too_large(in.payload->size(), limit)));
    }
    v1::WatchRootCommandsRequest message;
    if (auto decoded = codec::decode(*in.payload, &message); !decoded) {
      return done(std::unexpected(route::status(route::kInternal, std::move(decoded).error())));
    }
    svc.call(Request<v1::WatchRootCommandsRequest>{std::move(message), std::move(in.metadata),
                                                   std::move(in.extensions)},
             std::move(done));
  };
  return m;
}

}  // namespace

struct OwnerRootsServer::Impl {
  std::vector<route::Method> methods;
  RawService service{&methods};
};

OwnerRootsServer::OwnerRootsServer(std::shared_ptr<OwnerRoots> handler, RouterOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->methods.reserve(kMethodCount);
#define QEL_ENTRY(Method, op, Req, Rep)                           \
  impl_->methods.push_back(route::unary_method<v1::Req, v1::Rep>( \
      "/qel.meta.v1.OwnerRoots/" #Method, Method##Svc(handler), options));
  QEL_OWNER_ROOTS_METHODS_BEFORE_WATCH(QEL_ENTRY)
  impl_->methods.push_back(watch_method(WatchRootCommandsSvc(handler), options));
  QEL_OWNER_ROOTS_METHODS_AFTER_WATCH(QEL_ENTRY)
#undef QEL_ENTRY
}

OwnerRootsServer::~OwnerRootsServer() = default;

grpc::Service* OwnerRootsServer::service() { return &impl_->service; }

const route::Method* OwnerRootsServer::find(std::string_view path) const {
  return route::find_method(impl_->methods, path);
}

void OwnerRootsServer::attach(
    const qel_transport::grpc::authenticated::ConnectionTable* connections) {
  route::attach_connections(impl_->methods, connections);
}

}  // namespace qel_protocol::meta::owner_roots_server
