// Local writes: the inode's mutation turn, room in the dirty budget, bytes
// copied once into chunk builders and recorded as dirty extents; and the
// sessions, size changes and error delivery around them.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <thread>
#include <variant>

#include "lib/logging/logging.h"
#include "src/dfs/cow.h"
#include "src/node/call_deadline/call_deadline.h"
#include "src/node/chunk/store.h"
#include "src/node/gc/references.h"
#include "src/node/vfs/dfs/core/util.h"
#include "src/node/vfs/dfs/meta_port/meta_port.h"
#include "src/node/vfs/dfs/write/part.h"
#include "src/node/vfs/dfs/write/write_pipeline.h"

namespace qel::node::vfs::dfs::write_pipeline {

namespace {

namespace code = qel_error::code;
using write_state::InodeWriteStateGuard;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr auto kSlice = std::chrono::milliseconds(10);
// Budget waits (10 ms each) before a writer commits its own dirty data.
constexpr int kOwnCommitAfterSlices = 5;
constexpr std::uint32_t kSyncBits = 0x101000;  // O_SYNC
constexpr std::uint32_t kDsyncBit = 0x1000;    // O_DSYNC
constexpr std::uint64_t kSmallestBuilder = 4096;
// A writer's share of the dirty budget is never cut below this.
constexpr std::uint64_t kWriterShareFloor = 16u << 20;

std::uint64_t bump(std::uint64_t v) { return v == kMax ? kMax : v + 1; }

void kill_privileges_of(write_state::InodeWriteState& s, std::uint64_t now) {
  std::uint32_t mode = s.inode.attributes.mode & ~std::uint32_t{04000};
  if ((mode & 0010) != 0) mode &= ~std::uint32_t{02000};
  if (mode == s.inode.attributes.mode) return;
  s.inode.attributes.mode = mode;
  s.inode.attributes.ctime_unix_ms = now;
  s.metadata_dirty = true;
  s.mode_dirty = true;
}

// A commit already past preparation (or a metadata sync): its request is
// fixed, so a change made now would be published after it.
bool prepared_commit(const write_state::InodeWriteState& s) {
  return s.in_flight && (s.in_flight->request || s.in_flight->metadata);
}

// A nonzero id of the calling thread, for the turn holder.
std::uint64_t this_thread_id() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

// Holds one ticket of the node's allocation queue; dropping it leaves.
class AllocationTurn {
 public:
  AllocationTurn(std::mutex& mu, write_budget::MutationTicketQueue& queue,
                 write_budget::ResourceNotifier& notifier, std::uint64_t id)
      : mu_(mu), queue_(queue), notifier_(notifier), id_(id) {}
  AllocationTurn(const AllocationTurn&) = delete;
  AllocationTurn& operator=(const AllocationTurn&) = delete;
  ~AllocationTurn() {
    {
      std::lock_guard g(mu_);
      queue_.remove(id_);
    }
    notifier_.notify_one();
  }
  bool at_front() {
    std::lock_guard g(mu_);
    return queue_.front() == id_;
  }

