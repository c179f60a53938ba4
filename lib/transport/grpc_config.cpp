#include "lib/transport/grpc_config.h"

#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

namespace qel_transport::grpc::config {

namespace {

int millis(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0 && d.count() > 0) ms = 1;
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<int>::max()));
}

int clamp_int(std::uint64_t v) {
  return static_cast<int>(std::min<std::uint64_t>(v, std::numeric_limits<int>::max()));
}

}  // namespace

void ChannelEndpoint::apply(::grpc::ChannelArguments& args) const {
  // gRPC's reconnect back-off grows to two minutes by default, so a peer
  // that was away for a while stays unreached for seconds after it is
  // back. Every channel of ours talks to a server of the cluster: retry
  // within half a second (gRPC adds up to 20% jitter).
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kReconnectBackoffInitialMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kReconnectBackoffMaxMs);
  if (connect_timeout) {
    // gRPC bounds each connection attempt by its minimum reconnect backoff.
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, millis(*connect_timeout));
  }
  if (keepalive_ping_interval)
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, millis(*keepalive_ping_interval));
  if (keepalive_ping_timeout) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, millis(*keepalive_ping_timeout));
  }
  if (keepalive_while_idle) {
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  }
  if (initial_stream_window_size) {
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, clamp_int(*initial_stream_window_size));
  }
  if (max_receive_message_size) {
    args.SetMaxReceiveMessageSize(*max_receive_message_size);
  }
  if (initial_connection_window_size || initial_stream_window_size) {
    // Bandwidth-delay probing stays off where a window is set: measured with
    // bench/transport (no-TLS stream, 256 KiB messages), probing on cut the
    // rate from 370-860 MB/s to 80-130 MB/s, down to stock gRPC's own figure.
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  }
}

void ChannelEndpoint::apply_deadline(::grpc::ClientContext& context,
                                     const qel::clock::Clock& clock) const {
  if (!request_timeout) return;
  auto now = clock.wall_now();
  auto limit = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::min(
                         *request_timeout, std::chrono::nanoseconds(std::chrono::hours(24 * 365))));
  if (context.deadline() > limit) context.set_deadline(limit);
}

bool TcpIncoming::apply(int fd) const {
  bool ok = true;
  if (nodelay) {
    int one = 1;
    ok &= setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
  }
  if (keepalive) {
    int one = 1;
    ok &= setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*keepalive).count();
    int idle = static_cast<int>(std::clamp<std::int64_t>(secs, 1, 32767));
    ok &= setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0;
  }
  return ok;
}

ChannelEndpoint GrpcConfig::configure_client_base(ChannelEndpoint e) const {
  e.connect_timeout = connect_timeout;
  e.tcp_keepalive = tcp_keepalive;
  e.tcp_nodelay = true;
  e.keepalive_ping_interval = keepalive_ping_interval;
  e.keepalive_ping_timeout = keepalive_ping_timeout;
  e.keepalive_while_idle = keepalive_ping_while_idle;
  e.initial_connection_window_size = initial_connection_window_size;
  e.initial_stream_window_size = initial_stream_window_size;
  return e;
}

ChannelEndpoint GrpcConfig::configure_client(ChannelEndpoint e) const {
  e = configure_client_base(std::move(e));
  e.request_timeout = request_timeout;
  return e;
}

ChannelEndpoint GrpcConfig::configure_long_wait_client(ChannelEndpoint e) const {
  return configure_client_base(std::move(e));
}

::grpc::ServerBuilder& GrpcConfig::configure_server(::grpc::ServerBuilder& b) const {
  // gRPC has no separate per-connection request limit: the announced stream
  // limit bounds the requests served at once on a connection, and clients
  // hold further requests until a stream ends.
  std::uint64_t streams = max_concurrent_streams;
  if (concurrency_limit_per_connection != 0)
    streams = std::min(streams, concurrency_limit_per_connection);
  b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, clamp_int(streams));
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, millis(keepalive_ping_interval));
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, millis(keepalive_ping_timeout));
  // Clients ping idle connections: accept that without GOAWAY "too_many_pings".
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                       std::min(millis(keepalive_ping_interval), 1000));
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  b.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES,
                       clamp_int(initial_stream_window_size));
  // Probing off, as on the client side (see ChannelEndpoint::apply).
  b.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  return b;
}

TcpIncoming GrpcConfig::configure_tcp_incoming(TcpIncoming incoming) const {
  incoming.nodelay = true;
  incoming.keepalive = tcp_keepalive;
  return incoming;
}

}  // namespace qel_transport::grpc::config
