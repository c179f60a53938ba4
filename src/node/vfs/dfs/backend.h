#pragma once
// DistributedFs: the backend behind the DFS mount. It owns the state its
// parts share (`context::DfsContext`) and routes each operation to the part
// that serves it: namespace calls (`namespace_ops`), writes (`file_write`,
// over the write pipeline), reads (`read_path`), lazy files (`lazy`), and
// what the file's owner node serves (`owner_route`). Every record that comes
// back from the metadata server is checked to be of this backend's
// namespace before use.
//
// Writes go through the write pipeline when one is configured; without one
// the write slots answer NODE_VFS_UNIMPLEMENTED (ENOSYS). Reads go through
// the read engine when one is configured (else NODE_VFS_UNIMPLEMENTED):
// committed versions come from the version cache, and this node's own
// unpublished writes are laid over them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/dfs/namespace.h"
#include "src/node/vfs/backend.h"
#include "src/node/vfs/common/inode_map.h"
#include "src/node/vfs/dfs/context/context.h"
#include "src/node/vfs/dfs/context/read_view.h"
#include "src/node/vfs/dfs/core/handles.h"
#include "src/node/vfs/dfs/core/identity.h"
#include "src/node/vfs/dfs/core/version_cache.h"
#include "src/node/vfs/dfs/file_write/file_write.h"
#include "src/node/vfs/dfs/lazy/lazy.h"
#include "src/node/vfs/dfs/lazy/lazy_fill.h"
#include "src/node/vfs/dfs/namespace/namespace.h"
#include "src/node/vfs/dfs/owner_route/owner_route.h"
#include "src/node/vfs/dfs/read/read.h"
#include "src/node/vfs/dfs/write/write_pipeline.h"

namespace qel::node::vfs::dfs::meta_port {
class DfsMeta;
}
namespace qel::node::read::engine {
class DfsReadEngine;
}

namespace qel::node::vfs::dfs {

struct DistributedFsOptions {
  qel::dfs::NamespaceId namespace_id{std::string("default")};
  std::string node_id;
  std::string session_id;
  std::shared_ptr<meta_port::DfsMeta> meta;
  std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock();
  // The storage statistics statfs answers; absent: NODE_VFS_UNIMPLEMENTED.
  std::function<qel_error::Result<types::FsStats>()> capacity;
  // Waits between rename attempts (tests count them instead of sleeping).
  std::function<void(std::chrono::milliseconds)> sleep;
  // The local write path; absent: write slots answer NODE_VFS_UNIMPLEMENTED.
  std::optional<write_pipeline::WritePipelineOptions> write_pipeline;
  // The read engine; absent: reads answer NODE_VFS_UNIMPLEMENTED.
  std::shared_ptr<const qel::node::read::engine::DfsReadEngine> read_engine;
  // Bounds of the version cache (entries 1 to 65536, bytes 1 to 1 GiB).
  std::uint64_t version_cache_entries = version_cache::ReadOnlyVersionCache::kDefaultEntries;
  std::uint64_t version_cache_bytes = version_cache::ReadOnlyVersionCache::kDefaultBytes;
  // Origin handlers of lazy files; absent: no kind has a handler.
  std::shared_ptr<const lazy_fill::LazyFillRegistry> lazy_registry;
  // The node's GC references: open handles pin the versions they read, a
  // created file's handle holds the reference its create made, and the
  // write path fences its commits. Absent: nothing is pinned.
  std::shared_ptr<gc::GcReferences> gc_references;
  // The fsync deadline; a write's admission wait is the write path's
  // `wait_limit`, set to the same value by the node.
  std::chrono::milliseconds fsync_timeout{30'000};
  // Where operations for the file's owner node go; absent: a node without
  // an owner gateway (those operations answer NODE_VFS_UNIMPLEMENTED).
  std::shared_ptr<owner_route::OwnerRoute> owner_route;
};

class DistributedFs final : public Backend {
 public:
  explicit DistributedFs(DistributedFsOptions options);
  ~DistributedFs() override;

