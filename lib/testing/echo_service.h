#pragma once
// A raw gRPC service for transport tests and benchmarks, without generated
// code: "/qel.test.Echo/Unary" answers with the request bytes,
// "/qel.test.Echo/Peer" with what the handler sees of its peer
// ("<certificates>|<hash of the leaf DER>|<address>"), and
// "/qel.test.Echo/Sink" reads a stream and answers with the byte count.
// gRPC stays in the .cpp: includers see its types declared only.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "lib/transport/authenticated.h"

namespace grpc {
class CallbackGenericService;
class Channel;
}  // namespace grpc

namespace qel_testing {

class EchoService {
 public:
  EchoService();
  ~EchoService();
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;

  void set_table(std::shared_ptr<const qel_transport::grpc::authenticated::ConnectionTable> t);
  // What a server registers (ServerBuilder::RegisterCallbackGenericService);
  // owned by this value.
  grpc::CallbackGenericService* generic();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How a call ended: gRPC's status code (0 is OK) and its message.
struct CallStatus {
  int code = 0;
  std::string message;
  bool ok() const { return code == 0; }
  int error_code() const { return code; }
  const std::string& error_message() const { return message; }
};

struct CallResult {
  CallStatus status;
  std::string body;
};

CallResult unary_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                      const std::string& body, std::chrono::milliseconds timeout);

// Streams `count` messages of `size` bytes to Sink; returns the count the
// server reports.
CallResult stream_call(const std::shared_ptr<grpc::Channel>& channel, std::size_t count,
                       std::size_t size, std::chrono::milliseconds timeout);

}  // namespace qel_testing
