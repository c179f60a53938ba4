#pragma once
// The node's table of RDMA data sessions and the one negotiation routine of
// every RDMA negotiation. This system has no RDMA data plane: negotiation
// answers without opening a session, so the table stays empty, but closing,
// lookup and sweeping follow their rules for whatever the table holds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "lib/protocol/meta/envelope.h"
#include "src/node/rpc/meta/roots/grpc_root_meta.h"

namespace qel::node::rpc::control {

using qel_protocol::meta::RpcStatus;

// The owner of a data session: a peer node in the transport's scope, or a
// peer holding access to one of this Home's owner roots.
struct PeerSessionIdentity {
  struct Transport {
    std::string node_id;
    std::uint64_t node_epoch = 0;
    bool operator==(const Transport&) const = default;
  };
  struct Owner {
    std::string node_id;
    qel::node::rpc::meta::roots::PresentedRootAccess access;
    bool operator==(const Owner& o) const;
  };
  std::variant<Transport, Owner> scope;

  static PeerSessionIdentity for_transport(std::string node_id, std::uint64_t node_epoch);
  static PeerSessionIdentity for_owner(std::string node_id,
                                       qel::node::rpc::meta::roots::PresentedRootAccess access);
  // Same form and every field equal.
  bool operator==(const PeerSessionIdentity&) const = default;
};

// One negotiated data session, shared by the table and by the operations
// that use it.
class RdmaSession {
 public:
  RdmaSession(std::optional<PeerSessionIdentity> identity,
              std::chrono::steady_clock::time_point last_used)
      : identity_(std::move(identity)), last_used_(last_used) {}

  const std::optional<PeerSessionIdentity>& identity() const { return identity_; }
  std::chrono::steady_clock::time_point last_used() const;
  void touch(std::chrono::steady_clock::time_point now);
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Set by the data plane that owns the session.
  void set_ready(bool v) { ready_.store(v, std::memory_order_release); }
  void set_poisoned(bool v) { poisoned_.store(v, std::memory_order_release); }

 private:
  const std::optional<PeerSessionIdentity> identity_;
  mutable std::mutex mu_;  // guards last_used_
  std::chrono::steady_clock::time_point last_used_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> poisoned_{false};
};

// A negotiation request and its reply, free of the wire types.
struct NegotiateRequest {
  std::string client_info;
  std::uint32_t capacity = 0;
  std::uint32_t handshake_version = 0;
};
struct NegotiateReply {
  std::uint64_t session_id = 0;
  std::string server_info;
  std::uint32_t capacity = 0;
  bool accepted = false;
  std::uint32_t handshake_version = 0;
  bool operator==(const NegotiateReply&) const = default;
};

inline constexpr std::uint32_t kHandshakeVersion = 1;

// Copies share one table and its lock. Every operation holds the table's
// lock only for its few map steps and never waits for anything else, so it
// may run on any thread, a runtime worker included.
class RdmaSessionRegistry {
 public:
  static constexpr std::chrono::seconds kDefaultTtl{600};

  static RdmaSessionRegistry create(
      std::optional<std::string> rdma_device,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());
  static RdmaSessionRegistry with_ttl(
      std::optional<std::string> rdma_device, std::chrono::nanoseconds ttl,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  const std::optional<std::string>& rdma_device() const { return rdma_device_; }
  std::chrono::nanoseconds ttl() const { return ttl_; }
  const std::shared_ptr<const qel::clock::Clock>& clock() const { return clock_; }

  // Removes the session unless it belongs to another identity (a bare
  // PERMISSION_DENIED status; the table is then unchanged). An id without
  // a session succeeds.
  [[nodiscard]] std::expected<void, RpcStatus> close_with_identity(
      std::uint64_t session_id, const std::optional<PeerSessionIdentity>& identity) const;
  [[nodiscard]] std::expected<void, RpcStatus> close_for(const PeerSessionIdentity& identity,
                                                         std::uint64_t session_id) const;
  // Drops poisoned sessions and those idle for the TTL or longer.
  void cleanup_expired() const;
  // The session of an id: NODE_RDMA_SESSION_UNKNOWN "unknown RDMA session".
  [[nodiscard]] qel_error::Result<std::shared_ptr<RdmaSession>> lookup(
      std::uint64_t session_id) const;
  // Enters a session opened by an RDMA data plane; false when the id is
  // taken.
  [[nodiscard]] bool insert(std::uint64_t session_id, std::shared_ptr<RdmaSession> session) const;
  std::size_t size() const;

 private:
  struct Table {
    std::mutex mu;
    std::map<std::uint64_t, std::shared_ptr<RdmaSession>> sessions;
  };
  RdmaSessionRegistry(std::optional<std::string> device, std::chrono::nanoseconds ttl,
                      std::shared_ptr<const qel::clock::Clock> clock)
      : rdma_device_(std::move(device)),
        ttl_(ttl),
        clock_(std::move(clock)),
        table_(std::make_shared<Table>()) {}

  std::optional<std::string> rdma_device_;
  std::chrono::nanoseconds ttl_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  std::shared_ptr<Table> table_;
};

// Answers every RDMA negotiation: no session is opened and the inputs are
// not looked at; the reply carries only the handshake version. Never fails.
[[nodiscard]] NegotiateReply negotiate_rdma(std::optional<std::string> rdma_device,
                                            NegotiateRequest request,
                                            std::optional<PeerSessionIdentity> identity,
                                            const RdmaSessionRegistry& registry);

}  // namespace qel::node::rpc::control
