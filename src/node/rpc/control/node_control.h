#pragma once
// The NodeControl service of this node: the peer liveness probe and the
// opening and closing of RDMA data sessions. No method authenticates the
// caller. Every operation answers at once and never blocks.

#include <cstdint>
#include <expected>
#include <string>

#include "src/node/rpc/control/rdma_registry.h"

namespace qel::node::rpc::control {

class NodeControlService {
 public:
  explicit NodeControlService(RdmaSessionRegistry registry) : registry_(std::move(registry)) {}

  // "pong" for "ping"; any other payload comes back unchanged.
  [[nodiscard]] std::string ping(std::string payload) const;
  // Refuses a handshake version other than 1 (FAILED_PRECONDITION with the
  // error detail); otherwise the negotiation reply, with no session opened.
  [[nodiscard]] std::expected<NegotiateReply, RpcStatus> negotiate_data(
      NegotiateRequest request) const;
  // Closes the session of an id that no identity owns.
  [[nodiscard]] std::expected<void, RpcStatus> close_data(std::uint64_t session_id) const;

  const RdmaSessionRegistry& registry() const { return registry_; }

 private:
  RdmaSessionRegistry registry_;
};

}  // namespace qel::node::rpc::control
