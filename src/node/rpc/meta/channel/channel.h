#pragma once
// The node's gRPC client settings and the metadata channel built on them.
// Shared by every client the node holds towards qel-meta and by the node's
// own servers, so that their keep-alive and window settings agree.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "lib/transport/grpc_config.h"
#include "lib/transport/tls_config.h"

namespace grpc {
class Channel;
}

namespace qel_transport::grpc::security {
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

// The node's channel to qel-meta. Plain and encrypted connections reconnect
// by themselves; an authentication-only one runs over a socket we dialled,
// so `get` re-dials it once it has died. Take the channel per call.
class MetaChannel {
 public:
  MetaChannel(std::shared_ptr<qel_transport::grpc::security::Channel> channel,
              const qel::clock::Clock& clock, std::chrono::nanoseconds timeout);
  // The channel to call on; blocks up to the timeout when it has to dial
  // (a blocking thread only). No connection gives
  // CLIENT_CONNECTION_UNAVAILABLE.
  [[nodiscard]] qel_error::Result<std::shared_ptr<::grpc::Channel>> get() const;

 private:
  std::shared_ptr<qel_transport::grpc::security::Channel> channel_;
  const qel::clock::Clock* clock_;
  std::chrono::nanoseconds timeout_;
};

// A connected channel to qel-meta, within `timeout` measured on `clock`
// (which must outlive it). Bad TLS settings or a malformed endpoint give
// CLIENT_ARGUMENT_INVALID; no connection within the timeout gives
// CLIENT_CONNECTION_UNAVAILABLE. Blocks the calling thread up to the timeout.
[[nodiscard]] qel_error::Result<std::shared_ptr<MetaChannel>> connect_meta(
    const ChannelOptions& options, const qel::clock::Clock& clock);

}  // namespace qel::node::rpc::meta::channel
