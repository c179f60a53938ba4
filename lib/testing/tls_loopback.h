#pragma once
// A gRPC server on 127.0.0.1 for service tests: mutual TLS with the
// throw-away PKI's node certificate on both sides (the server requires and
// verifies the client's certificate), and a channel to it.

#include <functional>
#include <memory>
#include <string>

#include "lib/testing/test_pki.h"

namespace grpc {
class Channel;
class Server;
class ServerBuilder;
}  // namespace grpc

namespace qel_testing {

// DER bytes of the first certificate of a PEM text.
std::string der_of_pem(const std::string& pem);

class TlsLoopback {
 public:
  TlsLoopback();  // makes the PKI
  ~TlsLoopback();
  TlsLoopback(const TlsLoopback&) = delete;
  TlsLoopback& operator=(const TlsLoopback&) = delete;

  const PkiFiles& pki() const { return pki_; }
  // DER bytes of the node certificate, the identity the channel presents.
  std::string node_der() const;

  // Lets `register_services` add the services, starts the server and opens
  // the channel. False when the server did not start.
  bool start(const std::function<void(grpc::ServerBuilder&)>& register_services);
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  // Drops the channel and shuts the server down (2 s for calls in flight).
  void stop();

 private:
  PkiFiles pki_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace qel_testing
