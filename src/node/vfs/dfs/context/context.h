#pragma once
// What the parts of the DFS backend share. `DfsContext` holds the state: the
// node's identity in the namespace, the inode number map, the metadata
// port, the open handles, the clock, the write path, the read engine, the
// version cache and the GC references; the backend owns one. `Component`
// is the base of every part: the context's members under the names the
// parts use, and the operations they all need (handle views, committed
// versions and reads, visible attributes). It holds no state of its own, so
// every part calls the same operations on the same context.
//
// Views. A handle's view only moves forward in revision, and a pinned view
// only to another pinned one: while a writer of the inode is open here, or
// the pin fails, the newer version waits as the handle's pending view.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/dfs/namespace.h"
#include "src/node/vfs/backend.h"
#include "src/node/vfs/common/inode_map.h"
#include "src/node/vfs/dfs/context/read_view.h"
#include "src/node/vfs/dfs/core/handles.h"
#include "src/node/vfs/dfs/core/identity.h"
#include "src/node/vfs/dfs/core/version_cache.h"
#include "src/node/vfs/dfs/write/write_pipeline.h"

namespace qel::node::vfs::dfs::meta_port {
class DfsMeta;
}
namespace qel::node::read::engine {
class DfsReadEngine;
struct ReadBatch;
}  // namespace qel::node::read::engine
namespace qel::node::gc {
class GcReferences;
class GcPin;
}  // namespace qel::node::gc

namespace qel::node::vfs::dfs::context {

using qel_error::Result;
using qel_error::Status;
using types::BackendInode;
using types::FileAttributes;
using types::FileHandle;
using types::SyncReceipt;

struct DfsContext {
  DfsContext(std::shared_ptr<identity::NodeIdentity> identity,
             std::shared_ptr<meta_port::DfsMeta> meta,
             std::shared_ptr<const qel::clock::Clock> clock);
  ~DfsContext();
  DfsContext(const DfsContext&) = delete;
  DfsContext& operator=(const DfsContext&) = delete;

  std::shared_ptr<identity::NodeIdentity> identity;
  common::inode_map::InodeMap inode_map;
  std::shared_ptr<meta_port::DfsMeta> meta;
  handles::DfsHandleTable handles;
  std::shared_ptr<const qel::clock::Clock> clock;
  // Null without a write path.
  std::unique_ptr<write_pipeline::WritePipeline> writes;
  // Null without a read engine.
  std::shared_ptr<const qel::node::read::engine::DfsReadEngine> engine;
  version_cache::VersionCache versions;
  // Absent: nothing is pinned.
  std::shared_ptr<gc::GcReferences> gc;
};

class Component {
 public:
  // `context` outlives the component.
  explicit Component(DfsContext& context);
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  // Moves the handles of each inode that the write path commits; the
  // component outlives the write path's listener.
  void listen_to_commits();

  // Moves every open handle of the record's inode to it; optionally raises
  // the write sessions' committed progress and marks the handles dynamic.
  [[nodiscard]] Status advance_handles(const qel::dfs::InodeRecord& record,
                                       bool update_committed_progress,
                                       std::uint64_t committed_sequence, bool mark_dynamic);
  // advance_handles without progress or dynamic marking.
  [[nodiscard]] Status advance_handles(const qel::dfs::InodeRecord& record);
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
  // Draws the number, pins the opened version when the handle brings no
  // pin, and inserts the handle.
  [[nodiscard]] Result<FileHandle> allocate_handle(handles::DfsFileHandle handle);

  // The handle's state for one operation; NODE_DFS_STALE_HANDLE "DFS file
  // handle is no longer open" once released.
  [[nodiscard]] Result<handles::DfsFileHandleSnapshot> handle_snapshot(FileHandle fh);
  // The committed version an inode's head names: from the write state that
  // made it, the cache, or the metadata server.
  [[nodiscard]] Result<version_cache::SharedVersion> readonly_version_for_inode(
      const qel::dfs::InodeRecord& record);
  // The head version of `record` into `buf` (holes read as zeros); bytes read.
  [[nodiscard]] Result<std::size_t> read_committed_inode(const qel::dfs::InodeRecord& record,
                                                         std::uint64_t offset,
                                                         std::span<std::uint8_t> buf);
  // Size and 512-byte blocks of the record's committed version.
  [[nodiscard]] Result<std::pair<std::uint64_t, std::uint64_t>> inode_size_and_blocks(
      const qel::dfs::InodeRecord& record);
  // The record's attributes with the size this node sees: its own
  // unpublished length when it writes the file, else the committed size.
  [[nodiscard]] Result<FileAttributes> visible_attributes(const qel::dfs::InodeRecord& record);
  // lookup, then get_or_create when absent.
  [[nodiscard]] Result<BackendInode> backend_inode(const qel::dfs::InodeId& id);

 protected:
  // The record from the metadata server, checked to be of this namespace.
  Result<qel::dfs::InodeRecord> fetch(const qel::dfs::InodeId& id);
  std::uint64_t now_ms() const;
  // The cached version of `record`'s head (it must name one), else the write state's base
  // seeded into the cache when it is that version (a version this node
  // committed needs no metadata call); none when neither has it. The base
  // layout is copied only on a miss: copying it under the inode's lock on
  // every read would cost the size of the file and serialise the readers.
  [[nodiscard]] Result<version_cache::SharedVersion> cached_or_seeded_version(
      const qel::dfs::InodeRecord& record);
  std::uint64_t lookahead_count() const;
  // The engine's batch read of `ops` into `out` (no call for no ops).
  Status read_engine_batch(qel::node::read::engine::ReadBatch batch, std::span<std::uint8_t> out);
  // Installs `view` unless it is older than the current one; the replaced
  // view (null when kept). NODE_VFS_UNAVAILABLE "DFS native read
  // generation exhausted".
  static Result<std::shared_ptr<const handles::OpenedView>> publish_view(
      handles::HandleMut& state, std::shared_ptr<const handles::OpenedView> view);

  DfsContext& context_;
  std::shared_ptr<identity::NodeIdentity>& identity_;
  common::inode_map::InodeMap& inode_map_;
  std::shared_ptr<meta_port::DfsMeta>& meta_;
  handles::DfsHandleTable& handles_;
  std::shared_ptr<const qel::clock::Clock>& clock_;
  std::unique_ptr<write_pipeline::WritePipeline>& writes_;
  std::shared_ptr<const qel::node::read::engine::DfsReadEngine>& engine_;
  version_cache::VersionCache& versions_;
  std::shared_ptr<gc::GcReferences>& gc_;
};

}  // namespace qel::node::vfs::dfs::context
