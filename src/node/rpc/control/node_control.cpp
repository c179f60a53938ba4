/*
 * Answers ping, the RDMA handshake and session close without keeping state beyond the shared
 * registry. A handshake passes the version check first, then gets a fixed reply when no device is
 * set or goes on to negotiate_rdma.
 */
#include "src/node/rpc/control/node_control.h"

#include "lib/protocol/meta/status.h"
#include "lib/tracing/tracer.h"

namespace qel::node::rpc::control {

namespace {
constexpr std::string_view kTarget = "qel::node::rpc::control";
}

std::string NodeControlService::ping(std::string payload) const {
  auto span = qel_tracing::start_span("node.control.ping", kTarget);
  if (payload == "ping") return "pong";
  return payload;
}

std::expected<NegotiateReply, RpcStatus> NodeControlService::negotiate_data(
    NegotiateRequest request) const {
  if (request.handshake_version != kHandshakeVersion) {
    return std::unexpected(qel_protocol::meta::error_status(qel_error::Error::coded(
        qel_error::code::NODE_RDMA_HANDSHAKE_VERSION, "unsupported RDMA handshake version")));
  }
  // Without a device, the fields other than the version keep their defaults.
  if (!registry_.rdma_device()) {
    NegotiateReply reply;
    reply.handshake_version = kHandshakeVersion;
    return reply;
  }
  return negotiate_rdma(registry_.rdma_device(), std::move(request), std::nullopt, registry_);
}

std::expected<void, RpcStatus> NodeControlService::close_data(std::uint64_t session_id) const {
  // No identity is passed, so the registry refuses to close a session that has an owner.
  return registry_.close_with_identity(session_id, std::nullopt);
}

}  // namespace qel::node::rpc::control
