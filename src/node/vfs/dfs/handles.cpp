/*
 * Keeps the open files and directories of the DFS backend, looked up by handle number. Sharded
 * maps own the file handles, and a second index, sharded by inode, holds weak references so that
 * the handles of one file are found together. Insert and remove take the index lock first and the
 * shard lock inside it, while a lookup by number takes the shard lock alone. A snapshot copies a
 * handle's state under the handle's own lock and refuses a closed one. Directory handles live in
 * one map under one mutex.
 */
#include "src/node/vfs/dfs/handles.h"

#include "src/node/vfs/common/sharded.h"
#include "src/node/vfs/dfs/util.h"

namespace qel::node::vfs::dfs::handles {

DfsHandle::DfsHandle(DfsFileHandle from)
    : inode(std::move(from.inode)), flags(from.flags), lazy_fill_writer(from.lazy_fill_writer) {
  // Record and GC pin share one immutable view, so a reader that copied the pointer keeps both
  // alive after the handle moves on to another view.
  state.view = std::make_shared<const OpenedView>(
      OpenedView{std::move(from.record), std::move(from.gc_pin)});
  state.page_identity = std::move(from.page_identity);
  state.write = std::move(from.write);
}

qel_error::Result<DfsFileHandleSnapshot> DfsFileHandleSnapshot::from_handle(
    std::shared_ptr<DfsHandle> handle) {
  // One hold of the lock makes the copied session, view and generations belong to the same moment.
  // Removal sets the closed flag without this lock, so a handle may close right after its
  // snapshot.
  std::lock_guard guard(handle->lock);
  if (handle->closed.load()) {
    return std::unexpected(util::stale("DFS file handle is no longer open"));
  }
  DfsFileHandleSnapshot s;
  s.inode = handle->inode;
  s.write = handle->state.write;
  s.view = handle->state.view;
  s.native_generation = handle->state.native_generation;
  s.native_invalidations = handle->state.native_invalidations;
  s.flags = handle->flags;
  // Moved last because the lines above read through it; the guard's mutex lives on in the handle
  // that the snapshot now owns.
  s.handle = std::move(handle);
  return s;
}

std::size_t DfsHandleTable::inode_shard(const InodeId& inode) {
  return sharded::shard_of_text(inode.str());
}

std::shared_ptr<DfsHandle> DfsHandleTable::get(std::uint64_t number) const {
  const auto& shard = handle_shards_[number & (kShards - 1)];
  std::shared_lock guard(shard.lock);
  auto it = shard.map.find(number);
  return it == shard.map.end() ? nullptr : it->second;
}

qel_error::Status DfsHandleTable::insert(std::uint64_t number, DfsFileHandle from, bool dynamic) {
  auto handle = std::make_shared<DfsHandle>(std::move(from));
  auto& index = inode_index_[inode_shard(handle->inode)];
  // Held across both inserts, so a concurrent walk of this inode's handles sees the new one
  // completely or not at all.
  std::lock_guard index_guard(index.lock);
  // The write-state and remote-provider lookups join here with the write path.
  handle->dynamic.store(dynamic);
  auto& shard = handle_shards_[number & (kShards - 1)];
  std::unique_lock shard_guard(shard.lock);
  // Tested before either map changes, so a refused number leaves the table as it was.
  if (shard.map.contains(number)) {
    return std::unexpected(util::unavailable("DFS file handle identity exhausted"));
  }
  index.map[handle->inode][number] = handle;
  shard.map.emplace(number, std::move(handle));
  return {};
}

std::shared_ptr<DfsHandle> DfsHandleTable::remove(std::uint64_t number) {
  // This first lookup only learns the inode, because the index lock must come before the shard
  // lock. The shard is searched again below, since another remove may have won meanwhile; the
  // loser returns null.
  auto found = get(number);
  if (!found) return nullptr;
  auto& index = inode_index_[inode_shard(found->inode)];
  std::lock_guard index_guard(index.lock);
  std::shared_ptr<DfsHandle> taken;
  {
    auto& shard = handle_shards_[number & (kShards - 1)];
    std::unique_lock shard_guard(shard.lock);
    auto it = shard.map.find(number);
    if (it != shard.map.end()) {
      taken = std::move(it->second);
      shard.map.erase(it);
    }
  }
  if (taken) taken->closed.store(true);
  if (auto it = index.map.find(found->inode); it != index.map.end()) {
    it->second.erase(number);
    if (it->second.empty()) index.map.erase(it);
  }
  return taken;
}

std::vector<std::shared_ptr<DfsHandle>> DfsHandleTable::for_inode(const InodeId& inode) const {
  std::vector<std::shared_ptr<DfsHandle>> out;
  const auto& index = inode_index_[inode_shard(inode)];
  std::lock_guard guard(index.lock);
  if (auto it = index.map.find(inode); it != index.map.end()) {
    for (const auto& [n, weak] : it->second) {
      if (auto h = weak.lock()) out.push_back(std::move(h));
    }
  }
  return out;
}

void DfsHandleTable::mark_dynamic(const InodeId& inode) {
  auto& index = inode_index_[inode_shard(inode)];
  std::lock_guard guard(index.lock);
  if (auto it = index.map.find(inode); it != index.map.end()) {
    for (const auto& [n, weak] : it->second) {
      if (auto h = weak.lock()) h->dynamic.store(true);
    }
  }
}

std::vector<std::pair<std::uint64_t, std::shared_ptr<DfsHandle>>> DfsHandleTable::snapshot() const {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<DfsHandle>>> out;
  // Shards are locked one after another, so the result is not a picture of a single moment.
  for (const auto& shard : handle_shards_) {
    std::shared_lock guard(shard.lock);
    for (const auto& [n, h] : shard.map) out.emplace_back(n, h);
  }
  return out;
}

void DfsHandleTable::insert_directory(std::uint64_t number,
                                      std::shared_ptr<DfsDirectoryHandle> dir) {
  std::lock_guard guard(directories_lock_);
  directories_[number] = std::move(dir);
}

std::shared_ptr<DfsDirectoryHandle> DfsHandleTable::directory(std::uint64_t number) const {
  std::lock_guard guard(directories_lock_);
  auto it = directories_.find(number);
  return it == directories_.end() ? nullptr : it->second;
}

std::shared_ptr<DfsDirectoryHandle> DfsHandleTable::remove_directory(std::uint64_t number) {
  std::lock_guard guard(directories_lock_);
  auto it = directories_.find(number);
  if (it == directories_.end()) return nullptr;
  auto dir = std::move(it->second);
  directories_.erase(it);
  return dir;
}

std::size_t DfsHandleTable::file_count() const {
  std::size_t n = 0;
  for (const auto& shard : handle_shards_) {
    std::shared_lock guard(shard.lock);
    n += shard.map.size();
  }
  return n;
}

std::size_t DfsHandleTable::directory_count() const {
  std::lock_guard guard(directories_lock_);
  return directories_.size();
}

}  // namespace qel::node::vfs::dfs::handles