  // The state the parts share.
  context::DfsContext& context() { return *context_; }
  identity::NodeIdentity& identity() { return *context_->identity; }
  common::inode_map::InodeMap& inode_map() { return context_->inode_map; }
  handles::DfsHandleTable& handles() { return context_->handles; }
  // Null without a write path.
  write_pipeline::WritePipeline* write_pipeline() { return context_->writes.get(); }

  // Background writeback, driven by the node's background tick. Without a
  // write path there is never work: no, 0 and 0, and no notification.
  // Whether a pressure-triggered step has work now.
  [[nodiscard]] Result<bool> writeback_ready();
  // One background step; the number of inodes committed. Blocking.
  [[nodiscard]] Result<std::uint64_t> progress_writeback();
  // Asks every inode with unpublished writes to publish, then one step.
  [[nodiscard]] Result<std::uint64_t> writeback_pending();
  // Signalled when background writeback may have work.
  std::shared_ptr<write_pipeline::WritebackWakeup> pressure_notification() const;

  const version_cache::VersionCache& version_cache() const { return context_->versions; }

  // Assembly, before the backend is shared. GC references (absent: no
  // pins), for the handles and the write path.
  DistributedFs& with_gc_references(std::shared_ptr<gc::GcReferences> references);
  // Bounds of the version cache; the configuration has checked them.
  DistributedFs& with_version_cache_capacity(std::uint64_t entries);
  DistributedFs& with_version_cache_bytes(std::uint64_t bytes);
  // Builds the write path; NODE_VFS_INVALID "invalid native write pipeline
  // configuration" unless 1 <= descriptors <= 1024 and 1 <= upload tasks
  // <= 8 (the backend keeps its previous write path then).
  [[nodiscard]] Status with_write_pipeline(write_pipeline::WritePipelineOptions options);
  // Sends the queued GC reference releases (shutdown drain); nothing to do
  // without GC references. Releases that fail stay queued.
  [[nodiscard]] Status flush_gc_releases();

  // Handle views. A handle's view only moves forward in revision, and a
  // pinned view only to another pinned one: while a writer of the inode is
  // open here, or the pin fails, the newer version waits as the handle's
  // pending view.
  // Moves every open handle of the record's inode to it; optionally raises
  // the write sessions' committed progress and marks the handles dynamic.
  [[nodiscard]] Status advance_handles(const qel::dfs::InodeRecord& record,
                                       bool update_committed_progress,
                                       std::uint64_t committed_sequence, bool mark_dynamic);
  // Publishes the handle's pending view when its retry time has come, no
  // writer is open and a pin of it can be had (before reads and getattr).
  // An unknown handle is no failure.
  [[nodiscard]] Status retry_pending_view(FileHandle fh);
  // After a writer left: moves handles with pending views to the write
  // state's record once no writer is open.
  [[nodiscard]] Status publish_deferred_views(const qel::dfs::InodeId& inode);
  // A new view of `record`, pinned when GC references are configured.
  [[nodiscard]] Result<std::shared_ptr<const handles::OpenedView>> protected_view(
      const qel::dfs::InodeRecord& record);
  // A commit of the inode completed: its handles move to the write state's
  // record. NODE_DFS_STALE_HANDLE "DFS write state is no longer open".
  [[nodiscard]] Status update_handles_after_commit(const qel::dfs::InodeId& inode,
                                                   std::uint64_t committed_sequence);
  [[nodiscard]] Status update_handle_write_progress(FileHandle fh, std::uint64_t sequence);
  [[nodiscard]] Status update_handle_error_cursor(FileHandle fh, std::uint64_t cursor);
  [[nodiscard]] Result<bool> local_writers_open(const qel::dfs::InodeId& inode);
  // A write state that is not idle.
  [[nodiscard]] Result<bool> local_write_activity(const qel::dfs::InodeId& inode);
  // The remote owner's write session that reads of the inode go to: none
  // while this node has local write activity on the inode.
  [[nodiscard]] Result<std::shared_ptr<handles::RemoteDfsWriteSession>>
  remote_provider_visible_for_reads(const qel::dfs::InodeId& inode);
  // The write state's base reference when it protects its base version.
  static std::shared_ptr<gc::GcPin> cached_base_reference(
      const write_state::InodeWriteState& state);
  // After a read asked for a pin of the view's base version (`outcome`;
  // absent when it asked none): whether the view may be read. A failed pin
  // is an error only when the view holds unpublished writes; otherwise the
  // caller reads its committed view instead (false). A pin is attached to
  // the view and kept as the state's base reference while it is not idle.
  [[nodiscard]] Result<bool> settle_base_reference(
      const std::shared_ptr<write_state::InodeWriteStateCell>& cell,
      read_view::ResolvedReadView& view, std::optional<Result<std::shared_ptr<gc::GcPin>>> outcome);
  // At close: drops the base reference of an idle write state.
  [[nodiscard]] Status retire_base_reference(const qel::dfs::InodeId& inode);
  // Removes the handle and leaves its write session; the kept background
  // write failure the closing caller must report, if any.
  [[nodiscard]] Result<std::optional<qel_error::Error>> release_file_handle(FileHandle fh);
  // The version the handle's file is committed in (text) and the commit
  // made for writes proxied from peers under its session (number).
  [[nodiscard]] Result<SyncReceipt> sync_receipt_with_proxied_commit(FileHandle fh);

