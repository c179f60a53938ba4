#pragma once
// The open files and directories of the DFS mount: the per-handle state of
// DFS files over the shared handle table.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/namespace.h"
#include "src/node/read/engine/authority.h"
#include "src/node/vfs/common/handle_table.h"
#include "src/node/vfs/types.h"

namespace qel::node::gc {
class GcPin;
}
namespace qel::node::read::direct_prefetch {
class Controller;
}

namespace qel::node::vfs::dfs::handles {

using qel::dfs::InodeId;
using qel::dfs::InodeRecord;

// A write session at another node; built by the owner client.
class RemoteDfsWriteSession;

struct DfsWriteSession {
  std::string session_id;  // "<node session>-write-session-<counter>"
  InodeId inode;
  std::uint64_t lease_epoch = 0;
  std::uint64_t write_progress = 0;
  std::uint64_t committed_progress = 0;
  std::uint64_t error_cursor = 0;
  std::uint32_t flags = 0;
};

struct DfsRemoteWriteSession {
  DfsWriteSession session;
  std::shared_ptr<RemoteDfsWriteSession> remote;  // absent: local session
};

// A committed view of a file, compared by the record's revision. A pinned
// view holds the GC reference that keeps its version's chunks from
// collection for as long as any holder (handle, snapshot, read) keeps it.
struct OpenedView {
  InodeRecord record;
  std::shared_ptr<gc::GcPin> gc_pin;
  bool pinned() const { return gc_pin != nullptr; }
};

// What open and create hand to allocation.
struct DfsFileHandle {
  InodeRecord record;
  InodeId inode;
  std::optional<DfsRemoteWriteSession> write;
  std::optional<PageCacheIdentity> page_identity;
  std::uint32_t flags = 0;
  bool lazy_fill_writer = false;
  // The pin of the opened version (for a created file, the reference the
  // server made with it); allocation takes one when absent and GC
  // references are configured. It becomes the pin of the first view.
  std::shared_ptr<gc::GcPin> gc_pin;
};

// A newer committed version that could not be published yet: the handle's
// view is pinned and no protected view of the newer one exists (a writer
// is open here, or its pin failed). Retried no earlier than `retry_at`.
struct PendingView {
  std::shared_ptr<const InodeRecord> record;
  std::chrono::steady_clock::time_point retry_at;
};

// Leave to read a read-only handle's committed view without asking the
// metadata server: taken under one read authority, until `expiry` (none:
// no leave).
struct NativeReadView {
  qel::node::read::engine::authority::ReadAuthoritySnapshot authority;
  std::optional<std::chrono::steady_clock::time_point> expiry;
};

// Where a handle's sequential reads have got to, for background prefetch.
struct PrefetchStream {
  std::optional<std::uint64_t> last_end;
  std::uint64_t depth = 0;
  std::uint64_t generation = 0;
  std::optional<std::array<std::uint8_t, 32>> key;
};

struct HandleMut {
  std::shared_ptr<const OpenedView> view;
  std::optional<PendingView> pending_view;
  std::optional<PageCacheIdentity> page_identity;
  std::uint64_t native_generation = 0;
  std::uint64_t native_invalidations = 0;
  std::optional<DfsRemoteWriteSession> write;
  NativeReadView native_view;
  PrefetchStream prefetch;
  // The read-ahead of a read-only direct-I/O handle, made on its first
  // such read, and the version (layout root id) its windows read: a read
  // of another version starts a new one.
  std::shared_ptr<qel::node::read::direct_prefetch::Controller> readahead;
  std::string readahead_layout;
};

struct DfsHandle {
  explicit DfsHandle(DfsFileHandle from);

  const InodeId inode;
  const std::uint32_t flags;
  const bool lazy_fill_writer;
  std::atomic<bool> closed{false};
  std::atomic<bool> dynamic{false};
  mutable std::mutex lock;
  HandleMut state;  // under lock
};

// A copy of one handle's state for one operation; keeps the view alive.
struct DfsFileHandleSnapshot {
  std::shared_ptr<DfsHandle> handle;
  InodeId inode;
  std::optional<DfsRemoteWriteSession> write;
  std::shared_ptr<const OpenedView> view;
  std::uint64_t native_generation = 0;
  std::uint64_t native_invalidations = 0;
  std::uint32_t flags = 0;

  // NODE_DFS_STALE_HANDLE "DFS file handle is no longer open" once closed.
  [[nodiscard]] static qel_error::Result<DfsFileHandleSnapshot> from_handle(
      std::shared_ptr<DfsHandle> handle);
};

struct DirectoryEntryRecord {
  types::FileKind kind = types::FileKind::RegularFile;
  std::uint64_t rdev = 0;
  std::string name;
  types::BackendInode inode = 0;
};

struct DfsDirectoryHandle {
  explicit DfsDirectoryHandle(InodeId id) : inode(std::move(id)) {}
  const InodeId inode;
  std::mutex lock;
  // Under lock: every entry listed so far, in the order received.
  std::vector<DirectoryEntryRecord> entries;
  std::string resume_name;
  bool end_reached = false;
};

// The mount's table of open handles, with the DFS rules of insertion.
class DfsHandleTable : public common::handle_table::HandleTable<DfsHandle, DfsDirectoryHandle> {
 public:
  // `dynamic`: the caller saw write activity for the inode. Refuses a number
  // in use with NODE_VFS_UNAVAILABLE "DFS file handle identity exhausted".
  [[nodiscard]] qel_error::Status insert(std::uint64_t number, DfsFileHandle handle, bool dynamic);
  void mark_dynamic(const InodeId& inode);
};

}  // namespace qel::node::vfs::dfs::handles
