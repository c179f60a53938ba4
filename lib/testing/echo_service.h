#pragma once
// A raw gRPC service for transport tests and benchmarks, without generated
// code: "/qel.test.Echo/Unary" answers with the request bytes,
// "/qel.test.Echo/Peer" with what the handler sees of its peer
// ("<certificates>|<hash of the leaf DER>|<address>"), and
// "/qel.test.Echo/Sink" reads a stream and answers with the byte count.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "lib/transport/authenticated.h"

namespace qel_testing {

class EchoService final : public grpc::CallbackGenericService {
 public:
  void set_table(std::shared_ptr<const qel_transport::grpc::authenticated::ConnectionTable> t) {
    table_ = std::move(t);
  }
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  std::shared_ptr<const qel_transport::grpc::authenticated::ConnectionTable> table_;
};

struct CallResult {
  grpc::Status status;
  std::string body;
};

CallResult unary_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                      const std::string& body, std::chrono::milliseconds timeout);

// Streams `count` messages of `size` bytes to Sink; returns the count the
// server reports.
CallResult stream_call(const std::shared_ptr<grpc::Channel>& channel, std::size_t count,
                       std::size_t size, std::chrono::milliseconds timeout);

}  // namespace qel_testing
