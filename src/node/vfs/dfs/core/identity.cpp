/*
 * Makes operation ids that differ within a session through a shared counter, and turns away inode
 * records of a namespace other than this node's.
 */
#include "src/node/vfs/dfs/core/identity.h"

#include <utility>

namespace qel::node::vfs::dfs::identity {

NodeIdentity::NodeIdentity(qel::dfs::NamespaceId ns, std::string node_id, std::string session_id,
                           std::shared_ptr<const qel::clock::Clock> clock)
    : namespace_(std::move(ns)),
      node_id_(std::move(node_id)),
      session_id_(std::move(session_id)),
      clock_(std::move(clock)) {}

qel::dfs::OperationId NodeIdentity::operation_id(std::string_view kind) {
  // The counter is shared by all kinds, so numbers within one kind may have gaps. Session "s1",
  // kind "create" and counter 7 give the part "s1-create-7", which timed_request_id then combines
  // with the time.
  const std::uint64_t n = next_counter();
  std::string part = session_id_;
  part += '-';
  part += kind;
  part += '-';
  part += std::to_string(n);
  return qel::dfs::OperationId(qel::clock::timed_request_id(*clock_, std::move(part)));
}

qel_error::Result<qel::dfs::InodeRecord> NodeIdentity::validate_inode(
    qel::dfs::InodeRecord record) const {
  if (record.namespace_id != namespace_) {
    return qel_error::fail(qel_error::code::NODE_VFS_INVALID,
                           "Meta returned an inode from another DFS namespace");
  }
  return record;
}

}  // namespace qel::node::vfs::dfs::identity
