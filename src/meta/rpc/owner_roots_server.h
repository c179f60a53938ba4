/*
 * Lets one handler object serve a set of unary methods and one streamed watch. A unary operation
 * answers with a single outcome; the watch answers with a stream object, which the reactor then
 * polls for items. The adapter stored in a route passes the request to the handler, and the
 * completion carries the outcome back.
 */
#pragma once
// The qel.meta.v1.OwnerRoots service: handler interface (twelve unary
// operations and the streamed command watch), adapters and router.

#include <memory>
#include <string_view>

#include "lib/protocol/meta/envelope.h"
#include "lib/protocol/meta/method_tables.h"
#include "qel/meta/v1/owner_roots.pb.h"
#include "src/meta/rpc/command_stream.h"

namespace grpc {
class Service;
}  // namespace grpc

namespace qel_protocol::meta::route {
struct Method;
}  // namespace qel_protocol::meta::route

namespace qel_protocol::meta::owner_roots_server {

class OwnerRoots {
 public:
  virtual ~OwnerRoots() = default;
#define QEL_DECLARE_OPERATION(Method, op, Req, Rep) \
  virtual void op(Request<qel::meta::v1::Req> request, Done<qel::meta::v1::Rep> done) = 0;
  // The list is split at the watch so that the operations are declared in service order, with the
  // differently shaped one in its place.
  QEL_OWNER_ROOTS_METHODS_BEFORE_WATCH(QEL_DECLARE_OPERATION)
  // Completes once, before any item is sent, with the stream of commands or a
  // status; the stream then produces the items.
  virtual void watch_root_commands(Request<qel::meta::v1::WatchRootCommandsRequest> request,
                                   StreamDone done) = 0;
  QEL_OWNER_ROOTS_METHODS_AFTER_WATCH(QEL_DECLARE_OPERATION)
#undef QEL_DECLARE_OPERATION
};

// Expands to one class per unary method. The completion holds its own reference to the handler, so
// the handler cannot be destroyed before that callback is released.
#define QEL_DECLARE_ADAPTER(Method, op, Req, Rep)                                               \
  class Method##Svc {                                                                           \
   public:                                                                                      \
    explicit Method##Svc(std::shared_ptr<OwnerRoots> handler) : handler_(std::move(handler)) {} \
    void call(Request<qel::meta::v1::Req> request, Done<qel::meta::v1::Rep> done) const {       \
      handler_->op(std::move(request), [ref = handler_, done = std::move(done)](                \
                                           Outcome<qel::meta::v1::Rep> outcome) mutable {       \
        done(std::move(outcome));                                                               \
      });                                                                                       \
    }                                                                                           \
                                                                                                \
   private:                                                                                     \
    std::shared_ptr<OwnerRoots> handler_;                                                       \
  };
// A method in the split lists but not in this one has no adapter, and the route table then fails
// to compile; keep the three lists in step.
QEL_OWNER_ROOTS_UNARY_METHODS(QEL_DECLARE_ADAPTER)
#undef QEL_DECLARE_ADAPTER

class WatchRootCommandsSvc {
 public:
  explicit WatchRootCommandsSvc(std::shared_ptr<OwnerRoots> handler)
      : handler_(std::move(handler)) {}
  // Same hand-over as in the unary adapters, but the outcome holds a stream that goes on after
  // done has run. ref keeps the handler alive until the completion is destroyed, not for the life
  // of the stream.
  void call(Request<qel::meta::v1::WatchRootCommandsRequest> request, StreamDone done) const {
    handler_->watch_root_commands(std::move(request),
                                  [ref = handler_, done = std::move(done)](
                                      StreamOutcome outcome) mutable { done(std::move(outcome)); });
  }

 private:
  std::shared_ptr<OwnerRoots> handler_;
};

class OwnerRootsServer {
 public:
  static constexpr std::string_view kServiceName = "qel.meta.v1.OwnerRoots";

  explicit OwnerRootsServer(std::shared_ptr<OwnerRoots> handler, RouterOptions options = {});
  // Needs the complete Impl, so it is defined in the source file.
  ~OwnerRootsServer();
  OwnerRootsServer(const OwnerRootsServer&) = delete;
  OwnerRootsServer& operator=(const OwnerRootsServer&) = delete;

  // Owned by this object; gRPC only borrows the pointer.
  grpc::Service* service();
  const route::Method* find(std::string_view path) const;
  // Reads the connection information of each call from `connections`.
  void attach(const qel_transport::grpc::authenticated::ConnectionTable* connections);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel_protocol::meta::owner_roots_server
