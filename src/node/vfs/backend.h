#pragma once
// Backend: the file-system interface behind every FUSE mount of the node,
// also used without FUSE by the local data API and the connectors.
//
// Every operation is synchronous, may block the calling thread and may be
// called from many threads at once, for the same or different inodes and
// handles; an implementation protects its own tables. Arguments are borrowed
// for the duration of the call unless said otherwise. Errors come back
// unchanged; the interface adds no wrapping.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "src/node/vfs/types.h"

namespace qel::dfs::lazy_source {
struct LazyFileSpec;
}

namespace qel::node::vfs {

using qel_error::Result;
using qel_error::Status;
using namespace types;  // NOLINT: the value types are the interface's vocabulary
using locks::LockRequest;
using locks::LockWaiterId;

// Where an asynchronous read delivers its outcome. The backend keeps the
// target alive until its read has finished and calls complete() exactly once,
// from any thread.
class ReadCompletionTarget {
 public:
  virtual ~ReadCompletionTarget() = default;
  virtual void complete(Result<SharedBytes> data) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Lazy files (connectors). Default: unimplemented.
  virtual Result<BackendEntry> prepare_lazy_file(const CallerContext& ctx, BackendInode parent,
                                                 std::string_view name,
                                                 const qel::dfs::lazy_source::LazyFileSpec& spec);
  // True when the final name already names another file. Default: rename
  // without replace, tolerant of an earlier attempt that got through.
  virtual Result<bool> publish_prepared(const CallerContext& ctx, BackendInode parent,
                                        std::string_view prepared_name, std::string_view final_name,
                                        BackendInode prepared);
  virtual BackendInode root_inode() = 0;
  // Capability queries: answered from local tables, never remote.
  virtual WriteAdmissionMode write_admission_mode(FileHandle fh);
  virtual bool accepts_queued_writes(FileHandle fh);
  virtual std::optional<PageCacheIdentity> page_cache_identity(FileHandle fh);
  virtual bool fixed_read_view(FileHandle fh);
  virtual bool supports_parallel_reads(FileHandle fh);
  virtual bool supports_killpriv_v2() = 0;
  virtual bool supports_advisory_locks() = 0;
  // Locks; the FUSE layer answers kernel lock requests itself.
  virtual Result<std::optional<LockRequest>> getlk(const CallerContext& ctx, BackendInode ino,
                                                   FileHandle fh, const LockRequest& request) = 0;
  virtual Status setlk(const CallerContext& ctx, BackendInode ino, FileHandle fh,
                       const LockRequest& request, const LockWaiterId& waiter) = 0;
  virtual Status cancel_lock_wait(const LockWaiterId& waiter) = 0;
  virtual Status release_locks(const CallerContext& ctx, BackendInode ino, FileHandle fh,
                               const FileLockOwner& owner, bool flock) = 0;
  virtual Status release_lock_session(std::string_view session) = 0;
  // Namespace and attributes.
  virtual Result<BackendEntry> lookup(const CallerContext& ctx, BackendInode parent,
                                      std::string_view name) = 0;
  virtual Result<FileAttributes> getattr(const CallerContext& ctx, BackendInode ino,
                                         std::optional<FileHandle> fh) = 0;
  virtual Result<FsStats> statfs(const CallerContext& ctx, BackendInode ino) = 0;
  // setattr is setattr_with_options with both flags false.
  virtual Result<FileAttributes> setattr(const CallerContext& ctx, BackendInode ino,
                                         std::optional<FileHandle> fh,
                                         const SetAttrChanges& changes) = 0;
  virtual Result<FileAttributes> setattr_with_options(const CallerContext& ctx, BackendInode ino,
                                                      std::optional<FileHandle> fh,
                                                      const SetAttrChanges& changes,
                                                      bool kernel_mode_clear,
                                                      bool timestamps_now) = 0;
  virtual Result<CreatedFile> create(const CallerContext& ctx, BackendInode parent,
                                     std::string_view name, std::uint32_t mode,
                                     std::int32_t flags) = 0;
  virtual Result<CreatedFile> create_with_options(const CallerContext& ctx, BackendInode parent,
                                                  std::string_view name, std::uint32_t mode,
                                                  std::int32_t flags, bool kill_suidgid) = 0;
  virtual Result<BackendEntry> mknod(const CallerContext& ctx, BackendInode parent,
                                     std::string_view name, FileKind kind, std::uint64_t rdev,
                                     std::uint32_t perm) = 0;
  virtual Result<FileHandle> open(const CallerContext& ctx, BackendInode ino,
                                  std::int32_t flags) = 0;
  virtual Result<FileHandle> open_with_options(const CallerContext& ctx, BackendInode ino,
                                               std::int32_t flags, bool kill_suidgid) = 0;
  // Reads into `buf`; answers the count read (0 at the end of the file).
  virtual Result<std::size_t> read(const CallerContext& ctx, FileHandle fh, std::uint64_t offset,
                                   std::span<std::uint8_t> buf) = 0;
  // Default: read into a new zero-filled buffer cut to the count read.
  virtual Result<std::vector<std::uint8_t>> read_owned(const CallerContext& ctx, FileHandle fh,
                                                       std::uint64_t offset, std::uint32_t size);
  virtual bool supports_async_reads();
  // Starts an asynchronous read that delivers to `target`; true when started.
  // Default: not started (false), releasing ctx and target.
  virtual Result<bool> read_reply_async(std::shared_ptr<Backend> self, CallerContext ctx,
                                        FileHandle fh, std::uint64_t offset, std::uint32_t size,
                                        std::chrono::steady_clock::time_point deadline,
                                        std::shared_ptr<ReadCompletionTarget> target);
  // A read that the calling thread, which may block, serves at once when it
  // needs no wait beyond local file reads (nothing to ask a server or peer,
  // nothing held): the count read into `buf`, or none when it cannot be
  // served so (nothing was delivered; the caller reads as usual, also to
  // report any failure). Default: none.
  [[nodiscard]] virtual std::optional<std::size_t> read_here(const CallerContext& ctx,
                                                             FileHandle fh, std::uint64_t offset,
                                                             std::span<std::uint8_t> buf);
  // Default: read_owned handed over as a shared buffer.
  virtual Result<SharedBytes> read_reply(const CallerContext& ctx, FileHandle fh,
                                         std::uint64_t offset, std::uint32_t size);
  virtual Result<std::size_t> write(const CallerContext& ctx, FileHandle fh, std::uint64_t offset,
                                    std::span<const std::uint8_t> data) = 0;
  virtual Result<std::size_t> write_with_options(const CallerContext& ctx, FileHandle fh,
                                                 std::uint64_t offset,
                                                 std::span<const std::uint8_t> data,
                                                 bool kill_suidgid) = 0;
  // Default: unimplemented.
  virtual Result<std::uint64_t> copy_file_range(const CallerContext& ctx,
                                                const CopyFileRangeRequest& request);
  virtual Status flush(const CallerContext& ctx, FileHandle fh) = 0;
  // Default: no limit.
  virtual std::optional<std::chrono::nanoseconds> fsync_timeout();
  virtual Status fsync(const CallerContext& ctx, FileHandle fh, bool metadata) = 0;
  // Default: fsync, then the empty receipt.
  virtual Result<SyncReceipt> fsync_receipt(const CallerContext& ctx, FileHandle fh, bool metadata);
  virtual Status release(const CallerContext& ctx, FileHandle fh) = 0;
  virtual Result<DirectoryHandle> opendir(const CallerContext& ctx, BackendInode ino) = 0;
  // At most `limit` entries following `offset` in the backend's order; an
  // empty list ends the directory.
  virtual Result<std::vector<DirectoryEntry>> readdir(const CallerContext& ctx, DirectoryHandle dh,
                                                      std::uint64_t offset, std::size_t limit) = 0;
  virtual Status fsyncdir(const CallerContext& ctx, DirectoryHandle dh, bool metadata) = 0;
  virtual Status releasedir(const CallerContext& ctx, DirectoryHandle dh) = 0;
  virtual Result<BackendEntry> mkdir(const CallerContext& ctx, BackendInode parent,
                                     std::string_view name, std::uint32_t mode) = 0;
  virtual Status unlink(const CallerContext& ctx, BackendInode parent, std::string_view name) = 0;
  virtual Status rmdir(const CallerContext& ctx, BackendInode parent, std::string_view name) = 0;
  virtual Status rename(const CallerContext& ctx, BackendInode parent, std::string_view name,
                        BackendInode new_parent, std::string_view new_name,
                        std::uint32_t flags) = 0;
  virtual Result<BackendEntry> symlink(const CallerContext& ctx, BackendInode parent,
                                       std::string_view name, std::string_view target) = 0;
  virtual Result<std::string> readlink(const CallerContext& ctx, BackendInode ino) = 0;
  virtual Result<BackendEntry> link(const CallerContext& ctx, BackendInode ino,
                                    BackendInode new_parent, std::string_view new_name) = 0;
  // Default: false.
  virtual bool getxattr_is_fixed_local(std::string_view name);
  virtual Result<std::string> getxattr(const CallerContext& ctx, BackendInode ino,
                                       std::string_view name) = 0;
  // The names, each followed by a NUL byte.
  virtual Result<std::string> listxattr(const CallerContext& ctx, BackendInode ino) = 0;
  virtual Status setxattr(const CallerContext& ctx, BackendInode ino, std::string_view name,
                          std::string_view value, std::int32_t flags) = 0;
  virtual Status removexattr(const CallerContext& ctx, BackendInode ino, std::string_view name) = 0;
};

}  // namespace qel::node::vfs
