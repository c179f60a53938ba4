#pragma once
// The write side of the DFS backend: the node-wide resources that bound local
// writes (the write-buffer pool, the dirty-byte budget, the chunk sink that
// makes chunk bodies durable), the inode write states, and the operations
// that accept writes, commit them as new file versions, and drive background
// writeback, lease renewal and the shutdown drain. Held by the backend; all
// calls are synchronous and come from FUSE workers or background threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/dfs/placement.h"
#include "src/node/chunk/payload_live.h"
#include "src/node/chunk/staged.h"
#include "src/node/chunk/write_buffer.h"
#include "src/node/vfs/dfs/core/handles.h"
#include "src/node/vfs/dfs/core/identity.h"
#include "src/node/vfs/dfs/write/write_budget.h"
#include "src/node/vfs/dfs/write/write_state.h"
#include "src/node/vfs/dfs/write/write_upload.h"

namespace qel::node::chunk {
class LocalChunkStore;
}

namespace qel::node::gc {
class GcReferences;
}

namespace qel_metrics {
class Registry;
class GaugeFamily;
}  // namespace qel_metrics

namespace qel::node::vfs::dfs::meta_port {
class DfsMeta;
struct VersionWithLayout;
}  // namespace qel::node::vfs::dfs::meta_port

namespace qel::node::vfs::dfs::write_pipeline {

using qel_error::Error;
template <class T>
using Result = qel_error::Result<T>;
using Status = qel_error::Status;

enum class CommitReason : std::uint8_t { Fdatasync, Fsync, Close, NodeDrain, Background };
std::string_view reason_word(CommitReason reason);

struct WritePipelineOptions {
  std::shared_ptr<chunk::write_buffer::WriteBufferPool> pool;
  std::shared_ptr<chunk::payload_live::DirtyBudget> budget;
  std::shared_ptr<chunk::staged::ChunkSink> sink;
  // The largest chunk builder (and so chunk) a write opens; smaller ones
  // are sized by native_builder_capacity.
  std::uint64_t builder_bytes = 4u << 20;
  // How long a write waits for room in the budget, a commit for its turn.
  std::chrono::milliseconds wait_limit{30'000};
  // Chunk descriptors (open builders and sealed, unpublished chunks),
  // node-wide (1..=1024), within the fixed metadata budget: a writer that
  // finds none left publishes its own first.
  std::size_t unpublished_descriptors = 1024;
  // Sealed chunks uploading at once (1..=8).
  std::size_t upload_inflight_chunks = 8;
  // Starts one upload task on the blocking pool; absent: sealed chunks are
  // stored when a commit waits for them.
  write_upload::UploadScheduler::Spawn spawn_upload;
  // Chunk identities: generational CRC32C (no external object store) or
  // generational BLAKE3.
  bool crc32c_ids = true;
  // The node's GC references. With them every commit holds its write
  // generation's fenced reference and presents the fence; absent (tests
  // without GC), commits are optimistic.
  std::shared_ptr<gc::GcReferences> gc_references;
};

// What background writeback polls: whether the pipeline's resource
// notifier (write steps, finished uploads, released leases, turns and
// tickets, pressure requests) was signalled since the last look. Several
// signals before a look count once. Thread-safe.
class WritebackWakeup {
 public:
  explicit WritebackWakeup(std::shared_ptr<write_budget::ResourceNotifier> notifier)
      : notifier_(std::move(notifier)) {}
  void notify() { notifier_->notify_one(); }
  // Moves on every notification of the pipeline's resources.
  const std::shared_ptr<qel::runtime::Notifier>& changes() const { return notifier_->changes(); }
  bool take() {
    const auto now = notifier_->generation();
    return seen_.exchange(now, std::memory_order_acq_rel) != now;
  }

