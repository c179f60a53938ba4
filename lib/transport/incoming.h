#pragma once
// The accept loop in front of a gRPC server: the listener it takes and the
// stream of authenticated connections it hands to the server.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "lib/error/error.h"
#include "lib/thread/thread.h"
#include "lib/transport/authenticated.h"
#include "lib/transport/grpc_config.h"

namespace grpc {
class ServerBuilder;
}  // namespace grpc

namespace qel_transport::grpc::security {

// Socket listener bound by the caller: the address and the options of the
// accepted sockets.
struct TcpListener {
  authenticated::UniqueFd fd;
  config::TcpIncoming options;

  // Binds and listens on host:port (port 0 picks one).
  static std::expected<TcpListener, io::IoError> bind(const std::string& host, std::uint16_t port,
                                                      config::TcpIncoming options = {});
  std::uint16_t port() const;
};

// Our accept loop in front of a gRPC server: at most 32 accepts in progress,
// each within 5 seconds, then the connection is handed to the server through
// an external connection acceptor (in encrypted mode, one end of a socket
// pair whose bytes a pump loop carries to and from the TLS session). Usage: `attach` to the
// builder, build and start the server, then `start`; `stop` before the server shuts down.
class Incoming {
 public:
  struct Options {
    std::chrono::nanoseconds accept_deadline = authenticated::kAcceptDeadline;
    std::size_t max_pending = authenticated::kMaxPendingAccepts;
    // Event-loop threads that carry the bytes of encrypted connections
    // between TLS and gRPC (at least one; none start in the other modes).
    std::size_t pump_threads = 2;
    // Starts the loop's threads; a connection whose thread cannot start is
    // refused and the loop keeps serving.
    qel_thread::Starter start_thread = qel_thread::default_starter();
  };

  Incoming(TcpListener listener,
           std::shared_ptr<const authenticated::AuthenticatedTransport> transport, Options options);
  ~Incoming();
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;

  void attach(::grpc::ServerBuilder& builder);
  // Starts the accept and connection-watch threads; fails, with nothing left
  // running, when either cannot be started.
  [[nodiscard]] qel_error::Result<void> start();
  void stop();

  std::uint16_t port() const;
  // Certificates and addresses of the connections now handed to the server.
  std::shared_ptr<const authenticated::ConnectionTable> connections() const;
  // Accepts in progress now.
  std::size_t pending() const;
  void set_options(Options options);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qel_transport::grpc::security
