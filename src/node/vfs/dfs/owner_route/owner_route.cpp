#include "src/node/vfs/dfs/owner_route/owner_route.h"

#include <string>

namespace qel::node::vfs::dfs::owner_route {

namespace {

namespace code = qel_error::code;
using qel_error::Error;

// Builds the error shared by the refusing methods. For example, "write at the owner node" becomes
// "DFS write at the owner node needs a part this node does not have yet".
std::unexpected<Error> missing_part(std::string_view what) {
  return std::unexpected(
      Error::coded(code::NODE_VFS_UNIMPLEMENTED,
                   "DFS " + std::string(what) + " needs a part this node does not have yet"));
}

class Absent final : public OwnerRoute {
 public:
  Result<std::optional<LockRequest>> getlk(const types::CallerContext&, types::BackendInode,
                                           types::FileHandle, const LockRequest&) override {
    return missing_part("advisory locks");
  }
  Status setlk(const types::CallerContext&, types::BackendInode, types::FileHandle,
               const LockRequest&, const LockWaiterId&) override {
    return missing_part("advisory locks");
  }
  // With no lock ever granted, releasing is a no-op.
  Status cancel_lock_wait(const LockWaiterId&) override { return {}; }
  // Succeeds whatever the handle, owner or flock flag, so cleanup code can call it without first
  // checking whether locks are supported.
  Status release_locks(const types::CallerContext&, types::BackendInode, types::FileHandle,
                       const types::FileLockOwner&, bool) override {
    return {};
  }
  Status release_lock_session(std::string_view) override { return {}; }

  Result<types::FileHandle> open_write(const qel::dfs::InodeRecord&, const qel::dfs::WriteLease&,
                                       std::uint32_t) override {
    return missing_part("write open at the owner node");
  }
  Result<types::FileAttributes> truncate(const qel::dfs::InodeRecord&, const qel::dfs::WriteLease&,
                                         std::uint64_t) override {
    return missing_part("truncate at the owner node");
  }
  Result<std::size_t> write(types::FileHandle, std::uint64_t,
                            std::span<const std::uint8_t>) override {
    return missing_part("write at the owner node");
  }
};

}  // namespace

// Each call makes a new object; as these hold no state, separate instances behave alike.
std::shared_ptr<OwnerRoute> absent() { return std::make_shared<Absent>(); }

}  // namespace qel::node::vfs::dfs::owner_route
