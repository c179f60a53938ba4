// The write slots of the DFS backend: writes, flush and fsync through a
// handle's write session, size changes, range copies, release.
#include "src/node/vfs/dfs/file_write/file_write.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "lib/logging/logging.h"
#include "src/node/vfs/dfs/core/util.h"
#include "src/node/vfs/dfs/meta_port/meta_port.h"

namespace qel::node::vfs::dfs::file_write {

namespace {

namespace code = qel_error::code;
using qel::dfs::InodeId;
using qel::dfs::InodeRecord;
using qel_error::Error;
using util::has_lazy_xattr;
using util::missing_part;

// The access mode is a field to be compared, not a set of independent bits: O_WRONLY and O_RDWR
// both pass, while testing for the O_WRONLY bit would miss O_RDWR.
bool writable(std::uint32_t flags) { return (flags & O_ACCMODE) != O_RDONLY; }

}  // namespace

FileWrites::FileWrites(context::DfsContext& context, std::shared_ptr<owner_route::OwnerRoute> owner)
    : Component(context), owner_(std::move(owner)) {}

// A size change on this node: through the handle's write session, or a
// short-lived one that is committed at once (truncate by path).
Result<FileAttributes> FileWrites::resize_file(const InodeId& id, std::uint64_t size,
                                               std::optional<FileHandle> fh, bool kill_suidgid) {
  if (!writes_) return missing_part("truncate (write path)");
  // Only the presence of the handle matters here; the resize is addressed by inode. The new size
  // stays in the write session, with no commit at this point.
  if (fh) {
    auto seq = writes_->resize_dirty_inode(id, size, kill_suidgid);
    if (!seq) return std::unexpected(std::move(seq).error());
    auto record = fetch(id);
    if (!record) return std::unexpected(std::move(record).error());
    return visible_attributes(*record);
  }
  // Without a handle, open_write supplies both the inode and a lease, and the lease decides which
  // node does the work.
  auto opened = meta_->open_write(id);
  if (!opened) return std::unexpected(std::move(opened).error());
  auto record = identity_->validate_inode(std::move(opened->inode));
  if (!record) return std::unexpected(std::move(record).error());
  if (!record->kind.is_file()) return std::unexpected(Error::from_errno(EISDIR));
  // The lease belongs to another node, so the truncate goes there and no local session is opened.
  if (!identity_->owns(opened->lease)) return owner_->truncate(*record, opened->lease, size);
  auto session = writes_->open_write_session(*record, opened->lease, O_WRONLY);
  if (!session) return std::unexpected(std::move(session).error());
  // From here on the session is open, so a failure is held in `done` rather than returned;
  // leave_writer below has to run in either case.
  auto seq = writes_->resize_dirty_inode(id, size, kill_suidgid);
  Status done = seq ? Status{} : Status(std::unexpected(seq.error()));
  if (done) {
    // Commits while the session is still open, and only if the resize succeeded.
    auto published = writes_->commit_inode(id, write_pipeline::CommitReason::Fsync);
    if (!published) done = std::unexpected(std::move(published).error());
  }
  auto left = writes_->leave_writer(*session, false);
  // A resize or commit error takes precedence over an error from leaving the session, as it tells
  // the caller why the size did not change.
  if (!done) return std::unexpected(std::move(done).error());
  if (!left) return std::unexpected(std::move(left).error());
  // `record` was read before the resize, so the attributes come from a new fetch.
  auto fresh = fetch(id);
  if (!fresh) return std::unexpected(std::move(fresh).error());
  return visible_attributes(*fresh);
}

// Describes a session without registering it anywhere. The id joins this node's session id and a
// counter: "a" and 7 give "a-write-session-7". The epoch comes from the lease, tying the session
// to that grant.
handles::DfsRemoteWriteSession FileWrites::local_write_session(const InodeRecord& record,
                                                               const qel::dfs::WriteLease& lease,
                                                               std::uint32_t flags) {
  handles::DfsRemoteWriteSession s;
  s.session.session_id =
      identity_->session_id() + "-write-session-" + std::to_string(identity_->next_counter());
  s.session.inode = record.inode_id;
  s.session.lease_epoch = lease.lease_epoch;
  s.session.flags = flags;
  return s;
}

Result<std::size_t> FileWrites::write(const CallerContext& ctx, FileHandle fh, std::uint64_t offset,
                                      std::span<const std::uint8_t> data) {
  return write_with_options(ctx, fh, offset, data, false);
}

// Finds the local write session behind a handle, for flush and fsync. A remote session is refused
// like a missing one, because the result is passed to this node's write path.
Result<std::pair<handles::DfsFileHandleSnapshot, handles::DfsWriteSession>>
FileWrites::write_target(FileHandle fh) {
  auto handle = handles_.get(fh);
  if (!handle) return std::unexpected(util::stale("DFS file handle is no longer open"));
  auto snap = handles::DfsFileHandleSnapshot::from_handle(std::move(handle));
  if (!snap) return std::unexpected(std::move(snap).error());
  if (!snap->write || snap->write->remote) {
    return std::unexpected(util::invalid("writable DFS handle has no write session"));
  }
  // Copied out before the snapshot is moved into the pair, which would leave `snap->write` in a
  // moved-from state.
  auto session = snap->write->session;
  return std::pair{std::move(*snap), std::move(session)};
}

// LocalWriteSession is reported only when writes_ is unset and the handle has a session that is
// not remote. An unknown handle is Plain, leaving the stale-handle error to the write itself.
WriteAdmissionMode FileWrites::write_admission_mode(FileHandle fh) {
  if (writes_) return WriteAdmissionMode::Plain;
  auto handle = handles_.get(fh);
  if (!handle) return WriteAdmissionMode::Plain;
  std::lock_guard g(handle->lock);
  const bool local = handle->state.write && !handle->state.write->remote;
  return local ? WriteAdmissionMode::LocalWriteSession : WriteAdmissionMode::Plain;
}

// Says whether writes on this handle may be queued; anything uncertain, such as an unknown handle,
// answers no.
bool FileWrites::accepts_queued_writes(FileHandle fh) {
  if (!writes_) return false;
  auto handle = handles_.get(fh);
  if (!handle || !writable(handle->flags)) return false;
  // Any one of these flags rules queueing out: O_APPEND picks the position when the write happens,
  // and O_DSYNC and O_SYNC promise stable data by the time the write returns.
  if ((handle->flags & static_cast<std::uint32_t>(O_APPEND | O_DSYNC | O_SYNC)) != 0) return false;
  // The flags above are read without the lock, but the session in `state` is examined under it.
  std::lock_guard g(handle->lock);
  return handle->state.write && !handle->state.write->remote;
}

// Checks the handle first, then picks the route: a remote session goes to the owner, a local one
// to writes_. Each failed check has its own error, so their order decides what a caller sees.
Result<std::size_t> FileWrites::write_with_options(const CallerContext&, FileHandle fh,
                                                   std::uint64_t offset,
                                                   std::span<const std::uint8_t> data,
                                                   bool kill_suidgid) {
  auto handle = handles_.get(fh);
  if (!handle) return std::unexpected(util::stale("DFS file handle is no longer open"));
  auto snap = handles::DfsFileHandleSnapshot::from_handle(handle);
  if (!snap) return std::unexpected(std::move(snap).error());
  // Files carrying the lazy attribute accept data only through a handle marked lazy_fill_writer.
  // As this precedes the access-mode check, a read-only handle on such a file gets the invalid
  // error, not the bad-descriptor one.
  if (has_lazy_xattr(snap->view->record) && !handle->lazy_fill_writer) {
    return std::unexpected(util::invalid("immutable-origin files cannot be written by callers"));
  }
  if (!writable(snap->flags)) {
    return std::unexpected(util::bad_file_descriptor("DFS handle was not opened for writing"));
  }
  if (!snap->write)
    return std::unexpected(util::invalid("writable DFS handle has no write session"));
  // Tested before writes_, so a node without a local write path can still forward writes to the
  // owner.
  if (snap->write->remote) return owner_->write(fh, offset, data);
  if (!writes_) return missing_part("write (write path)");
  return writes_->write(*handle, snap->write->session, offset, data, kill_suidgid);
}

// A closed handle is an error, but one without a local session has nothing to commit here and
// succeeds. Otherwise the session is synced with reason Close.
Status FileWrites::flush(const CallerContext&, FileHandle fh) {
  if (!handles_.get(fh)) return std::unexpected(util::stale("DFS file handle is no longer open"));
  if (!writes_) return {};
  auto target = write_target(fh);
  if (!target) return {};  // nothing written through this handle
  return writes_->sync_handle(*target->first.handle, target->second,
                              write_pipeline::CommitReason::Close);
}

Status FileWrites::fsync(const CallerContext&, FileHandle fh, bool metadata) {
  if (!handles_.get(fh)) return std::unexpected(util::stale("DFS file handle is no longer open"));
  if (!writes_) return {};
  auto target = write_target(fh);
  if (!target) return {};
  // `metadata` selects the commit reason: true gives Fsync, false gives Fdatasync.
  return writes_->sync_handle(
      *target->first.handle, target->second,
      metadata ? write_pipeline::CommitReason::Fsync : write_pipeline::CommitReason::Fdatasync);
}

Result<SyncReceipt> FileWrites::fsync_receipt(const CallerContext& ctx, FileHandle fh,
                                              bool metadata) {
  // The sync has to succeed first; on failure no receipt is produced.
  QEL_CHECK(fsync(ctx, fh, metadata));
  return sync_receipt_with_proxied_commit(fh);
}

// Copies a range by having the destination refer to the source's committed version instead of
// moving bytes through this node. The checks run before anything is committed, so a refused
// request changes neither file. The return value may be less than the requested length.
Result<std::uint64_t> FileWrites::copy_file_range(const CallerContext&,
                                                  const CopyFileRangeRequest& request) {
  auto source_handle = handles_.get(request.source);
  if (!source_handle) return std::unexpected(util::stale("DFS file handle is no longer open"));
  auto source = handles::DfsFileHandleSnapshot::from_handle(source_handle);
  if (!source) return std::unexpected(std::move(source).error());
  auto destination_handle = handles_.get(request.destination);
  if (!destination_handle) return std::unexpected(util::stale("DFS file handle is no longer open"));
  auto destination = handles::DfsFileHandleSnapshot::from_handle(destination_handle);
  if (!destination) return std::unexpected(std::move(destination).error());
  if (has_lazy_xattr(source->view->record) || has_lazy_xattr(destination->view->record)) {
    return qel_error::fail(code::IO_NOT_SUPPORTED, "lazy files do not support COW range copy");
  }
  // The source needs read access, which O_RDWR also gives; only O_WRONLY is refused.
  if ((source->flags & O_ACCMODE) == O_WRONLY || !writable(destination->flags)) {
    return std::unexpected(
        util::bad_file_descriptor("COW copy requires readable source and writable destination"));
  }
  if (source->inode == destination->inode) {
    return qel_error::fail(code::IO_NOT_SUPPORTED, "same-inode COW range is unsupported");
  }
  if (!destination->write) {
    return std::unexpected(util::bad_file_descriptor("missing destination write session"));
  }
  // The range lands at the requested destination offset, which conflicts with append mode, and the
  // commit below is made by this node, so a session held elsewhere cannot be used.
  if ((destination->flags & O_APPEND) != 0 || destination->write->remote) {
    return qel_error::fail(code::IO_NOT_SUPPORTED,
                           "COW requires local destination authority and committed source");
  }
  // A source whose current bytes live at another owner is not committed
  // here.
  if (QEL_TRY(remote_provider_visible_for_reads(source->inode))) {
    return qel_error::fail(code::IO_NOT_SUPPORTED,
                           "COW requires local destination authority and committed source");
  }
  if (!writes_) return missing_part("copy_file_range (write path)");
  // Publishes this node's pending writes to the source first. The inode fetched next then names a
  // head version that includes them; fetching earlier could clone older content.
  if (auto own = writes_->commit_inode(source->inode, write_pipeline::CommitReason::Fsync); !own) {
    return std::unexpected(std::move(own).error());
  }
  auto fetched = meta_->get_inode(source->inode);
  if (!fetched) return std::unexpected(std::move(fetched).error());
  auto record = identity_->validate_inode(std::move(*fetched));
  if (!record) return std::unexpected(std::move(record).error());
  // A source with no head version has no committed bytes, so the copy is a success of length 0.
  if (!record->head_version_id) return 0;
  auto version = meta_->get_file_version(*record->head_version_id);
  if (!version) return std::unexpected(std::move(version).error());
  const std::uint64_t size = version->version.length;
  // Also guards the subtraction below, which would wrap if the offset were past the end.
  if (request.source_offset >= size || request.length == 0) return 0;
  // The smallest of what is left in the source, what was asked for and 2^32 - 1. With size 10000,
  // offset 8192 and a request of 4096, 1808 bytes are copied.
  const std::uint64_t length = std::min<std::uint64_t>(
      {size - request.source_offset, request.length, std::uint64_t{4294967295u}});
  auto sequence = writes_->commit_cloned_range(destination->inode, *version, request.source_offset,
                                               request.destination_offset, length, false);
  if (!sequence) return std::unexpected(std::move(sequence).error());
  {
    // Updates the live handle, since the snapshot was taken before the commit. The session is
    // looked up again under the lock because it may have gone in the meantime.
    std::lock_guard g(destination_handle->lock);
    if (destination_handle->state.write) {
      auto& w = destination_handle->state.write->session;
      // Taking the maximum keeps progress from moving backwards if another write advanced it
      // further than this commit.
      w.write_progress = std::max(w.write_progress, *sequence);
      w.committed_progress = std::max(w.committed_progress, *sequence);
    }
  }
  qel_logging::correlated_logger().log(qel_logging::Level::Info, "dfs.cow_range_committed",
                                       {{"source_inode", source->inode.str()},
                                        {"destination_inode", destination->inode.str()},
                                        {"source_version", version->version.id.str()},
                                        {"source_offset", request.source_offset},
                                        {"destination_offset", request.destination_offset},
                                        {"length", length}});
  return length;
}

// release_file_handle answers in two layers: it can fail outright, or succeed and still hand back
// an error value. Both reach the caller as a failed release.
Status FileWrites::release(const CallerContext&, FileHandle fh) {
  auto kept = release_file_handle(fh);
  if (!kept) return std::unexpected(std::move(kept).error());
  if (*kept) return std::unexpected(std::move(**kept));
  return {};
}

}  // namespace qel::node::vfs::dfs::file_write
