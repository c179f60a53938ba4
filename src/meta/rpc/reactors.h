#pragma once
// gRPC callback reactors that run a routed method: the raw unary and
// server-streaming methods, the catch-all generic service (paths that carry a
// query, and paths that name no method), and the raw service of a router's
// method table. The gRPC types are only declared here.

#include <memory>
#include <vector>

#include "src/meta/rpc/route.h"

namespace grpc {
class ByteBuffer;
class CallbackServerContext;
class GenericCallbackServerContext;
class Service;
class ServerUnaryReactor;
template <class Response>
class ServerWriteReactor;
template <class Request, class Response>
class ServerBidiReactor;
using ServerGenericBidiReactor = ServerBidiReactor<ByteBuffer, ByteBuffer>;
}  // namespace grpc

namespace qel_protocol::meta::reactors {

grpc::ServerUnaryReactor* start_unary(grpc::CallbackServerContext* ctx,
                                      const grpc::ByteBuffer* request, grpc::ByteBuffer* reply,
                                      const route::Method& method);

grpc::ServerWriteReactor<grpc::ByteBuffer>* start_stream(grpc::CallbackServerContext* ctx,
                                                         const grpc::ByteBuffer* request,
                                                         const route::Method& method);

// `method` null answers UNIMPLEMENTED at once, without reading the body.
grpc::ServerGenericBidiReactor* start_generic(grpc::GenericCallbackServerContext* ctx,
                                              const route::Method* method);

// A gRPC service with one raw callback method per entry of `methods`, in
// table order and under the entry's path: a streaming entry runs
// `start_stream`, any other `start_unary`. The table must be complete and
// must outlive the service; the service keeps its own copy of the paths.
struct ServiceDelete {
  void operator()(grpc::Service* service) const;
};
using ServicePtr = std::unique_ptr<grpc::Service, ServiceDelete>;
ServicePtr raw_service(const std::vector<route::Method>* methods);

}  // namespace qel_protocol::meta::reactors