  // Read path. The handle's state for one operation; NODE_DFS_STALE_HANDLE
  // "DFS file handle is no longer open" once released.
  [[nodiscard]] Result<handles::DfsFileHandleSnapshot> handle_snapshot(FileHandle fh);
  // The committed version an inode's head names: from the write state that
  // made it, the cache, or the metadata server.
  [[nodiscard]] Result<version_cache::SharedVersion> readonly_version_for_inode(
      const qel::dfs::InodeRecord& record);
  // The head version of `record` into `buf` (holes read as zeros); bytes read.
  [[nodiscard]] Result<std::size_t> read_committed_inode(const qel::dfs::InodeRecord& record,
                                                         std::uint64_t offset,
                                                         std::span<std::uint8_t> buf);
  // The committed base, then the commit in flight, then the dirty writes.
  [[nodiscard]] Result<std::size_t> read_visible_resolved(const read_view::ResolvedReadView& view,
                                                          std::uint64_t offset,
                                                          std::span<std::uint8_t> buf);
  // advance_handles without progress or dynamic marking.
  [[nodiscard]] Status advance_handles(const qel::dfs::InodeRecord& record);

  // Lazy files. None: the handle's file is not lazy. Otherwise the bytes
  // of the range, its missing parts filled from the origin first (this node
  // must hold the file's write lease).
  [[nodiscard]] Result<std::optional<std::size_t>> lazy_read(
      const handles::DfsFileHandleSnapshot& snap, std::uint64_t offset, std::span<std::uint8_t> buf,
      std::chrono::steady_clock::time_point deadline);
  // Fills the holes of [offset, offset + length) in 1 MiB steps, each
  // committed before the next, after restoring this node's copy of every
  // committed chunk of the range; one fill per inode at a time, 16 at once.
  [[nodiscard]] Status fill_lazy_owned(const qel::dfs::InodeId& inode,
                                       const lazy_fill::LazyFileSpec& spec, std::uint64_t offset,
                                       std::uint64_t length,
                                       std::chrono::steady_clock::time_point deadline);
  // Makes `name` a lazy file of the descriptor's length bound to its origin:
  // prepared under a temporary name and published by a rename that replaces
  // nothing. An equal existing lazy file is returned as it is.
  Result<BackendEntry> prepare_lazy_file(const CallerContext& ctx, BackendInode parent,
                                         std::string_view name,
                                         const qel::dfs::lazy_source::LazyFileSpec& spec) override;
  // Shutdown: no new fill starts; then blocks until the last running fill
  // has ended (woken by its end).
  void close_lazy_fill_admission();
  void drain_lazy_fills();

