#pragma once
// Turns the transport security settings into gRPC client channels and into
// the stream of accepted connections of a gRPC server. Three regimes: no
// TLS, encrypted (mutual TLS, all traffic inside TLS) and authentication
// only (mutual TLS for the handshake and the mode exchange, then plaintext).
// Every operation reads the TLS files afresh, so replaced files take effect
// for channels and listeners created afterwards.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/transport/authenticated.h"
#include "lib/transport/grpc_config.h"
#include "lib/transport/grpc_error.h"
#include "lib/transport/incoming.h"
#include "lib/transport/tls_config.h"

namespace grpc {
class Channel;
class ServerBuilder;
class ClientContext;
}  // namespace grpc

namespace qel_transport::grpc::security {

using config::ChannelEndpoint;
using error::GrpcError;

// Client TLS material of an encrypted-mode channel (PEM texts).
struct ClientTls {
  std::string root_certificates;
  std::string certificate_chain;
  std::string private_key;
  std::string server_name;
};

// The gRPC target for an endpoint URI: "dns:///host:port", or "ipv4:"/"ipv6:"
// for address literals; "unix:" and other gRPC targets pass unchanged.
std::expected<std::string, GrpcError> grpc_target(std::string_view uri);

// A client channel. Plain and encrypted channels are gRPC's own, which
// reconnect by themselves. An authentication-only channel runs gRPC over a
// socket it dialled itself; such a channel never reconnects, so `get`
// notices a dead connection and re-dials once for all waiting callers.
class Channel {
 public:
  virtual ~Channel() = default;
  // The channel to build stubs on, connected within `deadline` when it has
  // to dial. It may block for the dial: call it from a blocking thread, not
  // from a runtime worker.
  virtual std::expected<std::shared_ptr<::grpc::Channel>, GrpcError> get(
      std::chrono::steady_clock::time_point deadline) = 0;
  // Gives a call the endpoint's default deadline unless its own is shorter.
  virtual void prepare(::grpc::ClientContext& context) const = 0;
  // Number of connections dialled so far (authentication-only channels).
  virtual std::uint64_t dials() const { return 0; }
};

class SecurityManager {
 public:
  // Deadlines of its channels and transports are measured on `clock`.
  static std::expected<SecurityManager, GrpcError> create(
      std::optional<TlsConfig> tls,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  const std::optional<TlsConfig>& tls() const { return tls_; }

  // The text to dial: an authentication-only endpoint loses a leading
  // "https://" for "http://", since the connector, not gRPC, runs TLS.
  std::string endpoint_uri(std::string_view endpoint) const;

  // Client TLS for encrypted mode; nothing without TLS.
  std::expected<std::optional<ClientTls>, GrpcError> configure_client(
      const ChannelEndpoint& endpoint) const;

  // The authenticated transport of the TLS regimes; nothing without TLS.
  std::expected<std::shared_ptr<const authenticated::AuthenticatedTransport>, GrpcError>
  authenticated() const;

  std::expected<std::shared_ptr<Channel>, GrpcError> connect(const ChannelEndpoint& endpoint) const;
  std::expected<std::shared_ptr<Channel>, GrpcError> connect_lazy(
      const ChannelEndpoint& endpoint) const;

  // The accepted-connection stream of a gRPC server on `listener`.
  std::expected<std::unique_ptr<Incoming>, GrpcError> incoming(TcpListener listener) const;

 private:
  std::optional<TlsConfig> tls_;
  std::shared_ptr<const qel::clock::Clock> clock_ = qel::clock::system_clock();
};

// The whole file, or ReadTlsFile.
std::expected<std::string, GrpcError> read_file(const std::string& path);

}  // namespace qel_transport::grpc::security
