// Reads of lazy files and the owner's fills from the origin.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "src/node/chunk/staged.h"
#include "src/node/gc/references.h"
#include "src/node/read/engine/recovery.h"
#include "src/node/vfs/dfs/core/util.h"
#include "src/node/vfs/dfs/lazy/lazy.h"
#include "src/node/vfs/dfs/meta_port/meta_port.h"

namespace qel::node::vfs::dfs::lazy {

namespace {

using qel::dfs::Extent;
using qel::dfs::InodeRecord;
using Instant = std::chrono::steady_clock::time_point;
using qel_error::Error;
using qel_error::ErrorKind;
namespace rd = qel::node::read::engine;
// Upper bound of one wait in the fill queue. A waiter wakes at least this often to compare its
// deadline with the component's clock, even when nobody notifies it.
constexpr auto kSlice = std::chrono::milliseconds(10);
// Equal to kFillStep, the longest range a fill request may ask for.
constexpr std::uint64_t kOriginPiece = 1048576;

// The end saturates instead of wrapping, so an extent reaching past the 64-bit range still counts
// as lying after any offset.
std::uint64_t extent_end(const Extent& e) {
  std::uint64_t end = 0;
  return __builtin_add_overflow(e.file_offset, e.length, &end) ? UINT64_MAX : end;
}

// Committed data that could not be read in time or from any copy: the
// owner may still recover it from the origin.
bool owner_may_recover(const Error& e) {
  // Error kinds outside this list are handed to the caller as they are and start neither a fill
  // nor a rebuild.
  const auto k = e.kind();
  return k == ErrorKind::NotFound || k == ErrorKind::Unavailable || k == ErrorKind::DataLoss ||
         k == ErrorKind::DeadlineExceeded;
}

// Leaves time for the steps that follow an attempt. With 8 s left the first committed read of
// lazy_read gets 4 s; if it uses them up, the read of a newer head gets about 2 s and the fill
// starts with the other 2 s.
Instant halfway(const qel::clock::Clock& clock, Instant deadline) {
  const Instant now = clock.steady_now();
  return now >= deadline ? deadline : now + (deadline - now) / 2;
}

// The chunk rebuilt from the origin: a lazy file is byte for byte its
// origin, so the extents that reference the chunk map its bytes back to
// origin offsets.
Status rebuild_from_origin(lazy_fill::LazyFillHandler& handler, const lazy_fill::LazyFileSpec& spec,
                           const std::vector<Extent>& extents, const std::string& chunk_id,
                           std::span<std::uint8_t> chunk, const qel::clock::Clock& clock,
                           Instant deadline) {
  std::vector<Extent> mapping;
  for (const Extent& e : extents) {
    if (e.chunk_id.str() == chunk_id) mapping.push_back(e);
  }
  // Ordered by position in the chunk, the extents can be walked with one cursor that exposes any
  // gap between them.
  std::stable_sort(mapping.begin(), mapping.end(), [](const Extent& a, const Extent& b) {
    return a.chunk_offset < b.chunk_offset;
  });
  const std::uint64_t length = chunk.size();
  std::uint64_t c = 0;
  for (const Extent& e : mapping) {
    // Chunk bytes that no extent references have no known origin offset. Extents covering [0,
    // 4096) and [8192, 12288) of the chunk stop here with the cursor at 4096. Past this test the
    // cursor is at or after the extent's start, so the subtraction below cannot wrap.
    if (c < e.chunk_offset) {
      return std::unexpected(util::invalid("origin mapping does not cover complete chunk"));
    }
    std::uint64_t e_end = 0;
    if (__builtin_add_overflow(e.chunk_offset, e.length, &e_end)) {
      return std::unexpected(util::invalid("recovery mapping overflow"));
    }
    const std::uint64_t stop = std::min(length, e_end);
    // Overlapping extents are harmless, as the cursor continues where the previous one ended. An
    // extent at file offset 8 MiB that covers a 3 MiB chunk from its start is fetched as three
    // pieces, at origin offsets 8, 9 and 10 MiB.
    while (c < stop) {
      std::uint64_t origin = 0;
      if (__builtin_add_overflow(e.file_offset, c - e.chunk_offset, &origin)) {
        return std::unexpected(util::invalid("origin offset overflow"));
      }
      const std::uint64_t piece = std::min(stop - c, kOriginPiece);
      lazy_fill::LazyFillRequest request{spec.binding, deadline, origin, piece};
      auto bytes = QEL_TRY(handler.fill(request));
      // Bytes that arrive too late are dropped; the caller gives up the partly filled buffer with
      // the error.
      if (clock.steady_now() >= deadline) {
        return std::unexpected(util::unavailable("origin recovery deadline exceeded"));
      }
      if (bytes.size() != piece) {
        return std::unexpected(util::invalid("origin recovery returned short body"));
      }
      std::copy(bytes.begin(), bytes.end(), chunk.begin() + static_cast<std::ptrdiff_t>(c));
      c += piece;
    }
  }
  // Catches a tail that the last extent does not reach, which would otherwise be stored as zeros.
  if (c != length) return std::unexpected(util::invalid("origin mapping is incomplete"));
  return {};
}

}  // namespace

LazyFiles::LazyFiles(context::DfsContext& context, Backend& backend,
                     std::shared_ptr<const lazy_fill::LazyFillRegistry> registry)
    : Component(context), backend_(backend), lazy_registry_(std::move(registry)) {}

// Expects a range already clipped to the file's length, so that offset plus size cannot overflow.
// An answer of none may leave partial data in the buffer, which a later attempt overwrites.
Result<std::optional<std::size_t>> LazyFiles::read_lazy_committed(const InodeRecord& record,
                                                                  std::uint64_t offset,
                                                                  std::span<std::uint8_t> buf,
                                                                  Instant deadline) {
  auto version = QEL_TRY(readonly_version_for_inode(record));
  if (buf.empty()) return std::optional<std::size_t>(0);
  // A single missing byte sends the whole range to the fill; reading on would present the hole as
  // zeros instead of origin data.
  if (lazy_fill::first_hole(version->extents(), offset, offset + buf.size())) {
    return std::optional<std::size_t>();
  }
  auto batch = QEL_TRY(version->read_batch_with_source_window(offset, buf.size(), 0, false));
  // The same buffer may hold bytes of an earlier failed attempt, so it is cleared before the
  // engine writes into it.
  std::memset(buf.data(), 0, buf.size());
  auto read = engine_->read_batch_native_into_private_before(batch, buf, deadline);
  if (!read) {
    if (owner_may_recover(read.error())) return std::optional<std::size_t>();
    return std::unexpected(std::move(read).error());
  }
  // A chunk that this node holds durably but the server does not list: the
  // owner's recovery pass registers it.
  auto unlisted = rd::recovery::has_unpublished_local_copy(*engine_, batch, deadline);
  if (!unlisted) {
    if (owner_may_recover(unlisted.error())) return std::optional<std::size_t>();
    return std::unexpected(std::move(unlisted).error());
  }
  // The bytes in the buffer are good, yet the read is given up on purpose, so that the fill path
  // runs its recovery pass and registers the copy.
  if (*unlisted) return std::optional<std::size_t>();
  return std::optional<std::size_t>(buf.size());
}

// Tries the cheapest source first: the handle's own version, then a newer head from the metadata
// server, and last a fill by this node followed by a committed read. Each byte count it returns
// has passed through the deliver check.
Result<std::optional<std::size_t>> LazyFiles::lazy_read(const handles::DfsFileHandleSnapshot& snap,
                                                        std::uint64_t offset,
                                                        std::span<std::uint8_t> buf,
                                                        Instant deadline) {
  std::shared_ptr<const handles::OpenedView> view;
  {
    std::lock_guard g(snap.handle->lock);
    // Takes the handle's current view, which may be newer than the one in the snapshot. The shared
    // pointer keeps its record and pin alive while the lock is free again.
    view = snap.handle->state.view;
  }
  auto spec = QEL_TRY(lazy_fill::descriptor(view->record));
  // None tells the caller to read the file the ordinary way; it differs from a count of 0, which
  // means end of file.
  if (!spec) return std::optional<std::size_t>();
  const Instant start = clock_->steady_now();
  if (start >= deadline) return std::unexpected(util::unavailable("lazy read deadline exceeded"));
  if (engine_->has_external_backend()) {
    return std::unexpected(util::invalid("lazy fill requires native DFS"));
  }
  QEL_CHECK(engine_->validate_native_read_size(buf.size()));
  // The bytes are delivered only under the read authority the read began
  // with, and within 5 s of its start. The handle's view may move on
  // meanwhile: a fill by another reader re-views every handle of the
  // inode, and a lazy file's bytes never change.
  const auto authority = QEL_TRY(engine_->read_authority().snapshot());
  Instant view_deadline = start + std::chrono::seconds(5);
  // The earlier limit wins: an authority that expires in 2 s cuts the 5 s window to 2 s.
  if (authority.expires_at) view_deadline = std::min(view_deadline, *authority.expires_at);
  // Runs after the bytes are in the buffer, because authority, handle and deadline can all lapse
  // during the read. An error here means the caller must not use the buffer.
  auto deliver = [&](std::size_t n) -> Result<std::optional<std::size_t>> {
    QEL_CHECK(engine_->read_authority().check_snapshot(authority));
    if (clock_->steady_now() >= view_deadline) {
      return std::unexpected(util::unavailable("DFS native read view expired before delivery"));
    }
    if (snap.handle->closed.load()) return std::unexpected(util::stale("lazy read handle closed"));
    if (clock_->steady_now() >= deadline) {
      return std::unexpected(util::unavailable("lazy read expired before delivery"));
    }
    return std::optional<std::size_t>(n);
  };
  // Reads at or past the end give 0 bytes. The test also protects the subtraction below: a length
  // of 10000 and an offset of 8192 clip a 4096-byte buffer to 1808 bytes.
  if (buf.empty() || offset >= spec->length) return deliver(0);
  const std::uint64_t n = std::min<std::uint64_t>(buf.size(), spec->length - offset);
  auto out = buf.first(n);
  // Committed in the handle's own version: read without asking the server.
  InodeRecord record = view->record;
  if (auto got = QEL_TRY(read_lazy_committed(record, offset, out, halfway(*clock_, deadline)))) {
    return deliver(*got);
  }
  // A newer head may have it.
  auto fresh = QEL_TRY(meta_->get_inode(record.inode_id));
  fresh = QEL_TRY(identity_->validate_inode(std::move(fresh)));
  auto bound = QEL_TRY(lazy_fill::descriptor(fresh));
  // With another binding the bytes could come from a different origin than the one this read began
  // with.
  if (!bound || *bound != *spec) {
    return std::unexpected(util::stale("lazy-file source changed"));
  }
  // An unchanged head would only repeat the attempt that just failed.
  if (fresh.head_version_id != record.head_version_id) {
    // Held until the read of the newer version has ended; the handle's own view covers just its
    // own version.
    auto pinned = QEL_TRY(protected_view(fresh));
    if (auto got = QEL_TRY(read_lazy_committed(fresh, offset, out, halfway(*clock_, deadline)))) {
      return deliver(*got);
    }
    record = fresh;
  }
  QEL_CHECK(fill_lazy_owned(record.inode_id, *spec, offset, n, deadline));
  // The fill committed through this node's write state: its record names
  // the new head.
  if (auto cell = writes_ ? writes_->table().get(record.inode_id) : nullptr) {
    std::lock_guard g(cell->mu);
    // A lower or equal revision is ignored, so the record never goes back behind the one already
    // at hand.
    if (cell->state.inode.revision > record.revision) record = cell->state.inode;
  }
  // Moves the inode's handles to the filled version before delivery, so that later reads through
  // them can succeed at the first attempt.
  QEL_CHECK(advance_handles(record));
  return deliver(QEL_TRY(read_committed_inode(record, offset, out)));
}

// For each chunk of the range it reads the whole chunk or rebuilds it, checks that ownership and
// head are unchanged, stores a local copy and registers that copy with the server. It depends on
// fill_lazy_owned having checked that a write path exists.
Status LazyFiles::recover_lazy_chunks(lazy_fill::LazyFillHandler& handler,
                                      const lazy_fill::LazyFileSpec& spec,
                                      const qel::dfs::InodeId& inode,
                                      const version_cache::ReadOnlyVersion& version,
                                      std::uint64_t lease_epoch, std::uint64_t offset,
                                      std::uint64_t end, Instant deadline) {
  const auto& file_version = version.file_version();
  // Without a committed version there are no chunks to restore.
  if (!file_version) return {};
  const std::string version_id = file_version->id.str();
  // The binary search and the early stop below need extents in file order without overlap. For
  // extents [0, 1), [1, 2) and [2, 3) MiB and the range 1.5 to 2.5 MiB, the first is skipped and
  // the other two are taken.
  const auto& extents = version.extents();
  // The chunks of the range, each once, in id order.
  auto first = std::partition_point(extents.begin(), extents.end(),
                                    [&](const Extent& e) { return extent_end(e) <= offset; });
  // Several extents may reference one chunk; the set makes it be read and restored once.
  std::set<std::string> ids;
  for (auto it = first; it != extents.end() && it->file_offset < end; ++it) {
    ids.insert(it->chunk_id.str());
  }
  for (const std::string& id : ids) {
    if (clock_->steady_now() >= deadline) {
      return std::unexpected(util::unavailable("origin recovery expired"));
    }
    auto sources = QEL_TRY(rd::recovery::recovery_sources(*engine_, version_id,
                                                          version.layout_root_id(), id, deadline));
    const qel::dfs::ChunkObject& object = *sources.object;
    std::vector<std::uint8_t> bytes(object.length, 0);
    rd::ReadBatch batch;
    batch.layout_root_id = version.layout_root_id();
    batch.file_version_id = version_id;
    batch.ops.push_back(rd::ChunkReadOp{id, 0, object.length, 0});
    const Instant now = clock_->steady_now();
    // Spends at most a third of the remaining time on existing copies, and no more than 500 ms, so
    // that a rebuild still has time: 900 ms left gives 300 ms, 3 s left gives 500 ms.
    const Instant attempt = now + std::min<std::chrono::steady_clock::duration>(
                                      (deadline - now) / 3, std::chrono::milliseconds(500));
    auto read = engine_->read_batch_native_into_private_before(batch, bytes, attempt);
    if (read) {
      // Readable and already listed here: nothing to do. A chunk that is readable but not listed
      // goes on with the bytes just read, and one that no copy yields in time is rebuilt even if
      // this node is listed for it.
      if (rd::recovery::lists_copy_on(sources, identity_->node_id())) continue;
    } else if (owner_may_recover(read.error())) {
      QEL_CHECK(rebuild_from_origin(handler, spec, extents, id, bytes, *clock_, deadline));
    } else {
      return std::unexpected(std::move(read).error());
    }
    // Store the copy here and register it, while this node still owns the
    // file and its head is still this version.
    auto authority = QEL_TRY(meta_->resolve_write_authority(inode));
    auto record = QEL_TRY(identity_->validate_inode(std::move(authority.inode)));
    auto bound = QEL_TRY(lazy_fill::descriptor(record));
    // Owning the lease is not enough: the epoch must be the one the fill began with, as a lease
    // under another epoch counts as a change. The head must still be the version whose extents
    // were used.
    if (!identity_->owns(authority.lease) || authority.lease.lease_epoch != lease_epoch ||
        !record.head_version_id || record.head_version_id->str() != version_id || !bound ||
        *bound != spec) {
      return std::unexpected(util::stale("origin recovery owner or file identity changed"));
    }
    // The same id names the staged chunk and the restore request below.
    const auto operation = identity_->operation_id("restore-chunk");
    auto staged = QEL_TRY(
        chunk::staged::StagedChunk::from_replica(operation.str(), object, std::move(bytes)));
    if (clock_->steady_now() >= deadline) {
      return std::unexpected(util::unavailable("origin recovery expired before persistence"));
    }
    // Pins the version from before the upload until the restore request has been answered, at the
    // end of this pass of the loop.
    std::shared_ptr<gc::GcPin> pin;
    if (gc_) pin = QEL_TRY(gc_->pin_mode(inode.str(), version_id, std::nullopt));
    auto* sink = writes_->sink();
    if (sink == nullptr) {
      return std::unexpected(Error::coded(qel_error::code::NODE_VFS_UNIMPLEMENTED,
                                          "DFS origin recovery needs a chunk sink"));
    }
    std::vector<chunk::staged::StagedChunk> one;
    one.push_back(std::move(staged));
    auto stored = QEL_TRY(sink->put_chunks(std::move(one)));
    // Guards the access to the last receipt below.
    if (stored.empty()) {
      return std::unexpected(util::invalid("recovery upload returned no receipt"));
    }
    qel::dfs::RestoreFileChunk restore;
    restore.caller_id = identity_->node_id();
    restore.operation_id = operation;
    restore.file_version_id = *record.head_version_id;
    restore.layout_root_id = qel::dfs::LayoutRootId(version.layout_root_id());
    restore.write_lease = authority.lease;
    restore.receipt = stored.back().receipt;
    // A deadline that passed during the upload becomes a timeout of zero, not a negative duration.
    const Instant at = clock_->steady_now();
    QEL_CHECK(meta_->restore_file_chunk(
        restore, at >= deadline
                     ? std::chrono::nanoseconds(0)
                     : std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - at)));
    // Reached only after the server accepted the restore, so a failed one leaves the engine's
    // knowledge of the chunk alone.
    engine_->forget_restored_chunk(id, batch);
  }
  return {};
}

