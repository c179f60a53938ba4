#pragma once
// The one record of HTTP/2 and TCP tuning applied to every gRPC channel and
// server of both programs. Builders only: nothing here fails or keeps state.
// gRPC types stay out of this header; the mapping onto channel arguments is
// done where channels and servers are built.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/clock/clock.h"

namespace grpc {
class ServerBuilder;
class ChannelArguments;
class ClientContext;
}  // namespace grpc

namespace qel_transport::grpc::config {

// Reconnect back-off of every channel built from an endpoint: the first
// retry after a failed connection attempt, and the longest wait between
// attempts.
inline constexpr int kReconnectBackoffInitialMs = 100;
inline constexpr int kReconnectBackoffMaxMs = 500;

// A client endpoint: the URI to dial plus the settings a channel built from
// it carries.
struct ChannelEndpoint {
  std::string uri;
  std::optional<std::chrono::nanoseconds> connect_timeout;
  std::optional<std::chrono::nanoseconds> request_timeout;
  std::optional<std::chrono::nanoseconds> tcp_keepalive;
  bool tcp_nodelay = false;
  std::optional<std::chrono::nanoseconds> keepalive_ping_interval;
  std::optional<std::chrono::nanoseconds> keepalive_ping_timeout;
  bool keepalive_while_idle = false;
  std::optional<std::uint32_t> initial_connection_window_size;
  std::optional<std::uint32_t> initial_stream_window_size;
  // Largest reply message the channel accepts; -1 for no limit of its own
  // (gRPC's default is 4 MiB).
  std::optional<int> max_receive_message_size;

  explicit ChannelEndpoint(std::string endpoint_uri = {}) : uri(std::move(endpoint_uri)) {}

  // Channel arguments for these settings (HTTP/2 keep-alive, windows,
  // connect timeout).
  void apply(::grpc::ChannelArguments& args) const;
  // Gives a call the default deadline (from `clock`'s wall time) unless its
  // own one is shorter.
  void apply_deadline(::grpc::ClientContext& context,
                      const qel::clock::Clock& clock = *qel::clock::system_clock()) const;
};

// Socket options of the accepted sockets of a TCP listener.
struct TcpIncoming {
  bool nodelay = false;
  std::optional<std::chrono::nanoseconds> keepalive;

  // Applies the options to one accepted socket; false when a setsockopt
  // failed.
  [[nodiscard]] bool apply(int fd) const;
};

struct GrpcConfig {
  std::chrono::nanoseconds connect_timeout{};
  std::chrono::nanoseconds request_timeout{};
  std::chrono::nanoseconds tcp_keepalive{};
  std::chrono::nanoseconds keepalive_ping_interval{};
  std::chrono::nanoseconds keepalive_ping_timeout{};
  std::uint64_t concurrency_limit_per_connection = 0;
  std::uint32_t initial_connection_window_size = 0;
  std::uint32_t initial_stream_window_size = 0;
  std::uint32_t max_concurrent_streams = 0;
  bool keepalive_ping_while_idle = false;

  ChannelEndpoint configure_client_base(ChannelEndpoint endpoint) const;
  ChannelEndpoint configure_client(ChannelEndpoint endpoint) const;
  ChannelEndpoint configure_long_wait_client(ChannelEndpoint endpoint) const;
  ::grpc::ServerBuilder& configure_server(::grpc::ServerBuilder& builder) const;
  TcpIncoming configure_tcp_incoming(TcpIncoming incoming) const;
};

}  // namespace qel_transport::grpc::config
