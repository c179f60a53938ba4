#pragma once
// The two-way map between DFS inode ids and the 64-bit numbers the kernel
// sees. Entries are never removed and numbers never reused: a number stays
// valid until the process ends. The root is "1" <-> 1; new numbers start
// at 2.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "lib/error/error.h"
#include "src/dfs/types.h"
#include "src/node/vfs/common/sharded.h"
#include "src/node/vfs/types.h"

namespace qel::node::vfs::common::inode_map {

using qel::dfs::InodeId;
using types::BackendInode;

class InodeMap {
 public:
  InodeMap();

  [[nodiscard]] qel_error::Result<std::optional<BackendInode>> lookup(const InodeId& id) const;
  // The id's number, giving it the next one on first sight.
  [[nodiscard]] qel_error::Result<BackendInode> get_or_create(const InodeId& id);
  // lookup, then get_or_create when absent.
  [[nodiscard]] qel_error::Result<BackendInode> backend_inode(const InodeId& id);
  // NODE_DFS_STALE_HANDLE "DFS mount inode is no longer known" for a number
  // never handed out.
  [[nodiscard]] qel_error::Result<InodeId> inode_id(BackendInode number) const;

  std::size_t len() const { return by_number_.len(); }

 private:
  sharded::ShardedMap<InodeId, BackendInode> by_id_;
  sharded::ShardedMap<BackendInode, InodeId> by_number_;
  std::mutex creation_;
  std::atomic<std::uint64_t> next_{2};
};

}  // namespace qel::node::vfs::common::inode_map
