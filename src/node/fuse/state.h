#pragma once
// FuseState: the kernel's inode and file-handle numbers of one mount against
// the backend's. Kernel inode 1 is the root; numbers are never reused while
// the mount lives. Not locked itself: QelFuse guards it with one mutex.

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "src/node/vfs/types.h"

namespace qel::node::fuse::state {

struct NodeRecord {
  bool counted = true;  // clear only for the root
  vfs::types::BackendInode backend = 0;
  std::uint64_t lookups = 0;
};

enum class HandleKind : std::uint8_t { File = 0, InlineFile = 1, Directory = 2 };

struct HandleRecord {
  std::uint64_t backend = 0;
  HandleKind kind = HandleKind::File;
  bool is_file() const { return kind != HandleKind::Directory; }
};

class FuseState {
 public:
  explicit FuseState(vfs::types::BackendInode root);

  std::uint64_t remember_backend_inode(vfs::types::BackendInode b);
  // remember + one lookup reference (not for the root).
  std::uint64_t remember_entry(vfs::types::BackendInode b);
  void forget(std::uint64_t ino, std::uint64_t n);
  std::optional<vfs::types::BackendInode> backend_inode(std::uint64_t ino) const;
  std::optional<std::uint64_t> lookups(std::uint64_t ino) const;

  std::uint64_t add_handle(std::uint64_t backend, HandleKind kind);
  std::optional<HandleRecord> handle(std::uint64_t fh) const;
  std::optional<HandleRecord> take_handle(std::uint64_t fh);
  void put_handle(std::uint64_t fh, HandleRecord r) { handles_[fh] = r; }

 private:
  std::unordered_map<std::uint64_t, NodeRecord> inodes_;
  std::unordered_map<vfs::types::BackendInode, std::uint64_t> reverse_;
  std::unordered_map<std::uint64_t, HandleRecord> handles_;
  vfs::types::BackendInode root_;
  std::uint64_t next_inode_ = 2;
  std::uint64_t next_handle_ = 1;
};

}  // namespace qel::node::fuse::state