// Passes the shutdown gate, then the inode gate, then takes one of the permits, and only after
// these waits asks who holds the lease. The work itself runs through an internal handle, which is
// removed again on success and on failure.
Status LazyFiles::fill_lazy_owned(const qel::dfs::InodeId& inode,
                                  const lazy_fill::LazyFileSpec& spec, std::uint64_t offset,
                                  std::uint64_t length, Instant deadline) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) {
    return std::unexpected(util::invalid("lazy range overflow"));
  }
  auto running = lazy_running_.try_enter();
  if (!running) return std::unexpected(util::unavailable("lazy admission closed"));
  // Ends the inode gate and the permit, then the admission, whatever happens.
  struct Admission {
    LazyFiles* fs;
    qel::runtime::GatePass running;  // left after the body below has run
    // Stays null until this fill has entered the inode gate, so that an early return cannot
    // release a gate that another fill holds. The permit flag works the same way.
    const qel::dfs::InodeId* inode = nullptr;
    bool permit = false;
    ~Admission() {
      // The lock is released at the end of this body and the pass leaves after it, as a member. A
      // drain that waits for the passes therefore returns after the last use of the gate state.
      std::lock_guard g(fs->lazy_mu_);
      if (inode) fs->lazy_busy_.erase(*inode);
      if (permit) --fs->lazy_permits_used_;
      // Waiters for an inode and waiters for a permit share this condition variable; waking just
      // one could pick a waiter that still cannot go on.
      fs->lazy_changed_.notify_all();
    }
  } admission{this, std::move(*running)};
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
    // The block ends this lock before the admission object is destroyed, also on an early return.
    // Its destructor takes the same mutex and would otherwise block itself.
    std::unique_lock g(lazy_mu_);
    while (lazy_busy_.contains(inode)) {
      if (clock_->steady_now() >= deadline) {
        return std::unexpected(util::unavailable("lazy file wait expired"));
      }
      lazy_changed_.wait_for(g, kSlice);
    }
    // From here until the fill ends, later fills of this inode wait in the loop above, so one file
    // has at most one fill waiting for a permit.
    lazy_busy_.insert(inode);
    admission.inode = &inode;
    while (lazy_permits_used_ >= kLazyFills || lazy_closed_) {
      // Tested before the deadline and after each wake, so a shutdown turns away fills that are
      // still waiting for a permit.
      if (lazy_closed_) return std::unexpected(util::unavailable("lazy admission closed"));
      if (clock_->steady_now() >= deadline) {
        return std::unexpected(util::unavailable("lazy admission expired"));
      }
      lazy_changed_.wait_for(g, kSlice);
    }
    ++lazy_permits_used_;
    admission.permit = true;
  }
  // Asked after the waits, since the lease or the head may have changed while this fill was
  // queued.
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
  // The cleanup at the end of the method is not reached from here, so the writer has to be given
  // back on the spot.
  if (auto inserted = handles_.insert(number, std::move(h), true); !inserted) {
    (void)writes_->leave_writer(session, false);
    return inserted;
  }
  auto handle = handles_.get(number);
  // As a lambda, an early return ends just the loop, and the handle and the writer are still given
  // up below.
  auto body = [&]() -> Status {
    // Each pass restores chunks, fills one hole and commits it. A range of 2.5 MiB with nothing in
    // it takes passes of 1, 1 and 0.5 MiB; a fourth restores what the third committed where
    // needed, finds no hole and returns.
    while (true) {
      if (clock_->steady_now() >= deadline) {
        return std::unexpected(util::unavailable("lazy fill deadline exceeded"));
      }
      InodeRecord current;
      {
        auto cell = writes_->table().get(inode);
        if (!cell) return std::unexpected(util::stale("missing lazy owner state"));
        // The record is copied under the lock and used after its release, so no remote call runs
        // with the cell locked.
        std::lock_guard g(cell->mu);
        auto bound = lazy_fill::descriptor(cell->state.inode);
        // A descriptor that does not decode counts as changed too.
        if (!bound || !*bound || **bound != spec) {
          return std::unexpected(util::stale("lazy source changed"));
        }
        current = cell->state.inode;
      }
      // What is committed of the range is read in full first, and every
      // chunk of it this node has no listed copy of is restored here.
      if (current.head_version_id) {
        auto pinned = QEL_TRY(protected_view(current));
        auto version = QEL_TRY(readonly_version_for_inode(current));
        QEL_CHECK(recover_lazy_chunks(*handler, spec, inode, *version, authority.lease.lease_epoch,
                                      offset, end, deadline));
      }
      std::optional<std::pair<std::uint64_t, std::uint64_t>> hole;
      {
        auto cell = writes_->table().get(inode);
        if (!cell) return std::unexpected(util::stale("missing lazy owner state"));
        std::lock_guard g(cell->mu);
        // Looks at the write state's own layout, which is where the commit of the previous pass
        // has to show up for the loop to advance.
        hole = lazy_fill::first_hole(cell->state.base_layout.inline_extents, offset, end);
      }
      if (!hole) return {};
      lazy_fill::LazyFillRequest request{spec.binding, deadline, hole->first, hole->second};
      auto bytes = QEL_TRY(handler->fill(request));
      if (clock_->steady_now() >= deadline) {
        return std::unexpected(util::unavailable("lazy origin deadline exceeded"));
      }
      // A shorter body would leave part of the hole open and a longer one would write beyond it,
      // so the length must match exactly.
      if (bytes.size() != hole->second) {
        return std::unexpected(util::invalid("lazy handler returned an incomplete range"));
      }
      // The lease may have moved while the origin was read: write nothing
      // then.
      {
        auto cell = writes_->table().get(inode);
        if (!cell) return std::unexpected(util::stale("missing lazy owner state"));
        std::lock_guard g(cell->mu);
        const auto& l = cell->state.lease;
        if (!identity_->owns(l) || l.lease_epoch != authority.lease.lease_epoch) {
          return std::unexpected(util::stale("lazy owner changed during origin read"));
        }
      }
      auto written = QEL_TRY(writes_->write(*handle, session, hole->first, bytes, false));
      if (written != bytes.size()) {
        return std::unexpected(util::unavailable("short lazy fill write"));
      }
      // Committing each piece before the next keeps finished pieces when a later one fails or runs
      // out of time.
      QEL_CHECK(writes_->sync_handle(*handle, session, write_pipeline::CommitReason::Fdatasync));
    }
  };
  Status done = body();
  (void)handles_.remove(number);
  auto left = writes_->leave_writer(session, false);
  // An error of the loop takes precedence; a failure to leave the writer is reported only when the
  // fill itself succeeded.
  if (done && !left) return std::unexpected(std::move(left).error());
  return done;
}

