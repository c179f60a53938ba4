/*
 * Keeps RDMA sessions in a mutex-guarded map keyed by session id and removes them when their owner
 * closes them, or once they are poisoned or idle too long. Copies of a registry share the table,
 * so a session inserted through one copy can be closed through another. Sweeping takes a session's
 * own lock inside the table's, so code holding a session lock must not call into the registry.
 */
#include "src/node/rpc/control/rdma_registry.h"

#include <vector>

namespace qel::node::rpc::control {

// Access to the same root still counts as another owner when the fencing token, root epoch or
// access generation differs, so a later access can't close a session opened under an earlier one.
bool PeerSessionIdentity::Owner::operator==(const Owner& o) const {
  const auto& a = access;
  const auto& b = o.access;
  return node_id == o.node_id && a.root_id == b.root_id && a.holder_node_id == b.holder_node_id &&
         a.home_node_id == b.home_node_id && a.session_id == b.session_id &&
         a.fencing_token == b.fencing_token && a.home_session_id == b.home_session_id &&
         a.root_epoch == b.root_epoch && a.access_generation == b.access_generation;
}

PeerSessionIdentity PeerSessionIdentity::for_transport(std::string node_id,
                                                       std::uint64_t node_epoch) {
  return PeerSessionIdentity{Transport{std::move(node_id), node_epoch}};
}

PeerSessionIdentity PeerSessionIdentity::for_owner(
    std::string node_id, qel::node::rpc::meta::roots::PresentedRootAccess access) {
  return PeerSessionIdentity{Owner{std::move(node_id), std::move(access)}};
}

std::chrono::steady_clock::time_point RdmaSession::last_used() const {
  std::lock_guard lock(mu_);
  return last_used_;
}

void RdmaSession::touch(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  last_used_ = now;
}

RdmaSessionRegistry RdmaSessionRegistry::create(std::optional<std::string> rdma_device,
                                                std::shared_ptr<const qel::clock::Clock> clock) {
  return with_ttl(std::move(rdma_device), kDefaultTtl, std::move(clock));
}

RdmaSessionRegistry RdmaSessionRegistry::with_ttl(std::optional<std::string> rdma_device,
                                                  std::chrono::nanoseconds ttl,
                                                  std::shared_ptr<const qel::clock::Clock> clock) {
  return RdmaSessionRegistry(std::move(rdma_device), ttl, std::move(clock));
}

std::expected<void, RpcStatus> RdmaSessionRegistry::close_with_identity(
    std::uint64_t session_id, const std::optional<PeerSessionIdentity>& identity) const {
  // Locals are destroyed in reverse order, so declaring this before the lock frees the mutex
  // first; a session's destructor then doesn't hold up the table.
  std::shared_ptr<RdmaSession> dropped;  // released after the lock
  std::lock_guard lock(table_->mu);
  auto it = table_->sessions.find(session_id);
  if (it == table_->sessions.end()) return {};
  // Both sides are optionals: a missing identity matches only a session that has none.
  if (it->second->identity() != identity) {
    return std::unexpected(
        RpcStatus{7, "RDMA close identity does not match session owner", {}, {}});
  }
  dropped = std::move(it->second);
  table_->sessions.erase(it);
  return {};
}

std::expected<void, RpcStatus> RdmaSessionRegistry::close_for(const PeerSessionIdentity& identity,
                                                              std::uint64_t session_id) const {
  return close_with_identity(session_id, identity);
}

void RdmaSessionRegistry::cleanup_expired() const {
  const auto now = clock_->steady_now();
  std::vector<std::shared_ptr<RdmaSession>> dropped;  // released after the lock
  std::lock_guard lock(table_->mu);
  for (auto it = table_->sessions.begin(); it != table_->sessions.end();) {
    const auto& session = it->second;
    bool remove = session->poisoned();
    if (!remove) {
      const auto last = session->last_used();
      // A touch may land after now was read, leaving last ahead of it; that counts as zero idle
      // time. With a TTL of 600 s, 599 s idle stays and 600 s goes.
      const auto idle = last > now ? std::chrono::nanoseconds(0) : now - last;
      remove = idle >= ttl_;
    }
    if (remove) {
      dropped.push_back(std::move(it->second));
      it = table_->sessions.erase(it);
    } else {
      ++it;
    }
  }
}

qel_error::Result<std::shared_ptr<RdmaSession>> RdmaSessionRegistry::lookup(
    std::uint64_t session_id) const {
  std::lock_guard lock(table_->mu);
  auto it = table_->sessions.find(session_id);
  if (it == table_->sessions.end()) {
    return qel_error::fail(qel_error::code::NODE_RDMA_SESSION_UNKNOWN, "unknown RDMA session");
  }
  // The caller shares ownership, so the session object outlives its removal from the table.
  return it->second;
}

bool RdmaSessionRegistry::insert(std::uint64_t session_id,
                                 std::shared_ptr<RdmaSession> session) const {
  std::lock_guard lock(table_->mu);
  // try_emplace leaves an existing entry alone, so a duplicate id never replaces a session.
  return table_->sessions.try_emplace(session_id, std::move(session)).second;
}

std::size_t RdmaSessionRegistry::size() const {
  std::lock_guard lock(table_->mu);
  return table_->sessions.size();
}

NegotiateReply negotiate_rdma(std::optional<std::string>, NegotiateRequest,
                              std::optional<PeerSessionIdentity>, const RdmaSessionRegistry&) {
  // The untouched defaults are the answer: session_id 0 and accepted false.
  NegotiateReply reply;
  reply.handshake_version = kHandshakeVersion;
  return reply;
}

}  // namespace qel::node::rpc::control
