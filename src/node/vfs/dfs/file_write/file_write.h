#pragma once
// The write slots of the DFS backend. Writes go through the write path when
// one is configured; without one the write slots answer
// NODE_VFS_UNIMPLEMENTED (ENOSYS). Writes of a file whose write lease
// another node holds go to the owner route.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "src/node/vfs/dfs/context/context.h"
#include "src/node/vfs/dfs/owner_route/owner_route.h"

namespace qel::node::vfs::dfs::file_write {

using types::CallerContext;
using types::CopyFileRangeRequest;
using types::WriteAdmissionMode;

class FileWrites : public context::Component {
 public:
  FileWrites(context::DfsContext& context, std::shared_ptr<owner_route::OwnerRoute> owner);

  // The backend's write slots, as `Backend` describes them.
  WriteAdmissionMode write_admission_mode(FileHandle fh);
  bool accepts_queued_writes(FileHandle fh);
  Result<std::size_t> write(const CallerContext& ctx, FileHandle fh, std::uint64_t offset,
                            std::span<const std::uint8_t> data);
  Result<std::size_t> write_with_options(const CallerContext& ctx, FileHandle fh,
                                         std::uint64_t offset, std::span<const std::uint8_t> data,
                                         bool kill_suidgid);
  Result<std::uint64_t> copy_file_range(const CallerContext& ctx,
                                        const CopyFileRangeRequest& request);
  Status flush(const CallerContext& ctx, FileHandle fh);
  Status fsync(const CallerContext& ctx, FileHandle fh, bool metadata);
  // fsync, then the version the handle's writes are committed in.
  Result<SyncReceipt> fsync_receipt(const CallerContext& ctx, FileHandle fh, bool metadata);
  Status release(const CallerContext& ctx, FileHandle fh);

  // A size change on this node: through the handle's write session, or a
  // short-lived one that is committed at once (truncate by path).
  Result<FileAttributes> resize_file(const qel::dfs::InodeId& id, std::uint64_t size,
                                     std::optional<FileHandle> fh, bool kill_suidgid);
  // A write session of this node (no write path: its writes borrow the
  // caller's thread).
  handles::DfsRemoteWriteSession local_write_session(const qel::dfs::InodeRecord& record,
                                                     const qel::dfs::WriteLease& lease,
                                                     std::uint32_t flags);

 private:
  // The handle's snapshot and its local write session for a write slot.
  Result<std::pair<handles::DfsFileHandleSnapshot, handles::DfsWriteSession>> write_target(
      FileHandle fh);

  std::shared_ptr<owner_route::OwnerRoute> owner_;
};

}  // namespace qel::node::vfs::dfs::file_write
