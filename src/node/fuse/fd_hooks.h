#pragma once
// What a mount tells the local data API's descriptor bridge: opens and
// releases of file handles, its kernel notifier, its end, and the
// descriptor-control ioctls. Only the DFS mount has one.

#include <array>
#include <cstdint>
#include <functional>

#include "src/node/vfs/types.h"

namespace qel::node::fuse {

class FdHooks {
 public:
  virtual ~FdHooks() = default;
  // After a successful open or create.
  virtual void opened(std::uint64_t fuse_fh, std::uint64_t fuse_ino, vfs::types::BackendInode inode,
                      vfs::types::FileHandle fh, const vfs::types::CallerContext& caller,
                      std::uint32_t flags, bool cache) = 0;
  // Before the backend handle of `fuse_fh` is released.
  virtual void released(std::uint64_t fuse_fh) = 0;
  // Drops the kernel's cached data of an inode (0, 0: all); 0 or an errno.
  using Notifier = std::function<int(std::uint64_t ino, std::int64_t off, std::int64_t len)>;
  virtual void set_notifier(Notifier notifier) = 0;
  // The session's callbacks have finished.
  virtual void unmount() = 0;
  // 0 or EBADF.
  virtual int check_control(std::uint64_t fuse_ino, std::uint64_t fuse_fh) = 0;
  // Decodes the 64 input bytes and runs the command: 0 with `out` filled,
  // or an errno. `after` (may be empty) is run once the reply is sent.
  virtual int control(std::uint64_t fuse_fh, std::uint32_t uid, unsigned cmd, const void* in,
                      std::size_t in_size, std::array<std::uint8_t, 64>& out,
                      std::function<void()>& after) = 0;
};

}  // namespace qel::node::fuse