 private:
  std::shared_ptr<write_budget::ResourceNotifier> notifier_;
  std::atomic<std::uint64_t> seen_{0};
};

// The capacity of a new chunk builder for `remaining` bytes written at
// `position`: appends (at or past `logical_length`) get `max_capacity`;
// writes inside the file get the next power of two of `remaining` (at
// least 4 KiB), and twice the last builder's capacity when they continue
// where the last native write (`last`: its end, its builder's capacity)
// ended. Never above `max_capacity`.
std::uint64_t native_builder_capacity(std::uint64_t position, std::uint64_t remaining,
                                      std::uint64_t logical_length,
                                      std::optional<std::pair<std::uint64_t, std::uint64_t>> last,
                                      std::uint64_t max_capacity);

// What a published commit made durable.
struct Published {
  std::uint64_t sequence = 0;
};

class Part;
class Writer;
class Committer;
class Writeback;

// The façade over the parts in part.h, which do the work.
class WritePipeline {
 public:
  WritePipeline(WritePipelineOptions options, std::shared_ptr<meta_port::DfsMeta> meta,
                std::shared_ptr<identity::NodeIdentity> identity,
                std::shared_ptr<const qel::clock::Clock> clock);
  ~WritePipeline();

  write_state::InodeWriteTable& table() { return table_; }
  // Set while the backend is assembled, before it is shared.
  void set_gc_references(std::shared_ptr<gc::GcReferences> references) {
    options_.gc_references = std::move(references);
  }
  // Told after each commit that commit_inode completed (inode, the
  // sequence it published), with no lock held; set before sharing.
  using CommitListener = std::function<void(const qel::dfs::InodeId&, std::uint64_t)>;
  void set_commit_listener(CommitListener listener) { commit_listener_ = std::move(listener); }
  // Where uploaded chunks are read back once their bytes left memory.
  chunk::staged::ChunkSink* sink() const { return options_.sink.get(); }
  // Registers the write-buffer families of the pipeline's pool, the inode
  // lock-wait counters and the resource gauge; `resources` is the node's
  // already registered resource family when it has one.
  [[nodiscard]] Status register_metrics(qel_metrics::Registry& registry,
                                        const qel_metrics::GaugeFamily* resources = nullptr);
  // Sets the resource gauge (with metrics registered).
  void observe();
  chunk::payload_live::DirtyBudget& budget() { return *options_.budget; }
  // The fixed metadata budget of descriptors, commit scratch and queues.
  const std::shared_ptr<write_budget::PipelineMetadataBudget>& metadata_budget() const {
    return metadata_;
  }
  // Signalled for every released lease, turn, ticket or upload slot, every
  // pressure request and every write step: the background tick waits on it.
  write_budget::ResourceNotifier& notifier() { return *notifier_; }
  // Asks background writeback to publish the inode: always for descriptor
  // pressure, for dirty-byte pressure only when its durable chunks stay in
  // memory until published. Counted in the resource gauge.
  [[nodiscard]] Status request_pressure(
      const std::shared_ptr<write_state::InodeWriteStateCell>& cell, bool descriptor);
  write_upload::UploadCounters upload_counters() const { return uploads_->counters(); }

  // Installs (or reuses) the inode's write state under `lease` and opens a
  // local write session on it.
  [[nodiscard]] Result<handles::DfsWriteSession> open_write_session(
      const qel::dfs::InodeRecord& record, const qel::dfs::WriteLease& lease, std::uint32_t flags);

