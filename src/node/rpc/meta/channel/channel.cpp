/*
 * Builds the node's gRPC settings and opens the channel to qel-meta. Control runs from the options
 * through a security manager and a configured endpoint to a transport channel, which is wrapped in
 * a MetaChannel and tried once before the caller sees it. A failure at any of these stages ends
 * the connect with one of two codes: the caller's argument was bad, or there is no connection.
 */
#include "src/node/rpc/meta/channel/channel.h"

#include <grpcpp/grpcpp.h>

#include "lib/transport/security_manager.h"

namespace qel::node::rpc::meta::channel {

namespace security = qel_transport::grpc::security;
namespace grpc_config = qel_transport::grpc::config;
using qel_error::Error;

namespace {

// A failed first connection: settings the manager refused, or an endpoint
// the connector cannot parse (an I/O error of kind invalid input), are the
// caller's argument; a peer that refused, hung up or did not answer in time
// leaves the channel without a connection.
Error connect_error(const qel_transport::error::GrpcError& e) {
  using Variant = qel_transport::error::GrpcError::Variant;
  // Unavailable is the starting answer. A transport error changes it only when it carries an I/O
  // source of one of the two invalid kinds, so a transport error without a source stays
  // unavailable.
  auto code = qel_error::code::CLIENT_CONNECTION_UNAVAILABLE;
  if (e.variant() != Variant::Transport) {
    code = qel_error::code::CLIENT_ARGUMENT_INVALID;
  } else if (const auto* io = e.source();
             io != nullptr && (io->category == qel_error::IoCategory::InvalidInput ||
                               io->category == qel_error::IoCategory::InvalidData)) {
    code = qel_error::code::CLIENT_ARGUMENT_INVALID;
  }
  return Error::coded(code, e.display());
}

}  // namespace

grpc_config::GrpcConfig node_grpc_config(std::chrono::nanoseconds connect_timeout,
                                         std::chrono::nanoseconds request_timeout) {
  grpc_config::GrpcConfig c;
  c.connect_timeout = connect_timeout;
  c.request_timeout = request_timeout;
  c.tcp_keepalive = std::chrono::seconds(30);
  c.keepalive_ping_interval = std::chrono::seconds(10);
  c.keepalive_ping_timeout = std::chrono::seconds(3);
  c.concurrency_limit_per_connection = 1024;
  c.initial_connection_window_size = 2097152;
  c.initial_stream_window_size = 2097152;
  c.max_concurrent_streams = 1024;
  c.keepalive_ping_while_idle = true;
  return c;
}

MetaChannel::MetaChannel(std::shared_ptr<security::Channel> channel, const qel::clock::Clock& clock,
                         std::chrono::nanoseconds timeout)
    : channel_(std::move(channel)), clock_(&clock), timeout_(timeout) {}

qel_error::Result<std::shared_ptr<::grpc::Channel>> MetaChannel::get() const {
  // The deadline is worked out afresh here, so every call gets the full timeout and not the rest
  // of one begun at construction.
  auto grpc_channel = channel_->get(clock_->steady_now() + timeout_);
  if (!grpc_channel)
    return std::unexpected(Error::coded(qel_error::code::CLIENT_CONNECTION_UNAVAILABLE,
                                        grpc_channel.error().display()));
  return *grpc_channel;
}

qel_error::Result<std::shared_ptr<MetaChannel>> connect_meta(const ChannelOptions& options,
                                                             const qel::clock::Clock& clock) {
  auto manager = security::SecurityManager::create(options.tls);
  if (!manager)
    return std::unexpected(
        Error::coded(qel_error::code::CLIENT_ARGUMENT_INVALID, manager.error().display()));
  auto endpoint =
      node_grpc_config(options.timeout, options.timeout)
          .configure_client(grpc_config::ChannelEndpoint(manager->endpoint_uri(options.endpoint)));
  // Without this option the endpoint keeps the limit it was configured with; a value of -1 means
  // unlimited to gRPC.
  if (options.max_receive_message_size)
    endpoint.max_receive_message_size = *options.max_receive_message_size;
  auto channel = manager->connect(endpoint);
  if (!channel) return std::unexpected(connect_error(channel.error()));
  auto meta = std::make_shared<MetaChannel>(std::move(*channel), clock, options.timeout);
  // A channel that cannot be used yet is not handed out. The error from get() is already coded, so
  // it is passed on unchanged.
  if (auto first = meta->get(); !first) return std::unexpected(std::move(first).error());
  return meta;
}

}  // namespace qel::node::rpc::meta::channel
