// Reads of lazy files and the owner's fills from the origin.
#include <fcntl.h>

#include <algorithm>
#include <thread>

#include "src/node/vfs/dfs/backend.h"
#include "src/node/vfs/dfs/meta_port.h"
#include "src/node/vfs/dfs/util.h"

namespace qel::node::vfs::dfs {

namespace {

using qel::dfs::InodeRecord;
using Instant = std::chrono::steady_clock::time_point;
using qel_error::Error;
// Upper bound on each wait, so the waiting loops re-read clock_ against their deadline even when
// nobody notifies; drain_lazy_fills also polls at this interval.
constexpr auto kSlice = std::chrono::milliseconds(10);

}  // namespace

// Returns an empty optional when the record carries no lazy descriptor, and 0 for an empty buffer
// or an offset at or past the end. Otherwise it fills any hole in the range first, then reads the
// committed file.
Result<std::optional<std::size_t>> DistributedFs::lazy_read(
    const handles::DfsFileHandleSnapshot& snap, std::uint64_t offset, std::span<std::uint8_t> buf,
    Instant deadline) {
  std::shared_ptr<const handles::OpenedView> view;
  {
    // Only the pointer is copied under the lock; the fill and the read below run without holding
    // it.
    std::lock_guard g(snap.handle->lock);
    view = snap.handle->state.view;
  }
  auto spec = QEL_TRY(lazy_fill::descriptor(view->record));
  if (!spec) return std::optional<std::size_t>();
  if (buf.empty() || offset >= spec->length) return std::optional<std::size_t>(0);
  // Clips the read at the end of the file: with length 100, offset 90 and a 32-byte buffer, n is
  // 10. This also keeps offset + n from overflowing.
  const std::uint64_t n = std::min<std::uint64_t>(buf.size(), spec->length - offset);
  InodeRecord record = view->record;
  auto version = QEL_TRY(readonly_version_for_inode(record));
  if (lazy_fill::first_hole(version->extents(), offset, offset + n)) {
    QEL_CHECK(fill_lazy_owned(record.inode_id, *spec, offset, n, deadline));
    // The fill committed through this node's write state: its record names
    // the new head.
    if (auto cell = writes_ ? writes_->table().get(record.inode_id) : nullptr) {
      std::lock_guard g(cell->mu);
      // Only a newer revision replaces the record, so an older cell cannot move the read
      // backwards.
      if (cell->state.inode.revision > record.revision) record = cell->state.inode;
    }
    QEL_CHECK(advance_handles(record));
  }
  auto read = QEL_TRY(read_committed_inode(record, offset, buf.first(n)));
  // Checked after the read, so a handle closed during a long fill yields a stale error instead of
  // bytes.
  if (snap.handle->closed.load()) {
    return std::unexpected(util::stale("DFS file handle is no longer open"));
  }
  return std::optional<std::size_t>(read);
}

// Fills every hole in [offset, offset + length) in stages: admission, inode gate, permit, write
// authority, then a loop that fetches, writes and commits one hole at a time.
Status DistributedFs::fill_lazy_owned(const qel::dfs::InodeId& inode,
                                      const lazy_fill::LazyFileSpec& spec, std::uint64_t offset,
                                      std::uint64_t length, Instant deadline) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) {
    return std::unexpected(util::invalid("lazy range overflow"));
  }
  {
    // The closed check and the increment share one lock, so once admission is closed lazy_running_
    // can only fall.
    std::lock_guard g(lazy_mu_);
    if (lazy_closed_) return std::unexpected(util::unavailable("lazy admission closed"));
    ++lazy_running_;
  }
  // Ends the admission, the inode gate and the permit, whatever happens.
  struct Admission {
    // The destructor undoes only the steps recorded here. Being declared before the session and
    // handle, it runs after their cleanup, so a zero lazy_running_ means that work is over too.
    DistributedFs* fs;
    const qel::dfs::InodeId* inode = nullptr;
    bool permit = false;
    ~Admission() {
      std::lock_guard g(fs->lazy_mu_);
      if (inode) fs->lazy_busy_.erase(*inode);
      if (permit) --fs->lazy_permits_used_;
      --fs->lazy_running_;
      fs->lazy_changed_.notify_all();
    }
  } admission{this};
  if (!lazy_registry_)
    return std::unexpected(util::unavailable("no local handler for lazy file kind"));
  auto handler = QEL_TRY(lazy_registry_->resolve(spec.binding.kind));
  if (!writes_) {
    return std::unexpected(Error::coded(qel_error::code::NODE_VFS_UNIMPLEMENTED,
                                        "DFS lazy fill needs a part this node does not have yet"));
  }
  // The gate of the inode first, so that fills queued behind another fill
  // of the same file hold no permit.
  {
    // The lock is scoped to this block: an early return releases it before the Admission
    // destructor locks the same mutex.
    std::unique_lock g(lazy_mu_);
    while (lazy_busy_.contains(inode)) {
      if (clock_->steady_now() >= deadline) {
        return std::unexpected(util::unavailable("lazy file wait expired"));
      }
      lazy_changed_.wait_for(g, kSlice);
    }
    // Recorded at once, so a failure while waiting for a permit still frees the gate.
    lazy_busy_.insert(inode);
    admission.inode = &inode;
    while (lazy_permits_used_ >= kLazyFills || lazy_closed_) {
      if (lazy_closed_) return std::unexpected(util::unavailable("lazy admission closed"));
      if (clock_->steady_now() >= deadline) {
        return std::unexpected(util::unavailable("lazy admission expired"));
      }
      lazy_changed_.wait_for(g, kSlice);
    }
    ++lazy_permits_used_;
    admission.permit = true;
  }
  // Looked up after the waits, because the record the caller saw may have aged meanwhile; the
  // descriptor comparison below catches a changed source.
  auto authority = QEL_TRY(meta_->resolve_write_authority(inode));
  auto record = QEL_TRY(identity_->validate_inode(std::move(authority.inode)));
  if (!identity_->owns(authority.lease)) {
    return std::unexpected(
        Error::coded(qel_error::code::NODE_VFS_UNIMPLEMENTED,
                     "DFS lazy fill at the owner node needs a part this node does not have yet"));
  }
  auto current = QEL_TRY(lazy_fill::descriptor(record));
  if (!current || *current != spec) return std::unexpected(util::stale("lazy source changed"));
  // The fill writes through an internal handle of its own.
  auto session = QEL_TRY(writes_->open_write_session(record, authority.lease, O_RDWR));
  handles::DfsFileHandle h;
  h.record = record;
  h.inode = inode;
  h.write = handles::DfsRemoteWriteSession{session, nullptr};
  h.flags = O_RDWR;
  h.lazy_fill_writer = true;
  const std::uint64_t number = handles_.next_handle();
  // The session is already open here, so a failed insert has to leave it explicitly.
  if (auto inserted = handles_.insert(number, std::move(h), true); !inserted) {
    (void)writes_->leave_writer(session, false);
    return inserted;
  }
  auto handle = handles_.get(number);
  // A lambda, so that its early returns still reach the handle removal and leave_writer below.
  auto body = [&]() -> Status {
    while (true) {
      if (clock_->steady_now() >= deadline) {
        return std::unexpected(util::unavailable("lazy fill deadline exceeded"));
      }
      std::optional<std::pair<std::uint64_t, std::uint64_t>> hole;
      {
        auto cell = writes_->table().get(inode);
        if (!cell) return std::unexpected(util::stale("missing lazy owner state"));
        std::lock_guard g(cell->mu);
        // The search restarts from offset each round. With holes at 20 and 60 in a range 0 to 100,
        // round one fills 20, round two fills 60 and round three finds none and succeeds.
        hole = lazy_fill::first_hole(cell->state.base_layout.inline_extents, offset, end);
      }
      if (!hole) return {};
      lazy_fill::LazyFillRequest request{spec.binding, deadline, hole->first, hole->second};
      auto bytes = QEL_TRY(handler->fill(request));
      // Bytes that arrive after the deadline are dropped before anything is written.
      if (clock_->steady_now() >= deadline) {
        return std::unexpected(util::unavailable("lazy origin deadline exceeded"));
      }
      if (bytes.size() != hole->second) {
        return std::unexpected(util::invalid("lazy handler returned an incomplete range"));
      }
      auto written = QEL_TRY(writes_->write(*handle, session, hole->first, bytes, false));
      if (written != bytes.size()) {
        return std::unexpected(util::unavailable("short lazy fill write"));
      }
      // Committed before the next search, which looks for holes in the base layout.
      QEL_CHECK(writes_->sync_handle(*handle, session, write_pipeline::CommitReason::Fdatasync));
    }
  };
  Status done = body();
  (void)handles_.remove(number);
  auto left = writes_->leave_writer(session, false);
  // A fill error takes precedence; a failure to leave is reported only when the fill itself
  // succeeded.
  if (done && !left) return std::unexpected(std::move(left).error());
  return done;
}

// Wakes fills waiting for a permit so they fail at once; those already holding one run on.
void DistributedFs::close_lazy_fill_admission() {
  std::lock_guard g(lazy_mu_);
  lazy_closed_ = true;
  lazy_changed_.notify_all();
}

// Does not stop new fills itself, so close_lazy_fill_admission should come first or the count may
// never reach zero.
void DistributedFs::drain_lazy_fills() {
  while (true) {
    {
      std::lock_guard g(lazy_mu_);
      if (lazy_running_ == 0) return;
    }
    std::this_thread::sleep_for(kSlice);
  }
}

}  // namespace qel::node::vfs::dfs