  // A local write: admitted in order, copied into chunk builders within the
  // budget and acknowledged. Synchronous handles (O_SYNC, O_DSYNC) commit.
  [[nodiscard]] Result<std::size_t> write(handles::DfsHandle& handle,
                                          const handles::DfsWriteSession& session,
                                          std::uint64_t offset, std::span<const std::uint8_t> data,
                                          bool kill_privileges);
  // Commits until everything the inode had accepted is committed.
  [[nodiscard]] Status sync_handle(handles::DfsHandle& handle,
                                   const handles::DfsWriteSession& session, CommitReason reason);
  // One commit turn; the published sequence, or nothing to publish. A
  // caller that does not hold the inode's operation (`holds_operation`)
  // waits for a running one before the commit is sent; background commits
  // skip an inode with a running commit or operation instead.
  [[nodiscard]] Result<std::optional<Published>> commit_inode(const qel::dfs::InodeId& inode,
                                                              CommitReason reason,
                                                              bool holds_operation = false);
  // Exclusive use of the inode's write state outside a commit (a write
  // step, a range copy, an attribute change): waits for a running
  // operation and for a commit past its preparation, publishing a commit
  // that is already prepared first, so the operation never overtakes it.
  // Fails with the inode's rejection. Blocking.
  [[nodiscard]] Result<write_state::InodeOperationGuard> begin_inode_operation(
      const std::shared_ptr<write_state::InodeWriteStateCell>& cell);
  // Clones [source_offset, +length) of the committed `source` version into
  // the destination inode at `destination_offset` and commits at once (no
  // bytes move). The destination's own unpublished writes are committed
  // first. The published sequence.
  [[nodiscard]] Result<std::uint64_t> commit_cloned_range(
      const qel::dfs::InodeId& destination, const meta_port::VersionWithLayout& source,
      std::uint64_t source_offset, std::uint64_t destination_offset, std::uint64_t length,
      bool kill_privileges);
  // The version id the inode's writes are based on now (empty without one).
  std::string committed_version_text(const qel::dfs::InodeId& inode);
  // The size change of a truncate or extension; its write sequence.
  [[nodiscard]] Result<std::uint64_t> resize_dirty_inode(const qel::dfs::InodeId& inode,
                                                         std::uint64_t new_size,
                                                         bool kill_privileges);
  // A write session ends, after a commit that is already prepared has been
  // sent; the error the closing writer must still report (a retained
  // background error, else the failure to send that commit).
  [[nodiscard]] Result<std::optional<Error>> leave_writer(const handles::DfsWriteSession& session,
                                                          bool report_error);
  // The rejection, or a retained background error not yet given to this
  // handle (moving the handle's cursor). With `publish`, a commit that is
  // already prepared is sent first; a failure to send it is returned.
  [[nodiscard]] Status observe_handle_error(handles::DfsHandle& handle,
                                            const handles::DfsWriteSession& session,
                                            bool publish = true);
  // Overwrites the parts of `buffer` (the committed bytes at `offset`) that
  // this node's unpublished writes of the inode cover: a commit's frozen
  // data beneath the live dirty extents. Nothing without a write state.
  [[nodiscard]] Status overlay_unpublished(const qel::dfs::InodeId& inode, std::uint64_t offset,
                                           std::span<std::uint8_t> buffer);
  // The size this node sees, when it writes the inode.
  std::optional<std::uint64_t> logical_length(const qel::dfs::InodeId& inode);

  // Background errors, writeback, lease renewal and drain.
  [[nodiscard]] Status record_background_error(const qel::dfs::InodeId& inode, Error error);
  static void record_background_error_locked(write_state::InodeWriteState& state,
                                             const qel::dfs::InodeId& inode, Error error,
                                             std::uint64_t now_ms);
  // Asks every inode with unpublished writes to publish, then runs one
  // background step; the number of inodes committed.
  [[nodiscard]] Result<std::uint64_t> writeback_pending();
  // Whether a background step has work now: a due inode (sync requested or
  // a release pending, not rejected, not waiting to retry) or a sealed chunk
  // that could start uploading. Non-blocking but for the state locks.
  [[nodiscard]] Result<bool> writeback_ready();
  // One background step: starts queued uploads and commits every due
  // inode; the number of inodes committed. A failed commit is kept as the
  // inode's background error. Blocking.
  [[nodiscard]] Result<std::uint64_t> progress_writeback();
  // Asks background writeback to publish the inode: always for descriptor
  // pressure, for dirty-byte pressure only when its bytes cannot leave
  // memory before publication. Counted and signalled.
  void request_pressure(const qel::dfs::InodeId& inode, bool descriptor);
  // Signalled whenever background writeback may have work.
  const std::shared_ptr<WritebackWakeup>& wakeup() const { return wakeup_; }
  [[nodiscard]] Result<std::uint64_t> renew_active_write_leases();
  // Refuses writes from now on (shutdown).
  // Waiting writers see it within one 10 ms slice.
  void close_admission();
  bool admission_closed() const { return admission_closed_.load(std::memory_order_acquire); }