  // lookup, then get_or_create when absent.
  [[nodiscard]] Result<BackendInode> backend_inode(const qel::dfs::InodeId& id);
  // Size and 512-byte blocks of the record's committed version.
  [[nodiscard]] Result<std::pair<std::uint64_t, std::uint64_t>> inode_size_and_blocks(
      const qel::dfs::InodeRecord& record);

  BackendInode root_inode() override { return 1; }
  // With a write path writes are queued; without one a local write session
  // borrows the caller's thread.
  WriteAdmissionMode write_admission_mode(FileHandle fh) override;
  // Plain writes to a local write session may be acknowledged before they
  // run: not O_APPEND, O_DSYNC or O_SYNC, not a read-only or remote handle.
  bool accepts_queued_writes(FileHandle fh) override;
  bool supports_killpriv_v2() override { return true; }
  bool supports_advisory_locks() override { return true; }
  bool getxattr_is_fixed_local(std::string_view name) override;
  std::optional<std::chrono::nanoseconds> fsync_timeout() override;

  Result<std::optional<LockRequest>> getlk(const CallerContext& ctx, BackendInode ino,
                                           FileHandle fh, const LockRequest& request) override;
  Status setlk(const CallerContext& ctx, BackendInode ino, FileHandle fh,
               const LockRequest& request, const LockWaiterId& waiter) override;
  Status cancel_lock_wait(const LockWaiterId& waiter) override;
  Status release_locks(const CallerContext& ctx, BackendInode ino, FileHandle fh,
                       const FileLockOwner& owner, bool flock) override;
  Status release_lock_session(std::string_view session) override;

  Result<BackendEntry> lookup(const CallerContext& ctx, BackendInode parent,
                              std::string_view name) override;
  Result<FileAttributes> getattr(const CallerContext& ctx, BackendInode ino,
                                 std::optional<FileHandle> fh) override;
  Result<FsStats> statfs(const CallerContext& ctx, BackendInode ino) override;
  Result<FileAttributes> setattr(const CallerContext& ctx, BackendInode ino,
                                 std::optional<FileHandle> fh,
                                 const SetAttrChanges& changes) override;
  Result<FileAttributes> setattr_with_options(const CallerContext& ctx, BackendInode ino,
                                              std::optional<FileHandle> fh,
                                              const SetAttrChanges& changes, bool kernel_mode_clear,
                                              bool timestamps_now) override;
  Result<CreatedFile> create(const CallerContext& ctx, BackendInode parent, std::string_view name,
                             std::uint32_t mode, std::int32_t flags) override;
  Result<CreatedFile> create_with_options(const CallerContext& ctx, BackendInode parent,
                                          std::string_view name, std::uint32_t mode,
                                          std::int32_t flags, bool kill_suidgid) override;
  Result<BackendEntry> mknod(const CallerContext& ctx, BackendInode parent, std::string_view name,
                             FileKind kind, std::uint64_t rdev, std::uint32_t perm) override;
  Result<FileHandle> open(const CallerContext& ctx, BackendInode ino, std::int32_t flags) override;
  Result<FileHandle> open_with_options(const CallerContext& ctx, BackendInode ino,
                                       std::int32_t flags, bool kill_suidgid) override;
  Result<std::size_t> read(const CallerContext& ctx, FileHandle fh, std::uint64_t offset,
                           std::span<std::uint8_t> buf) override;
  Result<std::size_t> write(const CallerContext& ctx, FileHandle fh, std::uint64_t offset,
                            std::span<const std::uint8_t> data) override;
  Result<std::size_t> write_with_options(const CallerContext& ctx, FileHandle fh,
                                         std::uint64_t offset, std::span<const std::uint8_t> data,
                                         bool kill_suidgid) override;
  Result<std::uint64_t> copy_file_range(const CallerContext& ctx,
                                        const CopyFileRangeRequest& request) override;
  Status flush(const CallerContext& ctx, FileHandle fh) override;
  // fsync, then the version the handle's writes are committed in.
  Result<SyncReceipt> fsync_receipt(const CallerContext& ctx, FileHandle fh,
                                    bool metadata) override;
  Status fsync(const CallerContext& ctx, FileHandle fh, bool metadata) override;
  Status release(const CallerContext& ctx, FileHandle fh) override;
  Result<DirectoryHandle> opendir(const CallerContext& ctx, BackendInode ino) override;
  Result<std::vector<DirectoryEntry>> readdir(const CallerContext& ctx, DirectoryHandle dh,
                                              std::uint64_t offset, std::size_t limit) override;
  Status fsyncdir(const CallerContext& ctx, DirectoryHandle dh, bool metadata) override;
  Status releasedir(const CallerContext& ctx, DirectoryHandle dh) override;
  Result<BackendEntry> mkdir(const CallerContext& ctx, BackendInode parent, std::string_view name,
                             std::uint32_t mode) override;
  Status unlink(const CallerContext& ctx, BackendInode parent, std::string_view name) override;
  Status rmdir(const CallerContext& ctx, BackendInode parent, std::string_view name) override;
  Status rename(const CallerContext& ctx, BackendInode parent, std::string_view name,
                BackendInode new_parent, std::string_view new_name, std::uint32_t flags) override;
  Result<BackendEntry> symlink(const CallerContext& ctx, BackendInode parent, std::string_view name,
                               std::string_view target) override;
  Result<std::string> readlink(const CallerContext& ctx, BackendInode ino) override;
  Result<BackendEntry> link(const CallerContext& ctx, BackendInode ino, BackendInode new_parent,
                            std::string_view new_name) override;
  Result<std::string> getxattr(const CallerContext& ctx, BackendInode ino,
                               std::string_view name) override;
  Result<std::string> listxattr(const CallerContext& ctx, BackendInode ino) override;
  Status setxattr(const CallerContext& ctx, BackendInode ino, std::string_view name,
                  std::string_view value, std::int32_t flags) override;
  Status removexattr(const CallerContext& ctx, BackendInode ino, std::string_view name) override;

