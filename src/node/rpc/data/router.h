#pragma once
// The router of the node's peer services: one gRPC catch-all that serves a
// table of methods (call.h) by their exact path, with callback reactors for
// the three call shapes. Requests are held to 4,194,304 bytes a message,
// nothing is compressed, and a path that names no method is answered with
// grpc-status 12 alone (no message, no body). gRPC types stay in router.cpp.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/transport/authenticated.h"
#include "src/node/rpc/data/call.h"

namespace grpc {
class ServerBuilder;
}

namespace qel::node::rpc::data {

// The largest request message a method takes.
inline constexpr std::size_t kRequestLimit = 4194304;

// What gRPC itself lets through before the router answers with its own
// status for a message above kRequestLimit.
inline constexpr int kTransportReceiveLimit = 8 * 1024 * 1024;

class Router {
 public:
  // `methods` in mount order; a path that repeats one before it is never
  // reached. `connections` is the transport's table of the connections it
  // handed to gRPC (null when gRPC terminates them itself); the router
  // shares it.
  Router(std::vector<Method> methods,
         std::shared_ptr<const qel_transport::grpc::authenticated::ConnectionTable> connections);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers the catch-all service and the message and compression
  // settings. The router must outlive the server built from `builder`.
  void register_with(grpc::ServerBuilder& builder);

  // The method of a request path (a query after "?" is not part of it), or
  // null.
  const Method* find(std::string_view path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::node::rpc::data