  // The inode's mutation turn. `cleanup` (syncs, a writer's exit) is also
  // granted after admission closed. None when the calling thread already
  // holds the inode's turn.
  class MutationTicket;
  [[nodiscard]] Result<std::optional<MutationTicket>> mutation_ticket_with_cleanup(
      const std::shared_ptr<write_state::InodeWriteStateCell>& cell, bool cleanup);
  // Commits every accepted write; the number of commits made.
  [[nodiscard]] Result<std::uint64_t> drain();

  // A mutation other than a write (a size or mode change): the inode's
  // turn in its ordinary form with the state locked, after a commit that
  // was already prepared (or a metadata sync) has been published, so that
  // the change is never published ahead of earlier accepted writes. Fails
  // with the inode's rejection. Blocking.
  class InodeMutationGuard;
  [[nodiscard]] Result<InodeMutationGuard> lock_for_mutation(
      const std::shared_ptr<write_state::InodeWriteStateCell>& cell);
  // The kernel's privilege clearing after a write by another user: drops
  // set-user-id (and set-group-id with group execute) from the held mode.
  [[nodiscard]] Status kill_privileges(const qel::dfs::InodeId& inode);

 private:
  friend class Part;
  friend class Writer;
  friend class Committer;
  friend class Writeback;

  struct Deadline {
    std::chrono::steady_clock::time_point at;
  };
  std::uint64_t now_ms() const;
  // A sealed chunk's upload failed in the background.
  void upload_failed(const qel::dfs::InodeId& inode, const Error& error);
  [[nodiscard]] Result<chunk::staged::StagedChunk> stage(
      const std::string& generation, chunk::write_buffer::SharedChunkBytes body);
  struct Admitted {
    chunk::write_buffer::ChunkBuilder builder;
    write_budget::SharedDescriptor descriptor;
  };

  WritePipelineOptions options_;
  CommitListener commit_listener_;
  std::shared_ptr<meta_port::DfsMeta> meta_;
  std::shared_ptr<identity::NodeIdentity> identity_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  write_state::InodeWriteTable table_;
  std::shared_ptr<write_budget::ResourceNotifier> notifier_;
  std::shared_ptr<write_budget::PipelineMetadataBudget> metadata_;
  // Control bytes of the upload task table.
  std::optional<write_budget::PipelineMetadataLease> upload_table_lease_;
  // Writers that must open a new builder take turns here, node-wide.
  std::mutex allocation_mu_;
  write_budget::MutationTicketQueue allocation_queue_;  // under allocation_mu_
  std::atomic<std::uint64_t> next_ticket_{1};
  // Lets a late upload task know the pipeline is gone.
  struct Alive {
    std::mutex mu;
    WritePipeline* pipeline = nullptr;
  };
  std::shared_ptr<Alive> alive_;
  std::shared_ptr<write_upload::UploadScheduler> uploads_;
  struct Metrics;
  std::mutex metrics_mu_;
  std::shared_ptr<Metrics> metrics_;  // under metrics_mu_
  std::atomic<bool> admission_closed_{false};
  std::atomic<std::uint64_t> lease_renewal_cursor_{0};
  std::shared_ptr<WritebackWakeup> wakeup_;  // over notifier_
  // The parts, over the state above; destroyed first.
  std::unique_ptr<Writer> writer_;
  std::unique_ptr<Committer> committer_;
  std::unique_ptr<Writeback> writeback_;
};

// One held turn of an inode's mutation queue; dropping it passes the turn on.
class WritePipeline::MutationTicket {
 public:
  MutationTicket(std::shared_ptr<write_state::InodeWriteStateCell> cell, WritePipeline* pipeline,
                 std::uint64_t id)
      : cell_(std::move(cell)), pipeline_(pipeline), id_(id) {}
  MutationTicket(MutationTicket&& o) noexcept
      : cell_(std::move(o.cell_)), pipeline_(o.pipeline_), id_(std::exchange(o.id_, 0)) {}
  MutationTicket& operator=(MutationTicket&&) = delete;
  MutationTicket(const MutationTicket&) = delete;
  ~MutationTicket();
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<write_state::InodeWriteStateCell> cell_;
  WritePipeline* pipeline_;
  std::uint64_t id_;
};

// The inode's mutation turn with its state locked (no ticket of its own
// when the calling thread already held the turn). The state is unlocked
// before the turn passes on (members are destroyed in reverse order, and
// releasing the ticket takes the state lock).
class WritePipeline::InodeMutationGuard {
 public:
  InodeMutationGuard(std::optional<MutationTicket> ticket, write_state::InodeWriteStateGuard state)
      : ticket_(std::move(ticket)), state_(std::move(state)) {}
  InodeMutationGuard(InodeMutationGuard&&) noexcept = default;
  write_state::InodeWriteState* operator->() { return state_.operator->(); }
  write_state::InodeWriteState& operator*() { return *state_; }