  // Asynchronous reads of committed views and of this node's own writes,
  // served on the runtime (read_async_entry.cpp). Offered unless the engine
  // reads from an external store or its transport has no native reads.
  bool supports_async_reads() override;
  // Starts the read on the current runtime and answers at once: false (read
  // synchronously) without a runtime. `target` hears the outcome once.
  Result<bool> read_reply_async(std::shared_ptr<Backend> self, CallerContext ctx, FileHandle fh,
                                std::uint64_t offset, std::uint32_t size,
                                std::chrono::steady_clock::time_point deadline,
                                std::shared_ptr<ReadCompletionTarget> target) override;
  // A read of a clean read-only handle under its view leave whose version
  // is in memory and whose bytes are all in local copies; none otherwise
  // (the usual read then serves it).
  std::optional<std::size_t> read_here(const CallerContext& ctx, FileHandle fh,
                                       std::uint64_t offset, std::span<std::uint8_t> buf) override;
  // True while the handle may read its committed view without the metadata
  // server: read-only, not dynamic, no write session, view leave current.
  bool supports_parallel_reads(FileHandle fh) override;
  bool fixed_read_view(FileHandle fh) override;
  // The view's (version id, length) while its leave holds; the kernel may
  // keep the file's pages only then.
  std::optional<PageCacheIdentity> page_cache_identity(FileHandle fh) override;

 private:
  // Declared in construction order: each part may use those above it, and
  // all of them the context.
  std::unique_ptr<context::DfsContext> context_;
  context::Component shared_;
  std::shared_ptr<owner_route::OwnerRoute> owner_;
  file_write::FileWrites files_;
  lazy::LazyFiles lazy_;
  read_path::ReadPath reads_;
  namespace_ops::NamespaceOps names_;
  std::chrono::milliseconds fsync_timeout_{30'000};
};

}  // namespace qel::node::vfs::dfs
