#pragma once
// gRPC callback reactors that run a routed method: the raw unary and
// server-streaming methods, and the catch-all generic service (paths that
// carry a query, and paths that name no method).

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include "src/meta/rpc/route.h"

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

}  // namespace qel_protocol::meta::reactors