 private:
  std::optional<MutationTicket> ticket_;
  write_state::InodeWriteStateGuard state_;
};

// The placement groups the metadata server currently assigns, as of
// `revision`.
struct LocalPlacement {
  std::uint64_t revision = 0;
  std::vector<qel::dfs::ReplicaGroup> groups;
  // The copies the placement asks for, when the server said.
  std::optional<qel::dfs::ReplicationConfig> replication;
};
using PlacementSource = std::function<Result<LocalPlacement>()>;

// A chunk sink that persists every chunk into this node's own store: one
// copy, acknowledged by this node under its current registration epoch, on
// the placement group that assigns this node's device. Stands in until
// replication exists, and refuses a placement that asks for more than one
// copy. The placement is fetched once and reused for
// `placement_ttl`, so a run of uploads makes one placement call; a miss or a
// failed store fetches it again.
class LocalStoreSink final : public chunk::staged::ChunkSink {
 public:
  using EpochSource = std::function<std::uint64_t()>;
  LocalStoreSink(std::shared_ptr<chunk::LocalChunkStore> store, std::string node_id,
                 EpochSource node_epoch, PlacementSource placement,
                 std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock(),
                 std::chrono::milliseconds placement_ttl = std::chrono::seconds(1));
  Result<std::vector<chunk::staged::StoredChunk>> put_chunks(
      std::vector<chunk::staged::StagedChunk> chunks) override;
  Result<std::uint64_t> descriptor_reservation_bytes(std::string_view write_generation) override;
  Result<std::size_t> read_uploaded_at(const qel::dfs::ChunkReceipt& receipt, std::uint64_t offset,
                                       std::span<std::uint8_t> out) override;
  // Every chunk lands in this node's store: its file system is the capacity.
  Result<chunk::staged::StorageCapacity> capacity() override;

 private:
  // The placement to use: the cached one while fresh, unless `refresh`.
  [[nodiscard]] Result<LocalPlacement> placement(bool refresh);

  std::shared_ptr<chunk::LocalChunkStore> store_;
  std::string node_id_;
  EpochSource node_epoch_;
  PlacementSource placement_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  std::chrono::milliseconds placement_ttl_;
  std::mutex cache_mu_;
  std::optional<LocalPlacement> cached_;  // under cache_mu_
  std::chrono::steady_clock::time_point cached_at_;
};

}  // namespace qel::node::vfs::dfs::write_pipeline
