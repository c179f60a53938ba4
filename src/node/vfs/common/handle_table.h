#pragma once
// The open files and directories of a mount. File handles live in 64 shards
// chosen by the number's low six bits; an index by inode (64 shards by the
// fixed inode-id hash, weak references) reaches every open handle of one
// file. File and directory handles draw their numbers from one counter.
//
// `File` has a `const Id inode` and a `std::atomic<bool> closed` (set when
// the handle is removed); `Directory` is any type. A file system keeps its
// own per-handle state in them.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/dfs/types.h"
#include "src/node/vfs/common/sharded.h"

namespace qel::node::vfs::common::handle_table {

template <class File, class Directory, class Id = qel::dfs::InodeId>
class HandleTable {
 public:
  HandleTable() = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  static std::size_t inode_shard(const Id& inode) { return sharded::shard_of(inode); }

  std::uint64_t next_handle() { return next_handle_.fetch_add(1, std::memory_order_relaxed); }

  std::shared_ptr<File> get(std::uint64_t number) const {
    const auto& shard = handle_shards_[number & (kShards - 1)];
    std::shared_lock guard(shard.lock);
    auto it = shard.map.find(number);
    return it == shard.map.end() ? nullptr : it->second;
  }

  // Publishes `handle` under `number`; false (and nothing changed) when the
  // number is in use. `prepare` runs under the inode's index lock before
  // the handle becomes visible, so that it is ordered against
  // `for_each_of_inode`.
  template <class Prepare>
  bool insert(std::uint64_t number, std::shared_ptr<File> handle, Prepare&& prepare) {
    auto& index = inode_index_[inode_shard(handle->inode)];
    std::lock_guard index_guard(index.lock);
    prepare(*handle);
    auto& shard = handle_shards_[number & (kShards - 1)];
    std::unique_lock shard_guard(shard.lock);
    if (shard.map.contains(number)) return false;
    index.map[handle->inode][number] = handle;
    shard.map.emplace(number, std::move(handle));
    return true;
  }

  // The removed handle, marked closed; null for an unknown number.
  std::shared_ptr<File> remove(std::uint64_t number) {
    auto found = get(number);
    if (!found) return nullptr;
    auto& index = inode_index_[inode_shard(found->inode)];
    std::lock_guard index_guard(index.lock);
    std::shared_ptr<File> taken;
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

  // The open handles of `inode`, in number order.
  std::vector<std::shared_ptr<File>> for_inode(const Id& inode) const {
    std::vector<std::shared_ptr<File>> out;
    for_each_of_inode(inode, [&](const std::shared_ptr<File>& h) { out.push_back(h); });
    return out;
  }

  // Calls `f` with each open handle of `inode` under the inode's index lock.
  template <class F>
  void for_each_of_inode(const Id& inode, F&& f) const {
    const auto& index = inode_index_[inode_shard(inode)];
    std::lock_guard guard(index.lock);
    if (auto it = index.map.find(inode); it != index.map.end()) {
      for (const auto& [n, weak] : it->second) {
        if (auto h = weak.lock()) f(h);
      }
    }
  }

  std::vector<std::pair<std::uint64_t, std::shared_ptr<File>>> snapshot() const {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<File>>> out;
    for (const auto& shard : handle_shards_) {
      std::shared_lock guard(shard.lock);
      for (const auto& [n, h] : shard.map) out.emplace_back(n, h);
    }
    return out;
  }

  // Directory handles.
  void insert_directory(std::uint64_t number, std::shared_ptr<Directory> dir) {
    std::lock_guard guard(directories_lock_);
    directories_[number] = std::move(dir);
  }
  std::shared_ptr<Directory> directory(std::uint64_t number) const {
    std::lock_guard guard(directories_lock_);
    auto it = directories_.find(number);
    return it == directories_.end() ? nullptr : it->second;
  }
  std::shared_ptr<Directory> remove_directory(std::uint64_t number) {
    std::lock_guard guard(directories_lock_);
    auto it = directories_.find(number);
    if (it == directories_.end()) return nullptr;
    auto dir = std::move(it->second);
    directories_.erase(it);
    return dir;
  }

  // Entries kept in the tables, for diagnostics.
  std::size_t file_count() const {
    std::size_t n = 0;
    for (const auto& shard : handle_shards_) {
      std::shared_lock guard(shard.lock);
      n += shard.map.size();
    }
    return n;
  }
  std::size_t directory_count() const {
    std::lock_guard guard(directories_lock_);
    return directories_.size();
  }

 private:
  struct HandleShard {
    mutable std::shared_mutex lock;
    std::unordered_map<std::uint64_t, std::shared_ptr<File>> map;
  };
  struct IndexShard {
    mutable std::mutex lock;
    std::unordered_map<Id, std::map<std::uint64_t, std::weak_ptr<File>>> map;
  };
  static constexpr std::size_t kShards = 64;

  std::array<HandleShard, kShards> handle_shards_;
  std::array<IndexShard, kShards> inode_index_;
  std::atomic<std::uint64_t> next_handle_{1};
  mutable std::mutex directories_lock_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Directory>> directories_;
};

}  // namespace qel::node::vfs::common::handle_table
