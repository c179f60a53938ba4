#pragma once
// The node's DFS identity: the namespace it serves, its node id and
// registration session, and the counter behind every operation id it sends.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/dfs/namespace.h"
#include "src/dfs/policy.h"
#include "src/dfs/types.h"

namespace qel::node::vfs::dfs::identity {

class NodeIdentity {
 public:
  NodeIdentity(qel::dfs::NamespaceId ns, std::string node_id, std::string session_id,
               std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  const qel::dfs::NamespaceId& namespace_id() const { return namespace_; }
  const std::string& node_id() const { return node_id_; }
  const std::string& session_id() const { return session_id_; }
  const qel::clock::Clock& clock() const { return *clock_; }

  // "qel1-<unix ms>-<session>-<kind>-<counter>"; each call takes a new
  // counter value (the first is 1). A clock before 1970 gives time 0.
  qel::dfs::OperationId operation_id(std::string_view kind);
  // The next counter value alone (write-session ids use it too).
  std::uint64_t next_counter() { return next_operation_.fetch_add(1, std::memory_order_relaxed); }

  // The record unchanged when it is of this namespace, else NODE_VFS_INVALID
  // "Meta returned an inode from another DFS namespace".
  [[nodiscard]] qel_error::Result<qel::dfs::InodeRecord> validate_inode(
      qel::dfs::InodeRecord record) const;

  // Whether a lease was granted to this node session.
  bool owns(const qel::dfs::WriteLease& lease) const {
    return lease.owner_node_id == node_id_ && lease.owner_session_id == session_id_;
  }

 private:
  qel::dfs::NamespaceId namespace_;
  std::string node_id_;
  std::string session_id_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  std::atomic<std::uint64_t> next_operation_{1};
};

}  // namespace qel::node::vfs::dfs::identity
