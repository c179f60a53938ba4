#pragma once
// The node's gRPC client settings and the metadata channel built on them.
// Shared by every client the node holds towards qel-meta and by the node's
// own servers, so that their keep-alive and window settings agree.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lib/error/error.h"
#include "lib/transport/grpc_config.h"
#include "lib/transport/tls_config.h"
#include "src/clock/clock.h"

namespace grpc {
class Channel;
}

namespace qel::node::rpc::meta::channel {

// The node's gRPC settings with the given connect and request timeouts.
qel_transport::grpc::config::GrpcConfig node_grpc_config(std::chrono::nanoseconds connect_timeout,
                                                         std::chrono::nanoseconds request_timeout);

struct ChannelOptions {
  std::string endpoint;  // "https://host:port", "unix:/path", ...
  std::optional<qel_transport::grpc::security::TlsConfig> tls;
  std::chrono::nanoseconds timeout{};  // connect and request timeout
  std::optional<int> max_receive_message_size;
};

// A connected channel to qel-meta, within `timeout` measured on `clock`.
// Bad TLS settings or a malformed endpoint give CLIENT_ARGUMENT_INVALID; no
// connection within the timeout gives CLIENT_CONNECTION_UNAVAILABLE. Blocks
// the calling thread up to the timeout.
[[nodiscard]] qel_error::Result<std::shared_ptr<::grpc::Channel>> connect_meta(
    const ChannelOptions& options, const qel::clock::Clock& clock);

}  // namespace qel::node::rpc::meta::channel
