/*
 * Connects an asynchronous handler to the paths of one gRPC service. A single method list
 * generates both the virtual operations and the adapters, so the two sets stay in step when the
 * list changes. A request goes through its method's adapter to the handler, and the outcome comes
 * back through the done callback.
 */
#pragma once
// The qel.meta.v1.Meta service: handler interface, adapters and router.

#include <memory>
#include <string_view>

#include "lib/protocol/meta/envelope.h"
#include "lib/protocol/meta/method_tables.h"
#include "qel/meta/v1/meta.pb.h"

namespace grpc {
class Service;
}  // namespace grpc

namespace qel_protocol::meta::route {
struct Method;
}  // namespace qel_protocol::meta::route

namespace qel_protocol::meta::meta_server {

class Meta {
 public:
  virtual ~Meta() = default;
// op names the virtual function and Method the adapter class; Req and Rep are message types of
// qel::meta::v1.
#define QEL_DECLARE_OPERATION(Method, op, Req, Rep) \
  virtual void op(Request<qel::meta::v1::Req> request, Done<qel::meta::v1::Rep> done) = 0;
  QEL_META_METHODS(QEL_DECLARE_OPERATION)
#undef QEL_DECLARE_OPERATION
};

// The completion captures its own reference to the handler, so the handler lives until that
// callback is destroyed, even if the adapter goes first.
#define QEL_DECLARE_ADAPTER(Method, op, Req, Rep)                                         \
  class Method##Svc {                                                                     \
   public:                                                                                \
    explicit Method##Svc(std::shared_ptr<Meta> handler) : handler_(std::move(handler)) {} \
    void call(Request<qel::meta::v1::Req> request, Done<qel::meta::v1::Rep> done) const { \
      handler_->op(std::move(request), [ref = handler_, done = std::move(done)](          \
                                           Outcome<qel::meta::v1::Rep> outcome) mutable { \
        done(std::move(outcome));                                                         \
      });                                                                                 \
    }                                                                                     \
                                                                                          \
   private:                                                                               \
    std::shared_ptr<Meta> handler_;                                                       \
  };
QEL_META_METHODS(QEL_DECLARE_ADAPTER)
#undef QEL_DECLARE_ADAPTER

class MetaServer {
 public:
  static constexpr std::string_view kServiceName = "qel.meta.v1.Meta";

  explicit MetaServer(std::shared_ptr<Meta> handler, RouterOptions options = {});
  // Declared here and defined where Impl is complete, which unique_ptr needs to delete it.
  ~MetaServer();
  MetaServer(const MetaServer&) = delete;
  MetaServer& operator=(const MetaServer&) = delete;

  // gRPC does not take ownership of a registered service, so this object must stay alive while the
  // server runs.
  grpc::Service* service();
  const route::Method* find(std::string_view path) const;
  // Reads the connection information of each call from `connections`.
  void attach(const qel_transport::grpc::authenticated::ConnectionTable* connections);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel_protocol::meta::meta_server
