/*
 * Hands out kernel-facing numbers for inode ids through two sharded maps, one per direction: known
 * ids are answered from by_id_ alone, and creation_ serialises the adding of new pairs.
 */
#include "src/node/vfs/common/inode_map.h"

namespace qel::node::vfs::common::inode_map {

InodeMap::InodeMap() {
  (void)by_id_.insert(InodeId(std::string("1")), 1);
  (void)by_number_.insert(1, InodeId(std::string("1")));
}

qel_error::Result<std::optional<BackendInode>> InodeMap::lookup(const InodeId& id) const {
  return by_id_.get(id);
}

qel_error::Result<BackendInode> InodeMap::get_or_create(const InodeId& id) {
  // The lookup is repeated under creation_, so two threads that both missed the same new id end up
  // with one number.
  std::lock_guard creation(creation_);
  if (auto found = by_id_.get(id)) return *found;
  const BackendInode number = next_.fetch_add(1, std::memory_order_relaxed);
  // Lock order: creation lock, the id's shard, the number's shard.
  auto& id_shard = by_id_.shard_for(id);
  auto& number_shard = by_number_.shard_for(number);
  // Both shard locks are held across the two inserts, so the two directions of a new pair appear
  // together.
  std::unique_lock id_guard(id_shard.lock);
  std::unique_lock number_guard(number_shard.lock);
  number_shard.map.emplace(number, id);
  id_shard.map.emplace(id, number);
  return number;
}

qel_error::Result<BackendInode> InodeMap::backend_inode(const InodeId& id) {
  if (auto found = by_id_.get(id)) return *found;
  return get_or_create(id);
}

qel_error::Result<InodeId> InodeMap::inode_id(BackendInode number) const {
  if (auto found = by_number_.get(number)) return std::move(*found);
  return std::unexpected(qel_error::Error::coded(qel_error::code::NODE_DFS_STALE_HANDLE,
                                                 "DFS mount inode is no longer known"));
}

}  // namespace qel::node::vfs::common::inode_map