 private:
  std::mutex& mu_;
  write_budget::MutationTicketQueue& queue_;
  write_budget::ResourceNotifier& notifier_;
  std::uint64_t id_;
};

}  // namespace

std::uint64_t native_builder_capacity(std::uint64_t position, std::uint64_t remaining,
                                      std::uint64_t logical_length,
                                      std::optional<std::pair<std::uint64_t, std::uint64_t>> last,
                                      std::uint64_t max_capacity) {
  // Appends fill whole builders; small rewrites start small and double
  // while they go on sequentially, so they do not reserve the largest
  // builder each.
  if (position >= logical_length) return max_capacity;
  const std::uint64_t floor = std::min<std::uint64_t>(kSmallestBuilder, max_capacity);
  const std::uint64_t wanted = std::clamp(remaining, floor, max_capacity);
  std::uint64_t capacity = std::min(std::bit_ceil(wanted), max_capacity);
  if (last && last->first == position) {
    const std::uint64_t doubled = last->second > max_capacity / 2 ? max_capacity : 2 * last->second;
    capacity = std::max(capacity, doubled);
  }
  return capacity;
}

// The pipeline's own limit, or the calling thread's call deadline when that
// is earlier (an fsync's, a drain's).
WritePipeline::Deadline Part::deadline() const {
  const auto own = clock_->steady_now() + options_.wait_limit;
  const auto thread = qel::node::call_deadline::current();
  return {thread && *thread < own ? *thread : own};
}
bool Part::passed(const Deadline& d) const { return clock_->steady_now() >= d.at; }
std::chrono::milliseconds Part::slice(const Deadline& d) const {
  const auto left = d.at - clock_->steady_now();
  return std::min<std::chrono::milliseconds>(
      kSlice, std::chrono::ceil<std::chrono::milliseconds>(std::max(left, decltype(left)::zero())));
}
std::uint64_t Part::now_ms() const { return qel::clock::now_unix_ms(*clock_); }

WritePipeline::MutationTicket::~MutationTicket() {
  if (id_ == 0) return;
  {
    InodeWriteStateGuard g(cell_);
    if (g->tickets.front() == id_) g->turn_holder = 0;
    g->tickets.remove(id_);
  }
  cell_->changed.notify_all();
  pipeline_->notifier().notify_one();
}

Result<std::optional<WritePipeline::MutationTicket>> Writer::mutation_ticket_with_cleanup(
    const std::shared_ptr<write_state::InodeWriteStateCell>& cell, bool cleanup) {
  auto closed = [&] { return !cleanup && admission_closed_.load(std::memory_order_acquire); };
  if (closed()) return std::unexpected(util::unavailable("native write admission is closed"));
  const Deadline dl = deadline();
  const std::uint64_t id = next_ticket_.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t me = this_thread_id();
  InodeWriteStateGuard g(cell);
  if (g->turn_holder == me) return std::optional<MutationTicket>();
  QEL_CHECK(g->tickets.push(id, *metadata_));
  // From here the ticket leaves the queue on every path.
  MutationTicket ticket(cell, &pipeline_, id);
  while (true) {
    if (closed()) {
      g.unlock();
      return std::unexpected(util::unavailable("native write admission is closed"));
    }
    if (g->tickets.front() == id) {
      g->turn_holder = me;
      return std::optional<MutationTicket>(std::move(ticket));
    }
    if (passed(dl)) {
      g.unlock();
      return qel_error::fail(code::IO_TIMEOUT, "DFS write turn deadline elapsed");
    }
    g.wait_for(slice(dl), [&] { return g->tickets.front() == id || closed(); });
  }
}

Result<std::shared_ptr<write_state::InodeWriteStateCell>> Part::cell_of(
    const qel::dfs::InodeId& inode) {
  auto cell = table_.get(inode);
  if (!cell) return std::unexpected(util::stale("DFS write state is no longer open"));
  return cell;
}

std::optional<std::uint64_t> Writer::logical_length(const qel::dfs::InodeId& inode) {
  auto cell = table_.get(inode);
  if (!cell) return std::nullopt;
  InodeWriteStateGuard g(cell);
  return cell->state.logical_length;
}

Result<handles::DfsWriteSession> Writer::open_write_session(const qel::dfs::InodeRecord& record,
                                                            const qel::dfs::WriteLease& lease,
                                                            std::uint32_t flags) {
  if (!identity_->owns(lease)) {
    return std::unexpected(util::stale("DFS write lease is owned by another node session"));
  }
  // The committed view the writes build on, loaded with no lock held.
  auto load_base =
      [&]() -> Result<std::pair<std::optional<qel::dfs::FileVersion>, qel::dfs::LayoutRoot>> {
    if (!record.head_version_id) {
      qel::dfs::LayoutRoot empty;
      empty.id = qel::dfs::LayoutRootId(std::string("empty"));
      return std::pair{std::optional<qel::dfs::FileVersion>(), std::move(empty)};
    }
    auto v = meta_->get_file_version(*record.head_version_id);
    if (!v) return std::unexpected(std::move(v).error());
    return std::pair{std::optional<qel::dfs::FileVersion>(std::move(v->version)),
                     std::move(v->layout)};
  };
  // Refused writes are discarded once nothing uses the state any more.
  auto only_rejected = [](const write_state::InodeWriteState& s) {
    return s.rejected && s.writers == 0 && !s.commit_running && !s.operation_active &&
           !s.in_flight && s.tickets.empty() && s.turn_holder == 0;
  };
  auto quiet = [](const write_state::InodeWriteState& s) {
    return !s.commit_running && !s.operation_active && !s.in_flight && !s.data_dirty &&
           s.dirty.empty();
  };
  // Only attribute changes unpublished and no writer: a fresh lease is
  // taken over while the file's head is unchanged, keeping those changes.
  auto can_rebind = [&](const write_state::InodeWriteState& s) {
    return quiet(s) && s.metadata_dirty && !s.mode_dirty && !s.rejected && s.writers == 0 &&
           s.committed_write_sequence >= s.accepted_write_sequence;
  };
  auto cell = table_.get(record.inode_id);
  bool fresh_view = !cell;
  if (cell) {
    InodeWriteStateGuard g(cell);
    const auto& s = cell->state;
    fresh_view = only_rejected(s) || (quiet(s) && !s.rejected && !s.has_unpublished() &&
                                      record.revision > s.inode.revision);
  }
  std::optional<std::pair<std::optional<qel::dfs::FileVersion>, qel::dfs::LayoutRoot>> base;
  if (fresh_view) {
    auto loaded = load_base();
    if (!loaded) return std::unexpected(std::move(loaded).error());
    base = std::move(*loaded);
  }
  if (!cell) {
    write_state::InodeWriteState s;
    s.inode = record;
    s.lease = lease;
    s.base_version = base->first;
    s.base_layout = base->second;
    s.logical_length = s.base_version ? s.base_version->length : 0;
    cell = table_.insert_cell(record.inode_id, std::move(s));
  }
  InodeWriteStateGuard g(cell);
  auto& s = *g;
  const bool same_identity = s.lease.owner_node_id == lease.owner_node_id &&
                             s.lease.owner_session_id == lease.owner_session_id;
  if (same_identity && lease.lease_epoch < s.lease.lease_epoch) {
    return std::unexpected(util::stale("DFS write state already holds a newer lease epoch"));
  }
  if (same_identity && lease.lease_epoch == s.lease.lease_epoch) {
    s.lease.expires_at_unix_ms = std::max(s.lease.expires_at_unix_ms, lease.expires_at_unix_ms);
  } else if (!s.has_unpublished() || s.rejected) {
    s.lease = lease;
  } else if (can_rebind(s)) {
    if (s.inode.revision != record.revision || s.inode.head_version_id != record.head_version_id) {
      return std::unexpected(
          util::stale("DFS metadata-dirty write state cannot adopt a changed file head"));
    }
    s.lease = lease;
  } else if (fresh_view) {
    // Adoptable when its base was loaded, no longer now.
    return std::unexpected(
        util::stale("DFS write state became dirty before adopting a fresh lease"));
  } else {
    return std::unexpected(
        util::stale("DFS write state has pending local changes under an older lease"));
  }
  if (base && only_rejected(s)) {
    // The refused writes are discarded: they count as settled.
    s.rejected.reset();
    s.dirty = dirty_extents::DirtyExtentMap();
    s.sealed_operation.reset();
    s.sealed_pin.reset();
    s.accepted_write_sequence = s.committed_write_sequence = s.last_write_sequence;
    s.data_dirty = s.metadata_dirty = s.mode_dirty = false;
    s.sync_requested = s.release_pending = false;
    s.sync_target_sequence = 0;
  }
  if (base && quiet(s)) {
    if (!s.has_unpublished() && !s.rejected) {
      s.inode = record;
      s.base_version = base->first;
      s.base_layout = base->second;
      s.logical_length = s.base_version ? s.base_version->length : 0;
    }
  }
  s.writers = bump(s.writers);
  s.release_pending = false;
  handles::DfsWriteSession session;
  session.session_id =
      identity_->session_id() + "-write-session-" + std::to_string(identity_->next_counter());
  session.inode = record.inode_id;
  session.lease_epoch = s.lease.lease_epoch;
  session.flags = flags;
  session.write_progress = s.accepted_write_sequence;
  session.committed_progress = s.committed_write_sequence;
  session.error_cursor =
      s.retained_error && s.retained_error->delivered ? s.retained_error->cursor : 0;
  cell->changed.notify_all();
  return session;
}

std::uint64_t Writer::writer_share() {
  // The inodes that hold or may soon take dirty bytes share the budget.
  std::uint64_t writers = 0;
  for (const auto& cell : table_.pending_write_states()) {
    InodeWriteStateGuard g(cell);
    if (g->writers > 0 || g->data_dirty) ++writers;
  }
  return std::max(options_.budget->snapshot().limit_bytes / std::max<std::uint64_t>(writers, 1),
                  kWriterShareFloor);
}

Result<WritePipeline::Admitted> Writer::admit_builder(
    const std::shared_ptr<write_state::InodeWriteStateCell>& cell, const qel::dfs::InodeId& inode,
    std::uint64_t capacity, const Deadline& deadline) {
  // Writers that need a new builder take turns node-wide, so that a stream
  // of small ones cannot starve a writer that waits for room.
  std::optional<AllocationTurn> turn;
  {
    const std::uint64_t id = next_ticket_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard g(allocation_mu_);
    QEL_CHECK(allocation_queue_.push(id, *metadata_));
    turn.emplace(allocation_mu_, allocation_queue_, *notifier_, id);
  }
  std::string generation;
  {
    InodeWriteStateGuard g(cell);
    if (g->sealed_operation) generation = g->sealed_operation->str();
  }
  write_budget::SharedDescriptor descriptor;
  int waited = 0;
  // Lets the inode's own unpublished chunks go: a commit gives their
  // descriptors and bytes back.
  auto publish_own = [&]() -> Status {
    auto own = commit_inode(inode, CommitReason::Background);
    if (!own) QEL_CHECK(record_background_error(inode, own.error()));
    return {};
  };
  while (true) {
    if (admission_closed_.load(std::memory_order_acquire)) {
      return std::unexpected(util::unavailable("native write admission is closed"));
    }
    // Noted before the checks: a release after them ends the wait at once.
    const auto note = notifier_->generation();
    if (!turn->at_front()) {
      if (passed(deadline)) {
        return qel_error::fail(code::IO_TIMEOUT, "DFS write admission deadline elapsed");
      }
      (void)notifier_->wait_for(note, kSlice);
      uploads_->pump();
      continue;
    }
    if (!descriptor) {
      const std::uint64_t bytes = QEL_TRY(options_.sink->descriptor_reservation_bytes(generation));
      if (bytes > write_budget::kDescriptorLimitBytes) {
        return qel_error::fail(
            code::IO_CAPACITY,
            "native descriptor and publication scratch exceed their fixed metadata budget");
      }
      auto lease = QEL_TRY(metadata_->reserve(bytes, true));
      if (!lease) {
        if (QEL_TRY(retry_failed_writes())) continue;
        if (passed(deadline)) {
          return qel_error::fail(code::IO_TIMEOUT, "DFS write admission deadline elapsed");
        }
        QEL_CHECK(request_pressure(cell, true));
        QEL_CHECK(publish_own());
        (void)notifier_->wait_for(note, kSlice);
        uploads_->pump();
        continue;
      }
      descriptor = std::make_shared<write_budget::DescriptorReservation>();
      descriptor->lease = std::move(*lease);
      std::lock_guard d(descriptor->mu);
      QEL_CHECK(descriptor->lease.set_actual(56));
    }
    auto r = options_.budget->try_reserve_for(cell->state.dirty_account, capacity, writer_share());
    if (!r) return std::unexpected(std::move(r).error());
    if (auto* lease = std::get_if<chunk::payload_live::DirtyLease>(&*r)) {
      auto builder = QEL_TRY(chunk::write_buffer::ChunkBuilder::with_native_lease(
          options_.pool, capacity, std::move(*lease)));
      return Admitted{std::move(builder), std::move(descriptor)};
    }
    const auto busy = std::get<chunk::payload_live::Busy>(*r).generation;
    if (QEL_TRY(retry_failed_writes())) continue;
    if (passed(deadline)) {
      return qel_error::fail(code::IO_TIMEOUT, "DFS write admission deadline elapsed");
    }
    QEL_CHECK(request_pressure(cell, false));
    // Uploads that finish give their bytes back; a writer still short of
    // room after a while frees its own by committing.
    uploads_->pump();
    if (waited >= kOwnCommitAfterSlices) {
      QEL_CHECK(publish_own());
      waited = 0;
    }
    (void)options_.budget->wait_for_change(busy, kSlice);
    ++waited;
  }
}

Result<bool> Writer::retry_failed_writes() {
  // Data whose upload or commit already failed keeps its bytes and
  // descriptors until it is stored: when there is no room, it is tried
  // again first. While it still fails, the write that needs its room
  // answers that error at once instead of waiting out its deadline; once
  // it is stored (space came back), the room is there at once.
  if (QEL_TRY(uploads_->retry_failed())) return true;
  bool freed = false;
  for (const auto& cell : table_.pending_write_states()) {
    qel::dfs::InodeId inode;
    {
      InodeWriteStateGuard g(cell);
      const auto& s = *g;
      const bool holds = s.data_dirty || !s.dirty.empty() || s.in_flight.has_value();
      if (s.background_failures == 0 || s.rejected || !holds) continue;
      inode = s.inode.inode_id;
    }
    auto published = commit_inode(inode, CommitReason::Background);
    if (!published) return std::unexpected(std::move(published).error());
    if (*published) freed = true;
  }
  return freed;
}

Result<std::size_t> Writer::write(handles::DfsHandle& handle,
                                  const handles::DfsWriteSession& session, std::uint64_t offset,
                                  std::span<const std::uint8_t> data, bool kill_privileges) {
  QEL_CHECK(observe_handle_error(handle, session));
  auto cell = QEL_TRY(cell_of(session.inode));
  if (admission_closed_.load(std::memory_order_acquire)) {
    return std::unexpected(util::unavailable("native write admission is closed"));
  }
  const Deadline dl = deadline();
  // An empty write still takes its turn, so that a synchronous handle's
  // sync below covers every write before it.
  auto ticket = QEL_TRY(mutation_ticket_with_cleanup(cell, false));
  if (!ticket) return std::unexpected(util::unavailable("native mutation ticket is missing"));
  std::size_t accepted = 0;
  if (!data.empty()) {
    accepted = QEL_TRY(accept_write(handle, session, cell, offset, data, kill_privileges, dl));
  }
  if ((handle.flags & kSyncBits) == kSyncBits) {
    QEL_CHECK(sync_handle(handle, session, CommitReason::Fsync));
  } else if ((handle.flags & kDsyncBit) != 0) {
    QEL_CHECK(sync_handle(handle, session, CommitReason::Fdatasync));
  }
  return accepted;
}

Result<std::size_t> Writer::accept_write(
    handles::DfsHandle& handle, const handles::DfsWriteSession& session,
    const std::shared_ptr<write_state::InodeWriteStateCell>& cell, std::uint64_t offset,
    std::span<const std::uint8_t> data, bool kill_privileges, const Deadline& dl) {
  // No builder larger than the whole dirty budget could ever be admitted.
  const std::uint64_t max_capacity =
      std::min<std::uint64_t>(options_.builder_bytes, options_.budget->snapshot().limit_bytes);
  // Bytes are copied in under an inode operation, which first publishes a
  // commit that is already prepared; it is not held across an admission,
  // where commits of this inode must be able to free budget. Declared
  // before the state lock: the lock is released before the operation ends.
  std::optional<write_state::InodeOperationGuard> op;
  op.emplace(QEL_TRY(begin_inode_operation(cell)));
  InodeWriteStateGuard g(cell);
  if (g->rejected) return std::unexpected(*g->rejected);
  if ((handle.flags & O_APPEND) != 0) offset = g->logical_length;
  if (data.size() > kMax - offset) {
    return qel_error::fail(code::IO_FILE_TOO_LARGE, "native write range overflow");
  }
  const std::uint64_t sequence = bump(g->last_write_sequence);
  g->last_write_sequence = sequence;
  std::uint64_t done = 0;
  // An error after some bytes were accepted ends the write with their count
  // (they are in builders and will be committed); a synchronous handle gets
  // the error itself, except for running out of time or memory to admit
  // the next builder.
  std::optional<qel_error::Error> cut;
  const auto cut_short = [&](qel_error::Error e) {
    if (done == 0) return false;
    const bool admission = e.code() == code::IO_TIMEOUT || e.code() == code::IO_OUT_OF_MEMORY;
    if ((handle.flags & kDsyncBit) != 0 && !admission) return false;
    cut = std::move(e);
    return true;
  };
  while (done < data.size()) {
    const std::uint64_t at = offset + done;
    auto selection = g->dirty.native_selection(at);
    std::optional<chunk::write_buffer::ChunkBuilder> fresh;
    write_budget::SharedDescriptor descriptor;
    std::uint64_t capacity = 0;
    if (!selection) {
      capacity = native_builder_capacity(at, data.size() - done, g->logical_length,
                                         g->dirty.last_native_write(), max_capacity);
      g.unlock();
      op.reset();
      auto admitted = admit_builder(cell, session.inode, capacity, dl);
      auto again = begin_inode_operation(cell);
      if (!again) return std::unexpected(std::move(again).error());
      op.emplace(std::move(*again));
      g.relock();
      if (!admitted) {
        if (cut_short(admitted.error())) break;
        return std::unexpected(std::move(admitted).error());
      }
      if (g->rejected) return std::unexpected(*g->rejected);
      // A commit may have frozen the map meanwhile: select again.
      selection = g->dirty.native_selection(at);
      if (!selection) {
        fresh.emplace(std::move(admitted->builder));
        descriptor = std::move(admitted->descriptor);
      }
    }
    auto n = g->dirty.write_native_prepared(at, data.subspan(done), sequence, selection,
                                            std::move(fresh), capacity, std::move(descriptor));
    if (!n) {
      if (cut_short(n.error())) break;
      return std::unexpected(std::move(n).error());
    }
    done += *n;
    g->data_dirty = true;
    g->logical_length = std::max(g->logical_length, at + *n);
  }
  // Full builders are sealed and start uploading while later writes go on.
  if (!g->sealed_operation && g->dirty.full_builders() > 0) {
    g->sealed_operation = identity_->operation_id("write");
    if (options_.gc_references) {
      // Admitted in the background; each upload waits for it.
      std::optional<std::string> head;
      if (g->base_version) head = g->base_version->id.str();
      auto spawn = [run = options_.spawn_upload](std::function<void()> task) {
        // A task that cannot start is dropped: the first wait admits.
        if (run) (void)run(std::move(task));
      };
      auto pin = options_.gc_references->pin_generation_deferred(session.inode.str(), head,
                                                                 g->sealed_operation->str(), spawn);
      if (!pin) return std::unexpected(std::move(pin).error());
      g->sealed_pin = std::move(*pin);
    }
  }
  const std::string generation = g->sealed_operation ? g->sealed_operation->str() : std::string();
  auto sealed = g->dirty.seal_full_builders(
      [&](chunk::write_buffer::SharedChunkBytes body, write_budget::SharedDescriptor descriptor)
          -> Result<std::shared_ptr<write_upload::PipelineUpload>> {
        if (!descriptor) {
          return std::unexpected(
              util::unavailable("native full builder has no descriptor reservation"));
        }
        auto staged = QEL_TRY(stage(generation, std::move(body)));
        auto upload = std::make_shared<write_upload::PipelineUpload>(
            session.inode.str(), std::move(staged), options_.crc32c_ids, std::move(descriptor),
            g->sealed_pin);
        QEL_CHECK(upload->size_sealed_descriptor());
        return upload;
      });
  if (!sealed) return std::unexpected(std::move(sealed).error());
  const std::uint64_t now = now_ms();
  g->accepted_write_sequence = std::max(g->accepted_write_sequence, sequence);
  g->inode.attributes.mtime_unix_ms = now;
  g->inode.attributes.ctime_unix_ms = now;
  g->metadata_dirty = true;
  if (kill_privileges) kill_privileges_of(*g, now);
  g.unlock();
  op.reset();  // signals the notifier
  for (auto& upload : *sealed) uploads_->submit(std::move(upload));
  {
    std::lock_guard hl(handle.lock);
    if (handle.state.write) handle.state.write->session.write_progress = sequence;
  }
  if (cut) {
    QEL_LOG(qel_logging::Level::Debug, "dfs.write_cut_short", {"inode", session.inode.str()},
            {"accepted", done}, {"error", cut->display()});
  }
  return static_cast<std::size_t>(done);
}

Result<InodeWriteStateGuard> Writer::settled_state(
    const std::shared_ptr<write_state::InodeWriteStateCell>& cell, std::string_view timeout) {
  const Deadline dl = deadline();
  while (true) {
    InodeWriteStateGuard g(cell);
    // A commit that is still being prepared does not hold the caller back
    // (new data goes into the live map); one being sent does.
    auto busy = [&] { return g->operation_active || (g->commit_running && prepared_commit(*g)); };
    while (busy()) {
      if (passed(dl)) return qel_error::fail(code::IO_TIMEOUT, std::string(timeout));
      g.wait_for(slice(dl), [&] { return !busy(); });
    }
    if (g->rejected) return std::unexpected(*g->rejected);
    if (!prepared_commit(*g)) return g;
    g.unlock();
    // The prepared commit goes first; nothing published (another caller
    // got there first) only means looking again.
    auto published = commit_inode(cell->inode, CommitReason::Background);
    if (!published) return std::unexpected(std::move(published).error());
    if (passed(dl)) return qel_error::fail(code::IO_TIMEOUT, std::string(timeout));
  }
}

Result<write_state::InodeOperationGuard> Writer::begin_inode_operation(
    const std::shared_ptr<write_state::InodeWriteStateCell>& cell) {
  auto g = QEL_TRY(settled_state(cell, "DFS inode operation deadline elapsed"));
  g->operation_active = true;
  return write_state::InodeOperationGuard(cell, notifier_);
}

Result<WritePipeline::InodeMutationGuard> Writer::lock_for_mutation(
    const std::shared_ptr<write_state::InodeWriteStateCell>& cell) {
  // None when this thread already holds the turn (an attribute change
  // that holds it for its whole call).
  auto ticket = QEL_TRY(mutation_ticket_with_cleanup(cell, false));
  auto g = QEL_TRY(settled_state(cell, "DFS commit turn deadline elapsed"));
  return InodeMutationGuard(std::move(ticket), std::move(g));
}

Result<std::uint64_t> Writer::resize_dirty_inode(const qel::dfs::InodeId& inode,
                                                 std::uint64_t new_size, bool kill_privileges) {
  auto cell = QEL_TRY(cell_of(inode));
  auto g = QEL_TRY(lock_for_mutation(cell));
  const std::uint64_t sequence = bump(g->last_write_sequence);
  g->last_write_sequence = sequence;
  if (new_size != g->logical_length) {
    QEL_CHECK(g->dirty.resize(g->logical_length, new_size, sequence));
    g->logical_length = new_size;
    g->data_dirty = true;
  }
  g->accepted_write_sequence = sequence;
  const std::uint64_t now = now_ms();
  g->inode.attributes.mtime_unix_ms = now;
  g->inode.attributes.ctime_unix_ms = now;
  g->metadata_dirty = true;
  if (kill_privileges) kill_privileges_of(*g, now);
  if (g->writers == 0) g->release_pending = true;
  return sequence;
}

Status Writer::kill_privileges(const qel::dfs::InodeId& inode) {
  auto cell = QEL_TRY(cell_of(inode));
  auto g = QEL_TRY(lock_for_mutation(cell));
  kill_privileges_of(*g, now_ms());
  if (g->writers == 0 && g->metadata_dirty) g->release_pending = true;
  return {};
}

Result<std::uint64_t> Writer::commit_cloned_range(const qel::dfs::InodeId& destination,
                                                  const meta_port::VersionWithLayout& source,
                                                  std::uint64_t source_offset,
                                                  std::uint64_t destination_offset,
                                                  std::uint64_t length, bool kill_privileges) {
  auto cell = table_.get(destination);
  if (!cell) return std::unexpected(util::stale("destination write state is missing"));
  const Deadline dl = deadline();
  // No write of the destination runs while its layout is cloned.
  auto ticket = QEL_TRY(mutation_ticket_with_cleanup(cell, false));
  if (!ticket) return std::unexpected(util::unavailable("native mutation ticket is missing"));
  // Nor does a background commit: the destination is held until the clone
  // is published. Declared before the state lock, which is released first.
  auto op = QEL_TRY(begin_inode_operation(cell));
  while (true) {
    auto own = commit_inode(destination, CommitReason::Fsync, true);
    if (!own) return std::unexpected(std::move(own).error());
    if (!*own) break;
  }
  InodeWriteStateGuard g(cell);
  auto& s = *g;
  // The clone is published at once under the held lease.
  QEL_CHECK(renew_lease_if_due(g));
  while (s.commit_running) {
    if (passed(dl)) return qel_error::fail(code::IO_TIMEOUT, "DFS commit turn deadline elapsed");
    g.wait_for(kSlice, [&] { return !s.commit_running; });
  }
  if (s.rejected) return std::unexpected(*s.rejected);
  if (s.in_flight || s.data_dirty || !s.dirty.empty()) {
    return std::unexpected(util::unavailable("DFS destination still has unpublished writes"));
  }
  const std::uint64_t n = identity_->next_counter();
  qel::dfs::CloneSource range{source.version.id.str(), source_offset, destination_offset, length};
  auto layout = qel::dfs::cow::clone_file_layout(
      s.base_layout, source.layout, range,
      qel::dfs::LayoutRootId(identity_->session_id() + "-cow-layout-" + std::to_string(n)));
  if (!layout) return std::unexpected(std::move(layout).error());
  const std::uint64_t now = now_ms();
  s.metadata_dirty = true;
  s.logical_length = layout->file_length;
  const std::uint64_t sequence = bump(s.last_write_sequence);
  s.last_write_sequence = sequence;
  s.accepted_write_sequence = sequence;
  s.inode.attributes.mtime_unix_ms = now;
  s.inode.attributes.ctime_unix_ms = now;
  if (kill_privileges) kill_privileges_of(s, now);

  write_state::InFlightCommit commit;
  commit.frozen.inode = s.inode;
  commit.frozen.lease = s.lease;
  commit.frozen.base_layout = s.base_layout;
  commit.frozen.base_version = s.base_version;
  commit.frozen.accepted_write_sequence = sequence;
  commit.frozen.logical_length = s.logical_length;
  commit.frozen.mode_dirty = s.mode_dirty;
  commit.operation_id = identity_->operation_id("cow-copy");
  commit.counter = n;
  qel::dfs::CommitFileVersion request;
  request.operation_id = commit.operation_id;
  request.inode_id = s.inode.inode_id;
  request.write_lease = s.lease;
  request.expected_inode_revision = s.inode.revision;
  if (s.base_version) request.expected_head_version = s.base_version->id;
  auto& v = request.file_version;
  v.id = qel::dfs::FileVersionId(identity_->session_id() + "-cow-version-" + std::to_string(n));
  v.inode_id = s.inode.inode_id;
  if (s.base_version) v.parent_version = s.base_version->id;
  v.length = layout->file_length;
  v.layout_root = layout->id;
  v.created_at_unix_ms = now;
  request.layout_root = std::move(*layout);
  request.clone_source = range;
  request.metadata_delta.mode = qel::dfs::CommitMetadataMode::Full;
  request.metadata_delta.mtime_unix_ms = now;
  request.metadata_delta.ctime_unix_ms = now;
  request.metadata_delta.kill_suidgid = s.mode_dirty;
  commit.request = std::move(request);
  s.in_flight = std::move(commit);
  s.commit_running = true;
  write_state::InFlightCommit& flight = *s.in_flight;
  g.unlock();
  auto published = finish_commit(cell, flight, "cow-copy", deadline());
  if (!published) return std::unexpected(std::move(published).error());
  return sequence;
}

Status Writer::overlay_unpublished(const qel::dfs::InodeId& inode, std::uint64_t offset,
                                   std::span<std::uint8_t> buffer) {
  auto cell = table_.get(inode);
  if (!cell || buffer.empty()) return {};
  std::optional<dirty_extents::DirtyExtentMap> frozen;
  dirty_extents::DirtyExtentMap live;
  {
    // Copies of the covered ranges: bytes still in open builders are copied
    // out, the rest are shared bodies and uploads read after the lock.
    InodeWriteStateGuard g(cell);
    if (g->in_flight && !g->in_flight->metadata) {
      frozen = QEL_TRY(g->in_flight->frozen.dirty.snapshot_range(offset, buffer.size()));
    }
    live = QEL_TRY(g->dirty.snapshot_range(offset, buffer.size()));
  }
  if (frozen) QEL_CHECK(frozen->overlay_native(offset, buffer, uploads_->sink()));
  return live.overlay_native(offset, buffer, uploads_->sink());
}

std::string Writer::committed_version_text(const qel::dfs::InodeId& inode) {
  auto cell = table_.get(inode);
  if (!cell) return {};
  InodeWriteStateGuard g(cell);
  return cell->state.base_version ? cell->state.base_version->id.str() : std::string();
}

Status Writer::publish_prepared(const std::shared_ptr<write_state::InodeWriteStateCell>& cell) {
  const Deadline dl = deadline();
  while (true) {
    {
      InodeWriteStateGuard g(cell);
      // Only a prepared commit is waited for: its sender, or the operation
      // it waits for, ends first.
      auto pending = [&] { return !g->rejected && prepared_commit(*g); };
      auto busy = [&] { return g->commit_running || g->operation_active; };
      while (pending() && busy()) {
        if (passed(dl)) {
          return qel_error::fail(code::IO_TIMEOUT, "DFS commit turn deadline elapsed");
        }
        g.wait_for(slice(dl), [&] { return !pending() || !busy(); });
      }
      if (!pending()) return {};
    }
    // Nothing published (another caller got there first) only means
    // looking again.
    auto published = commit_inode(cell->inode, CommitReason::Background);
    if (!published) return std::unexpected(std::move(published).error());
    if (passed(dl)) return qel_error::fail(code::IO_TIMEOUT, "DFS commit turn deadline elapsed");
  }
}

Result<std::optional<Error>> Writer::leave_writer(const handles::DfsWriteSession& session,
                                                  bool report_error) {
  auto cell = table_.get(session.inode);
  if (!cell) return std::optional<Error>();
  auto ticket = QEL_TRY(mutation_ticket_with_cleanup(cell, true));
  // A commit already prepared is sent before the writer leaves. When that
  // fails the writer still leaves (the commit stays in flight for the
  // background retries) and the failure is the closing writer's to report.
  std::optional<Error> unsent;
  if (auto sent = publish_prepared(cell); !sent) unsent = std::move(sent).error();
  InodeWriteStateGuard g(cell);
  if (g->writers > 0) g->writers -= 1;
  if (g->writers == 0 && (g->data_dirty || g->metadata_dirty)) {
    g->release_pending = true;
    notifier_->notify_one();
  }
  if (report_error && g->retained_error && g->retained_error->cursor > session.error_cursor) {
    g->retained_error->delivered = true;
    return std::optional<Error>(g->retained_error->error);
  }
  if (!report_error) return std::optional<Error>();
  return unsent;
}

Status Writer::observe_handle_error(handles::DfsHandle& handle,
                                    const handles::DfsWriteSession& session, bool publish) {
  auto cell = table_.get(session.inode);
  if (!cell) return {};
  std::uint64_t cursor = 0;
  {
    std::lock_guard hl(handle.lock);
    if (!handle.state.write) return {};
    cursor = handle.state.write->session.error_cursor;
  }
  if (publish) QEL_CHECK(publish_prepared(cell));
  std::optional<Error> deliver;
  std::uint64_t new_cursor = 0;
  {
    InodeWriteStateGuard g(cell);
    auto& s = cell->state;
    if (s.rejected) return std::unexpected(*s.rejected);
    if (s.retained_error && cursor < s.retained_error->cursor) {
      s.retained_error->delivered = true;
      deliver = s.retained_error->error;
      new_cursor = s.retained_error->cursor;
    }
  }
  if (!deliver) return {};
  {
    std::lock_guard hl(handle.lock);
    if (handle.state.write) {
      auto& c = handle.state.write->session.error_cursor;
      c = std::max(c, new_cursor);
    }
  }
  QEL_LOG(qel_logging::Level::Warn, "dfs.background_error_consumed", {"error", deliver->display()},
          {"cursor", new_cursor}, {"previous_cursor", cursor}, {"session", session.session_id},
          {"inode_id", session.inode.str()});
  return std::unexpected(std::move(*deliver));
}

}  // namespace qel::node::vfs::dfs::write_pipeline
