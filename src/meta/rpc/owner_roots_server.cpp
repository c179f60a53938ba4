/*
 * Builds the OwnerRoots method table, in which every entry is unary except the server-streaming
 * watch. Unary entries come from the method lists through unary_method, while watch_method fills
 * in its route by hand. The constructor completes the table before it builds the raw service,
 * because that service keeps pointers to the entries.
 */
#include "src/meta/rpc/owner_roots_server.h"

#include <vector>

#include "src/meta/rpc/reactors.h"
#include "src/meta/rpc/route.h"

namespace qel_protocol::meta::owner_roots_server {
namespace {

namespace v1 = qel::meta::v1;

// Every method index of the table, in service order.
enum Index : std::size_t {
#define QEL_INDEX(Method, op, Req, Rep) k##Method,
  // The watch is not in the two lists, so it is placed by hand between them, here and in the
  // constructor.
  QEL_OWNER_ROOTS_METHODS_BEFORE_WATCH(QEL_INDEX) kWatchRootCommands,
  QEL_OWNER_ROOTS_METHODS_AFTER_WATCH(QEL_INDEX)
#undef QEL_INDEX
      kMethodCount
};

// Sets both check and stream: the generic reactor runs check on the messages it reads, while the
// plain streaming reactor does not, so stream tests the size itself.
route::Method watch_method(WatchRootCommandsSvc svc, const RouterOptions& options) {
  route::Method m;
  m.path = "/qel.meta.v1.OwnerRoots/WatchRootCommands";
  m.streaming = true;
  m.request_limit = options.request_limit.value_or(kDefaultRequestLimit);
  m.reply_limit = options.reply_limit;
  m.check = route::checker<v1::WatchRootCommandsRequest>(m.request_limit);
  // The limit is copied into the function, which must not refer to the local m.
  m.stream = [svc = std::move(svc), limit = m.request_limit](route::CallInput in, StreamDone done) {
    if (!in.payload) return done(std::unexpected(route::missing_request()));
    // Tested before decoding, so an oversized message is not parsed here; a payload of exactly
    // limit bytes passes.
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
  // Built once the table is complete; released before it.
  reactors::ServicePtr service;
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
  impl_->service = reactors::raw_service(&impl_->methods);
}

OwnerRootsServer::~OwnerRootsServer() = default;

grpc::Service* OwnerRootsServer::service() { return impl_->service.get(); }

const route::Method* OwnerRootsServer::find(std::string_view path) const {
  return route::find_method(impl_->methods, path);
}

void OwnerRootsServer::attach(
    const qel_transport::grpc::authenticated::ConnectionTable* connections) {
  // Calls read these entries without a lock, so attach before the server starts.
  route::attach_connections(impl_->methods, connections);
}

}  // namespace qel_protocol::meta::owner_roots_server
