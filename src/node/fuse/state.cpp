/*
 * Keeps a forward and a reverse map between kernel inode numbers and backend inodes in step, next
 * to a table of open handles. Entries come in through the remember methods and leave when forget()
 * brings their lookup count to zero. A backend inode seen again after that gets a fresh number
 * from the counter. The root is set up once as inode 1 and takes no part in the counting.
 */
#include "src/node/fuse/state.h"

#include <limits>

namespace qel::node::fuse::state {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
}

FuseState::FuseState(vfs::types::BackendInode root) : root_(root) {
  inodes_[1] = NodeRecord{false, root, kMax};
  reverse_[root] = 1;
}

std::uint64_t FuseState::remember_backend_inode(vfs::types::BackendInode b) {
  if (b == root_) return 1;
  if (auto it = reverse_.find(b); it != reverse_.end()) return it->second;
  std::uint64_t ino = next_inode_++;
  reverse_[b] = ino;
  // Starts with no lookups; unless remember_entry adds one, the first forget of this number
  // removes it, whatever its count.
  inodes_[ino] = NodeRecord{true, b, 0};
  return ino;
}

std::uint64_t FuseState::remember_entry(vfs::types::BackendInode b) {
  std::uint64_t ino = remember_backend_inode(b);
  if (ino != 1) {
    auto& r = inodes_[ino];
    // Stays at the maximum, since wrapping to 0 would let the next forget drop an inode still in
    // use.
    if (r.lookups != kMax) ++r.lookups;
  }
  return ino;
}

void FuseState::forget(std::uint64_t ino, std::uint64_t n) {
  if (ino == 1) return;
  auto it = inodes_.find(ino);
  if (it == inodes_.end()) return;
  // Clamped: forgetting 99 of 1 leaves 0 and does not wrap.
  it->second.lookups -= std::min(it->second.lookups, n);
  if (it->second.lookups > 0) return;
  // Done while the iterator still gives the backend inode. A reverse entry left behind would hand
  // out a number that has no record.
  if (it->second.counted) reverse_.erase(it->second.backend);
  inodes_.erase(it);
}

std::optional<vfs::types::BackendInode> FuseState::backend_inode(std::uint64_t ino) const {
  auto it = inodes_.find(ino);
  if (it == inodes_.end()) return std::nullopt;
  return it->second.backend;
}

std::optional<std::uint64_t> FuseState::lookups(std::uint64_t ino) const {
  auto it = inodes_.find(ino);
  if (it == inodes_.end()) return std::nullopt;
  return it->second.lookups;
}

std::uint64_t FuseState::add_handle(std::uint64_t backend, HandleKind kind) {
  std::uint64_t fh = next_handle_;
  if (next_handle_ != kMax) ++next_handle_;
  handles_[fh] = HandleRecord{backend, kind};
  return fh;
}

std::optional<HandleRecord> FuseState::handle(std::uint64_t fh) const {
  auto it = handles_.find(fh);
  if (it == handles_.end()) return std::nullopt;
  return it->second;
}

std::optional<HandleRecord> FuseState::take_handle(std::uint64_t fh) {
  auto it = handles_.find(fh);
  if (it == handles_.end()) return std::nullopt;
  auto r = it->second;
  handles_.erase(it);
  return r;
}

}  // namespace qel::node::fuse::state
