#pragma once
// Where the DFS backend hands an operation to the node that owns the file:
// advisory locks, and writes and truncates of a file whose write lease
// another node holds. The owner gateway implements it; until then `absent()`
// answers as a node without one: lock requests and owner writes are
// NODE_VFS_UNIMPLEMENTED, releasing locks and cancelling waits (none was
// ever granted) succeed.

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "lib/error/error.h"
#include "src/dfs/namespace.h"
#include "src/dfs/policy.h"
#include "src/node/vfs/backend.h"

namespace qel::node::vfs::dfs::owner_route {

using qel_error::Result;
using qel_error::Status;

class OwnerRoute {
 public:
  virtual ~OwnerRoute() = default;

  // The backend's lock slots. May block on the owner; any thread.
  [[nodiscard]] virtual Result<std::optional<LockRequest>> getlk(const types::CallerContext& ctx,
                                                                 types::BackendInode ino,
                                                                 types::FileHandle fh,
                                                                 const LockRequest& request) = 0;
  [[nodiscard]] virtual Status setlk(const types::CallerContext& ctx, types::BackendInode ino,
                                     types::FileHandle fh, const LockRequest& request,
                                     const LockWaiterId& waiter) = 0;
  [[nodiscard]] virtual Status cancel_lock_wait(const LockWaiterId& waiter) = 0;
  [[nodiscard]] virtual Status release_locks(const types::CallerContext& ctx,
                                             types::BackendInode ino, types::FileHandle fh,
                                             const types::FileLockOwner& owner, bool flock) = 0;
  [[nodiscard]] virtual Status release_lock_session(std::string_view session) = 0;

  // A write open of `record` under `lease` held by another node; the
  // handle. May block on the owner; any thread.
  [[nodiscard]] virtual Result<types::FileHandle> open_write(const qel::dfs::InodeRecord& record,
                                                             const qel::dfs::WriteLease& lease,
                                                             std::uint32_t flags) = 0;
  // A truncate by path of a file whose write lease `lease` another node
  // holds; the attributes after it.
  [[nodiscard]] virtual Result<types::FileAttributes> truncate(const qel::dfs::InodeRecord& record,
                                                               const qel::dfs::WriteLease& lease,
                                                               std::uint64_t size) = 0;
  // A write through a handle whose write session is at the owner; the bytes
  // written.
  [[nodiscard]] virtual Result<std::size_t> write(types::FileHandle fh, std::uint64_t offset,
                                                  std::span<const std::uint8_t> data) = 0;
};

// The route of a node without an owner gateway.
std::shared_ptr<OwnerRoute> absent();

}  // namespace qel::node::vfs::dfs::owner_route