// Closing the gate refuses new fills. The flag is set under the mutex so that a permit waiter
// cannot miss it between its test and its wait. Fills that already hold a permit run on.
void LazyFiles::close_lazy_fill_admission() {
  lazy_running_.close();
  std::lock_guard g(lazy_mu_);
  lazy_closed_ = true;
  lazy_changed_.notify_all();
}

// Closes the gate as well, but does not set the flag for permit waiters: without
// close_lazy_fill_admission before it, queued fills would still run and be waited for.
void LazyFiles::drain_lazy_fills() {
  (void)lazy_running_.close_and_wait(*clock_, qel::runtime::Gate::kNoDeadline);
}

}  // namespace qel::node::vfs::dfs::lazy

namespace qel::node::vfs::dfs::lazy {

namespace {

// ".qel-prepare-" and a random (version 4) UUID in its hyphenated form.
std::string prepare_name() {
  std::uint8_t b[16];
  std::random_device rd;
  for (int i = 0; i < 16; i += 4) {
    const std::uint32_t v = rd();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  // Puts 4, the version, in the high half of byte 6: 0xab becomes 0x4b. The next line sets the top
  // two bits of byte 8 to 10, so 0xff becomes 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = ".qel-prepare-";
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits; with the prefix
    // the name has 49 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

}  // namespace

Result<BackendEntry> LazyFiles::match_lazy_file(BackendEntry existing,
                                                const lazy_fill::LazyFileSpec& spec) {
  auto id = QEL_TRY(inode_map_.inode_id(existing.inode));
  auto record = QEL_TRY(meta_->get_inode(id));
  auto found = QEL_TRY(lazy_fill::descriptor(record));
  // An ordinary file has no descriptor and so counts as different, as does a file with an equal
  // binding whose size is not the spec's length.
  if (!found || *found != spec || existing.attr.size != spec.length) {
    return std::unexpected(
        Error::coded(qel_error::code::IO_ALREADY_EXISTS, "different lazy file already exists"));
  }
  return existing;
}

// Builds the file under a temporary name, so that the final name never shows a file without its
// size or binding. Callers that race for one name with equal specs all get the winner's entry.
Result<BackendEntry> LazyFiles::prepare_lazy_file(const CallerContext& ctx, BackendInode parent,
                                                  std::string_view name,
                                                  const lazy_fill::LazyFileSpec& spec) {
  QEL_CHECK(spec.validate());
  auto existing = backend_.lookup(ctx, parent, name);
  if (existing) return match_lazy_file(std::move(*existing), spec);
  // Only a missing name lets the preparation go on; after another error it is unknown whether the
  // name is in use.
  if (existing.error().kind() != qel_error::ErrorKind::NotFound) {
    return std::unexpected(std::move(existing).error());
  }
  const std::string temp = prepare_name();
  auto made = QEL_TRY(backend_.create_with_options(ctx, parent, temp, 0400, O_RDWR, false));
  auto body = [&]() -> Status {
    SetAttrChanges size;
    // Sets the full length without writing data, which leaves the file as one hole for later reads
    // to fill.
    size.size = spec.length;
    QEL_CHECK(
        backend_.setattr_with_options(ctx, made.entry.inode, made.handle, size, false, false));
    // The size change has to be committed before the record is read below, or the revision
    // expected by the bind request could be outdated.
    QEL_CHECK(backend_.fsync(ctx, made.handle, false));
    auto id = QEL_TRY(inode_map_.inode_id(made.entry.inode));
    auto record = QEL_TRY(meta_->get_inode(id));
    record = QEL_TRY(identity_->validate_inode(std::move(record)));
    qel::dfs::lazy_source::BindLazySourceRequest bind;
    bind.caller_id = identity_->node_id();
    bind.caller_session_id = identity_->session_id();
    bind.operation_id = identity_->operation_id("prepare-lazy");
    bind.inode_id = id;
    bind.expected_inode_revision = record.revision;
    bind.source = spec;
    (void)QEL_TRY(meta_->bind_lazy_source(bind));
    return {};
  };
  Status done = body();
  // Releases the handle whatever the outcome; its error counts only if the preparation succeeded.
  auto released = backend_.release(ctx, made.handle);
  if (done && !released) done = std::unexpected(std::move(released).error());
  // Nothing was published, so the temporary name is removed before the error is returned.
  if (!done) {
    QEL_CHECK(backend_.unlink(ctx, parent, temp));
    return std::unexpected(std::move(done).error());
  }
  auto taken = QEL_TRY(backend_.publish_prepared(ctx, parent, temp, name, made.entry.inode));
  // False means that the rename took place. True means that another file already has the name: the
  // temporary one is removed, and the existing file is accepted if its binding and size match.
  if (!taken) return backend_.lookup(ctx, parent, name);
  QEL_CHECK(backend_.unlink(ctx, parent, temp));
  auto winner = QEL_TRY(backend_.lookup(ctx, parent, name));
  return match_lazy_file(std::move(winner), spec);
}

}  // namespace qel::node::vfs::dfs::lazy
