// The write pipeline's resources and the single-copy chunk sink.
#include "src/node/vfs/dfs/write/write_pipeline.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "lib/metrics/metrics.h"
#include "src/node/call_deadline/call_deadline.h"
#include "src/node/chunk/store.h"
#include "src/node/vfs/dfs/core/util.h"
#include "src/node/vfs/dfs/write/part.h"

namespace qel::node::vfs::dfs::write_pipeline {

// Maps a commit reason to its fixed word. The returned view points at a string literal, so it
// stays valid for the life of the program.
std::string_view reason_word(CommitReason reason) {
  switch (reason) {
    case CommitReason::Fdatasync:
      return "fdatasync";
    case CommitReason::Fsync:
      return "fsync";
    case CommitReason::Close:
      return "close";
    case CommitReason::NodeDrain:
      return "node-drain";
    case CommitReason::Background:
      return "background";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, which lets
  // a compiler with that warning enabled report a newly added reason that lacks a word here.
  return "background";
}

// Builds the resources in dependency order: the notifier before the wakeup and the metadata budget
// that signal through it, the budget before the upload scheduler that takes it, and the parts last
// because they receive this pipeline by reference. The body must use the members, not the
// parameters, since those have already been moved from.
WritePipeline::WritePipeline(WritePipelineOptions options, std::shared_ptr<meta_port::DfsMeta> meta,
                             std::shared_ptr<identity::NodeIdentity> identity,
                             std::shared_ptr<const qel::clock::Clock> clock)
    : options_(std::move(options)),
      meta_(std::move(meta)),
      identity_(std::move(identity)),
      clock_(std::move(clock)) {
  // The default resources: a pool that keeps up to 128 MiB of idle
  // allocations for reuse, and a 64 MiB dirty budget.
  if (!options_.pool) options_.pool = chunk::write_buffer::WriteBufferPool::create(128u << 20);
  if (!options_.budget)
    options_.budget = chunk::payload_live::DirtyBudget::create(64u << 20, clock_);
  // One notifier serves the wakeup, the metadata budget and this pipeline, so a signal from any of
  // them moves the single counter that WritebackWakeup::take() compares.
  notifier_ = std::make_shared<write_budget::ResourceNotifier>();
  wakeup_ = std::make_shared<WritebackWakeup>(notifier_);
  metadata_ = write_budget::PipelineMetadataBudget::create(
      options_.unpublished_descriptors, options_.upload_inflight_chunks, notifier_);
  // 8 bytes a slot of the upload task table; an empty budget always has it.
  if (auto lease = metadata_->reserve(
          8 * std::clamp<std::uint64_t>(options_.upload_inflight_chunks, 1, 8), false);
      lease && *lease) {
    // Both layers are tested first: the result may be an error, and a successful result may still
    // hold no lease. In either case construction goes on without a lease. A configured limit of 8
    // reserves 64 bytes, and a limit of 0 is clamped to 1 and reserves 8.
    upload_table_lease_ = std::move(**lease);
  }
  // The failure callback keeps this small record alive rather than the pipeline itself, so an
  // upload that outlives the pipeline still has a mutex to lock and a pointer to test.
  alive_ = std::make_shared<Alive>();
  alive_->pipeline = this;
  // The record's mutex stays locked for the whole upload_failed call, which keeps the destructor
  // from finishing in the middle of it. This also fixes a lock order: the record's mutex comes
  // before the inode state lock that upload_failed takes.
  auto on_failure = [alive = alive_](const write_upload::PipelineUpload& upload, const Error& e) {
    std::lock_guard g(alive->mu);
    if (alive->pipeline != nullptr)
      alive->pipeline->upload_failed(qel::dfs::InodeId(upload.inode()), e);
  };
  // The scheduler gets the clamped limit, so a configured 0 becomes 1 and 20 becomes 8, matching
  // the number of table slots reserved above.
  uploads_ = std::make_shared<write_upload::UploadScheduler>(
      options_.sink, std::clamp<std::size_t>(options_.upload_inflight_chunks, 1, 8),
      options_.spawn_upload, std::move(on_failure), metadata_);
  writer_ = std::make_unique<Writer>(*this);
  committer_ = std::make_unique<Committer>(*this);
  writeback_ = std::make_unique<Writeback>(*this);
}

// Waits for a failure callback that is already running, then clears the pointer so that later ones
// do nothing. The body runs before any member is destroyed, so a callback it waits for still finds
// the inode table and the parts intact.
WritePipeline::~WritePipeline() {
  std::lock_guard g(alive_->mu);
  alive_->pipeline = nullptr;
}

// Sorts a failed upload into one of two outcomes. The three codes tested below become the inode's
// rejection, and any other code is recorded as a background error. If the inode no longer has a
// write state, the error is dropped.
void WritePipeline::upload_failed(const qel::dfs::InodeId& inode, const Error& error) {
  auto cell = table_.get(inode);
  if (!cell) return;
  write_state::InodeWriteStateGuard g(cell);
  if (error.code() == qel_error::code::NODE_VFS_UNIMPLEMENTED ||
      error.code() == qel_error::code::META_DFS_REFERENCE_ADMISSION_EXPIRED ||
      error.code() == qel_error::code::NODE_VFS_INVALID) {
    // The first rejection stays; a later failure of the same inode does not replace it.
    if (!g->rejected) g->rejected = error;
  } else {
    record_background_error_locked(*g, inode, error, now_ms());
  }
  // Waiters are woken for both outcomes. The guard is still held here, so a woken thread can
  // examine the state only after this function has returned.
  cell->changed.notify_all();
}

// Selects the chunk identity scheme from one pipeline-wide option, so chunks staged by the same
// pipeline are all named the same way. The body is handed over, not kept.
Result<chunk::staged::StagedChunk> WritePipeline::stage(
    const std::string& generation, chunk::write_buffer::SharedChunkBytes body) {
  if (options_.crc32c_ids) {
    return chunk::staged::StagedChunk::from_shared_crc32c(generation, std::move(body));
  }
  return chunk::staged::StagedChunk::from_shared_generational(generation, std::move(body));
}

namespace {

// Counts contended acquisitions and their total waiting time as a pair, so that one divided by the
// other gives the mean wait: 3 waits totalling 6000 ns average 2000 ns.
class LockWaitCounters final : public write_state::InodeLockWait {
 public:
  LockWaitCounters()
      : contended(qel_metrics::Counter::create(
            "qel_dfs_inode_lock_contended_total",
            "Inode write-state lock acquisitions that had to wait for another holder.")),
        wait_nanoseconds(qel_metrics::Counter::create(
            "qel_dfs_inode_lock_wait_nanoseconds_total",
            "Time spent waiting in contended inode write-state lock acquisitions.")) {}
  void note(std::uint64_t waited_ns) override {
    contended.inc();
    wait_nanoseconds.inc(waited_ns);
  }
  qel_metrics::Counter contended;
  qel_metrics::Counter wait_nanoseconds;
};

// Turns a registration failure into this module's error type so that QEL_CHECK can return it. The
// detail in the metrics error is not carried over.
Status metrics_status(std::expected<void, qel_metrics::MetricsError> r) {
  if (!r) return std::unexpected(util::unavailable("DFS write metrics were refused"));
  return {};
}

}  // namespace

// Defined here because the header only declares it; the pipeline holds it through a shared
// pointer, which works with an incomplete type.
struct WritePipeline::Metrics {
  qel_metrics::GaugeFamily resources = qel_metrics::GaugeFamily::create(
      "qel_dfs_native_write_resources", "Native DFS write pipeline resources.", {"resource"});
};

// Does every registration that can fail before attaching or storing anything. After an early
// return the inode table has no wait counters from this call and metrics_ is unchanged, so on a
// first call observe() remains a no-op.
Status WritePipeline::register_metrics(qel_metrics::Registry& registry,
                                       const qel_metrics::GaugeFamily* resources) {
  QEL_CHECK(options_.pool->register_metrics(registry));
  auto waits = std::make_shared<LockWaitCounters>();
  waits->clock = clock_;
  QEL_CHECK(metrics_status(qel_metrics::register_collector(registry, waits->contended)));
  QEL_CHECK(metrics_status(qel_metrics::register_collector(registry, waits->wait_nanoseconds)));
  auto m = std::make_shared<Metrics>();
  // A family supplied by the caller takes the place of the one just created, which is then never
  // registered.
  if (resources != nullptr) {
    m->resources = *resources;
  } else {
    QEL_CHECK(metrics_status(qel_metrics::register_collector(registry, m->resources)));
  }
  table_.attach_lock_wait(std::move(waits));
  {
    // The lock covers only the assignment. observe() takes the same non-recursive mutex, so
    // calling it inside this block would deadlock.
    std::lock_guard g(metrics_mu_);
    metrics_ = std::move(m);
  }
  observe();
  return {};
}

// Does nothing until metrics are registered. It copies the shared pointer under the lock and works
// on the copy, so setting gauges does not hold metrics_mu_. The figures come from separate
// snapshots and need not describe one single moment.
void WritePipeline::observe() {
  std::shared_ptr<Metrics> m;
  {
    std::lock_guard g(metrics_mu_);
    m = metrics_;
  }
  if (!m) return;
  const auto u = uploads_->counters();
  const auto b = options_.budget->snapshot();
  // The gauge takes a signed 64-bit value. A larger count is skipped, which leaves the previous
  // reading in place instead of wrapping to a negative one.
  auto set = [&](std::string_view name, std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return;
    m->resources.with_labels({name}).set(static_cast<std::int64_t>(v));
  };
  set("live_bytes", b.live_bytes);
  set("live_peak_bytes", b.peak_bytes);
  set("live_limit_bytes", b.limit_bytes);
  set("live_leases", b.leases);
  set("live_waiters", b.waiters);
  set("stopped", b.stopped ? 1 : 0);
  // If the metadata snapshot fails, this whole group keeps its earlier readings, including the
  // upload counters that come from the scheduler; the live-byte gauges above are already set.
  if (auto r = metadata_->snapshot()) {
    set("descriptor_reserved_bytes", r->descriptor_reserved_bytes);
    set("publication_scratch_reserved_bytes", r->publication_scratch_reserved_bytes);
    set("descriptor_bytes", r->descriptor_bytes);
    set("descriptor_peak_bytes", r->descriptor_peak_bytes);
    set("descriptors", r->descriptors);
    set("descriptor_peak_count", r->descriptor_peak_count);
    set("control_bytes", r->control_bytes);
    set("control_peak_bytes", r->control_peak_bytes);
    set("control_reserve_bytes", write_budget::kControlReserveBytes);
    set("metadata_limit_bytes", write_budget::kMetadataLimitBytes);
    set("descriptor_limit_bytes", write_budget::kDescriptorLimitBytes);
    set("upload_inflight", u.inflight);
    set("upload_peak", u.peak);
    set("upload_limit", r->upload_limit);
    set("pressure_descriptor", r->pressure_descriptor);
    set("pressure_live", r->pressure_live);
    set("completed_uploads", r->completed_uploads);
    set("failed_uploads", r->failed_uploads);
  }
  // Write generations not yet published: states whose dirty data already
  // has one, and states with a commit in flight. A busy state is skipped
  // rather than waited for.
  std::uint64_t generations = 0;
  // One state can add two, since a newer generation may be sealed while an older commit is in
  // flight. With one state having both, one having only a commit in flight and one locked
  // elsewhere, the result is 2 + 1 + 0 = 3. Skipped states make the figure a lower bound.
  for (const auto& cell : table_.pending_write_states()) {
    std::unique_lock lock(cell->mu, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    if (cell->state.sealed_operation) ++generations;
    if (cell->state.in_flight) ++generations;
  }
  set("pending_generations", generations);
}

// The flag is stored before any wakeup, so a thread woken from here finds admission closed when it
// checks again. Two groups are woken: those waiting on the shared notifier and those waiting on an
// individual inode.
void WritePipeline::close_admission() {
  admission_closed_.store(true, std::memory_order_release);
  notifier_->notify_all();
  for (const auto& cell : table_.all()) {
    // Taking the lock orders the flag before a waiter's next check.
    { std::lock_guard g(cell->mu); }
    // Without the brief lock above, a waiter could check the flag, miss this notification and only
    // then go to sleep. Notifying after the unlock spares the woken thread from blocking at once
    // on the same mutex.
    cell->changed.notify_all();
  }
}

// Counts the request whether or not it marks the inode. The state stays locked until the return,
// so the count is taken under the inode's lock and code holding the budget's lock must not wait
// for an inode state.
Status WritePipeline::request_pressure(
    const std::shared_ptr<write_state::InodeWriteStateCell>& cell, bool descriptor) {
  write_state::InodeWriteStateGuard g(cell);
  auto& s = *g;
  bool mark = descriptor;
  if (!mark) {
    for (const auto& [_, ex] : s.dirty.extents()) {
      // Looks for an extent whose upload has its receipt but still holds its body. An extent
      // without an upload, or whose upload has no receipt yet, does not qualify; one match is
      // enough to mark the inode.
      if (ex.upload && ex.upload->receipt() && ex.upload->holds_body()) {
        mark = true;
        break;
      }
    }
  }
  if (mark) {
    // The target only moves forward. With a target of 9 and 12 writes accepted it becomes 12, and
    // repeating the request before another write changes nothing.
    s.sync_target_sequence = std::max(s.sync_target_sequence, s.accepted_write_sequence);
    s.sync_requested = true;
  }
  // Counting signals the resource notifier, which wakes writeback.
  return metadata_->count_pressure(descriptor);
}

// Only stores its arguments; the placement is first fetched when a batch needs it. An empty
// placement source makes that batch fail, while an empty epoch source yields epoch 0.
LocalStoreSink::LocalStoreSink(std::shared_ptr<chunk::LocalChunkStore> store, std::string node_id,
                               EpochSource node_epoch, PlacementSource placement,
                               std::shared_ptr<const qel::clock::Clock> clock,
                               std::chrono::milliseconds placement_ttl)
    : store_(std::move(store)),
      node_id_(std::move(node_id)),
      node_epoch_(std::move(node_epoch)),
      placement_(std::move(placement)),
      clock_(std::move(clock)),
      placement_ttl_(placement_ttl) {}

Result<chunk::staged::StorageCapacity> LocalStoreSink::capacity() {
  return store_->storage_capacity();
}

// An entry is used only while its age is strictly below the limit: with a limit of 1 s, a
// placement cached at 10.0 s serves a call at 10.9 s but not one at 11.0 s. Age is measured from
// the end of the fetch on the steady clock, so wall-clock changes do not affect it.
Result<LocalPlacement> LocalStoreSink::placement(bool refresh) {
  if (!placement_)
    return std::unexpected(util::unavailable("no placement source for chunk writes"));
  {
    std::lock_guard g(cache_mu_);
    if (!refresh && cached_ && clock_->steady_now() - cached_at_ < placement_ttl_) return *cached_;
  }
  // Fetched without the lock, so a slow source does not block callers the cache could serve. Two
  // callers that miss together may both fetch, and the later one to finish sets the cache. A
  // failed fetch returns here and leaves the cached entry as it was.
  auto fresh = QEL_TRY(placement_());
  std::lock_guard g(cache_mu_);
  cached_ = fresh;
  cached_at_ = clock_->steady_now();
  return fresh;
}

// Stores a batch under one target, one placement revision and one group, then builds a receipt per
// chunk in input order. An empty batch returns before the store or the placement is consulted.
Result<std::vector<chunk::staged::StoredChunk>> LocalStoreSink::put_chunks(
    std::vector<chunk::staged::StagedChunk> chunks) {
  std::vector<chunk::staged::StoredChunk> out;
  if (chunks.empty()) return out;
  qel::dfs::ReplicaTarget target;
  target.node_id = store_->node_identity();
  target.node_epoch = node_epoch_ ? node_epoch_() : 0;
  target.device = QEL_TRY(store_->device_descriptor());
  // The group must name this very copy: this node at its epoch, on this
  // device at its epoch. A cached placement that does not is fetched again.
  auto find_group = [&](const LocalPlacement& p) -> const qel::dfs::ReplicaGroup* {
    for (const auto& g : p.groups) {
      if (std::any_of(g.targets.begin(), g.targets.end(), [&](const auto& t) {
            return t.node_id == target.node_id && t.node_epoch == target.node_epoch &&
                   t.device.device_id == target.device.device_id &&
                   t.device.device_epoch == target.device.device_epoch;
          })) {
        return &g;
      }
    }
    return nullptr;
  };
  // One copy on this node is all this sink can make.
  auto single_copy = [](const LocalPlacement& p) {
    // A placement that does not state its replication counts as a single copy. Stated values pass
    // only as 1 desired and 1 synchronous; 2 desired with 1 synchronous is refused.
    return !p.replication ||
           (p.replication->desired_copies == 1 && p.replication->sync_required_copies == 1);
  };
  auto placement_now = QEL_TRY(placement(false));
  const qel::dfs::ReplicaGroup* group = find_group(placement_now);
  // Refreshes at most once, so a batch makes no more than two placement calls. This lets a node or
  // device whose epoch has changed recover without waiting for the cached entry to expire.
  if (group == nullptr || !single_copy(placement_now)) {
    placement_now = QEL_TRY(placement(true));
    // The search has to be repeated because the assignment above replaced the groups that the old
    // pointer referred to.
    group = find_group(placement_now);
  }
  // Tested before the missing group, so a placement that wants more copies gets the specific error
  // even when it has no matching group. Its code is among those upload_failed turns into a
  // rejection. A failed test also implies that the replication value is present, which makes the
  // dereference below valid.
  if (!single_copy(placement_now)) {
    const auto& r = *placement_now.replication;
    return qel_error::fail(
        qel_error::code::NODE_VFS_UNIMPLEMENTED,
        "this node writes one local copy of each chunk; the placement asks for " +
            std::to_string(r.desired_copies) + " copies (" +
            std::to_string(r.sync_required_copies) + " synchronous), which needs replication");
  }
  if (group == nullptr) {
    return std::unexpected(
        util::unavailable("placement assigns no replica group to this node's storage device"));
  }
  // The chunks are passed without a move because the loop below still reads each one's object.
  auto acks =
      store_->persist_batch_kind(chunks, target, placement_now.revision, group->placement_epoch, 0);
  if (!acks) {
    // The next batch asks for the placement again.
    std::lock_guard g(cache_mu_);
    cached_.reset();
    return std::unexpected(std::move(acks).error());
  }
  // Acknowledgements are matched to chunks by position, so the counts must agree before the loop
  // indexes both.
  if (acks->size() != chunks.size()) {
    return std::unexpected(
        util::unavailable("local chunk store returned the wrong number of acks"));
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    chunk::staged::StoredChunk stored;
    // Copied first, because the same acknowledgement is moved into the receipt further down.
    stored.receipt.operation_id = (*acks)[i].operation_id;
    stored.receipt.chunk = chunks[i].object;
    stored.receipt.placement_revision = placement_now.revision;
    stored.receipt.placement_epoch = group->placement_epoch;
    stored.receipt.replica_group_id = group->id;
    stored.receipt.durable_acks.push_back(std::move((*acks)[i]));
    stored.in_local_store = true;
    out.push_back(std::move(stored));
  }
  return out;
}

// Clamps the request to the chunk. With a length of 100, offset 90 and a 32-byte buffer, 10 bytes
// are requested; offset 120 is clamped to 100, leaves nothing to read and returns 0 without
// opening the store. Clamping the offset first keeps the subtraction from wrapping.
Result<std::size_t> LocalStoreSink::read_uploaded_at(const qel::dfs::ChunkReceipt& receipt,
                                                     std::uint64_t offset,
                                                     std::span<std::uint8_t> out) {
  const std::uint64_t length = receipt.chunk.length;
  const std::uint64_t at = std::min(offset, length);
  const std::uint64_t n = std::min<std::uint64_t>(out.size(), length - at);
  if (n == 0) return 0;
  auto reader = QEL_TRY(store_->open_for_range_reads(receipt.chunk.id.str()));
  const chunk::outboard::ReadRange range{at, n, 0};
  auto lengths = QEL_TRY(reader->read_or_full_scan(std::span(&range, 1), out.first(n), false));
  // One range was requested, so only the first length matters. An empty list is reported as zero
  // bytes read.
  return lengths.empty() ? 0 : static_cast<std::size_t>(lengths.front());
}

Result<std::uint64_t> LocalStoreSink::descriptor_reservation_bytes(std::string_view) {
  // One group of one target (this node on its device): the group's and the
  // target's records with their texts, eight times over, plus a fixed page
  // for the receipt's list and the commit's extents.
  const std::uint64_t texts = node_id_.size() + 2 * 64;
  // A 36-character node id gives 36 + 128 = 164 bytes of text, so the result is 8 * (408 + 312 +
  // 164) + 8192 = 15264 bytes. The write generation plays no part in it.
  return 8 * (408 + 312 + texts) + 8192;
}

// The operations of the parts.

std::uint64_t WritePipeline::now_ms() const { return qel::clock::now_unix_ms(*clock_); }

Result<handles::DfsWriteSession> WritePipeline::open_write_session(
    const qel::dfs::InodeRecord& record, const qel::dfs::WriteLease& lease, std::uint32_t flags) {
  return writer_->open_write_session(record, lease, flags);
}
Result<std::size_t> WritePipeline::write(handles::DfsHandle& handle,
                                         const handles::DfsWriteSession& session,
                                         std::uint64_t offset, std::span<const std::uint8_t> data,
                                         bool kill_privileges) {
  // Whatever a write waits for, and every metadata call it makes, ends by
  // the write timeout (or the caller's earlier deadline).
  return qel::node::call_deadline::within_timeout(*clock_, options_.wait_limit, [&] {
    // The lambda captures the arguments by reference, which is sound because its result is needed
    // before this call can return.
    return writer_->write(handle, session, offset, data, kill_privileges);
  });
}
Status WritePipeline::sync_handle(handles::DfsHandle& handle,
                                  const handles::DfsWriteSession& session, CommitReason reason) {
  // No time limit is set at this level, unlike in write().
  return committer_->sync_handle(handle, session, reason);
}
Result<std::optional<Published>> WritePipeline::commit_inode(const qel::dfs::InodeId& inode,
                                                             CommitReason reason,
                                                             bool holds_operation) {
  return committer_->commit_inode(inode, reason, holds_operation);
}
Result<write_state::InodeOperationGuard> WritePipeline::begin_inode_operation(
    const std::shared_ptr<write_state::InodeWriteStateCell>& cell) {
  return writer_->begin_inode_operation(cell);
}
Result<std::uint64_t> WritePipeline::commit_cloned_range(const qel::dfs::InodeId& destination,
                                                         const meta_port::VersionWithLayout& source,
                                                         std::uint64_t source_offset,
                                                         std::uint64_t destination_offset,
                                                         std::uint64_t length,
                                                         bool kill_privileges) {
  return writer_->commit_cloned_range(destination, source, source_offset, destination_offset,
                                      length, kill_privileges);
}
std::string WritePipeline::committed_version_text(const qel::dfs::InodeId& inode) {
  return writer_->committed_version_text(inode);
}
Result<std::uint64_t> WritePipeline::resize_dirty_inode(const qel::dfs::InodeId& inode,
                                                        std::uint64_t new_size,
                                                        bool kill_privileges) {
  return writer_->resize_dirty_inode(inode, new_size, kill_privileges);
}
Result<std::optional<Error>> WritePipeline::leave_writer(const handles::DfsWriteSession& session,
                                                         bool report_error) {
  return writer_->leave_writer(session, report_error);
}
Status WritePipeline::observe_handle_error(handles::DfsHandle& handle,
                                           const handles::DfsWriteSession& session, bool publish) {
  return writer_->observe_handle_error(handle, session, publish);
}
Status WritePipeline::overlay_unpublished(const qel::dfs::InodeId& inode, std::uint64_t offset,
                                          std::span<std::uint8_t> buffer) {
  return writer_->overlay_unpublished(inode, offset, buffer);
}
std::optional<std::uint64_t> WritePipeline::logical_length(const qel::dfs::InodeId& inode) {
  return writer_->logical_length(inode);
}
Status WritePipeline::record_background_error(const qel::dfs::InodeId& inode, Error error) {
  return writeback_->record_background_error(inode, std::move(error));
}
void WritePipeline::record_background_error_locked(write_state::InodeWriteState& state,
                                                   const qel::dfs::InodeId& inode, Error error,
                                                   std::uint64_t now_ms) {
  // Static and takes the time as an argument, so it needs no pipeline. The caller must already
  // hold the state's lock, as upload_failed does.
  Writeback::record_background_error_locked(state, inode, std::move(error), now_ms);
}
Result<std::uint64_t> WritePipeline::writeback_pending() { return writeback_->writeback_pending(); }
Result<bool> WritePipeline::writeback_ready() { return writeback_->writeback_ready(); }
Result<std::uint64_t> WritePipeline::progress_writeback() {
  return writeback_->progress_writeback();
}
void WritePipeline::request_pressure(const qel::dfs::InodeId& inode, bool descriptor) {
  // Takes an inode id and returns nothing, so unlike the overload taking a state cell it cannot
  // report a failed count to its caller.
  writeback_->request_pressure(inode, descriptor);
}
Result<std::uint64_t> WritePipeline::renew_active_write_leases() {
  return writeback_->renew_active_write_leases();
}
Result<std::optional<WritePipeline::MutationTicket>> WritePipeline::mutation_ticket_with_cleanup(
    const std::shared_ptr<write_state::InodeWriteStateCell>& cell, bool cleanup) {
  return writer_->mutation_ticket_with_cleanup(cell, cleanup);
}
Result<std::uint64_t> WritePipeline::drain() { return writeback_->drain(); }
Result<WritePipeline::InodeMutationGuard> WritePipeline::lock_for_mutation(
    const std::shared_ptr<write_state::InodeWriteStateCell>& cell) {
  return writer_->lock_for_mutation(cell);
}
Status WritePipeline::kill_privileges(const qel::dfs::InodeId& inode) {
  return writer_->kill_privileges(inode);
}

}  // namespace qel::node::vfs::dfs::write_pipeline
