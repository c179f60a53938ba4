#pragma once
// The parts `WritePipeline` is made of: the writer (`Writer`: turns, room
// in the budget, chunk builders, sessions, size changes, error delivery),
// the committer (`Committer`: commits and syncs) and background writeback
// (`Writeback`: kept errors, writeback steps, lease renewal, the drain). The
// pipeline owns the state and the parts; `Part` is the base of each: the
// pipeline's state under the names the parts use, the waits and lookups
// they share, and the operations of the other parts they call. A part
// holds no state of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/node/vfs/dfs/write/write_pipeline.h"

namespace qel::node::vfs::dfs::write_pipeline {

class Part {
 public:
  // `pipeline` owns the part and outlives it.
  explicit Part(WritePipeline& pipeline);
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

 protected:
  using Deadline = WritePipeline::Deadline;
  using Admitted = WritePipeline::Admitted;
  using MutationTicket = WritePipeline::MutationTicket;
  using InodeMutationGuard = WritePipeline::InodeMutationGuard;

  // Waits and lookups every part makes.
  Deadline deadline() const;
  bool passed(const Deadline& d) const;
  // One wait of at most 10 ms, less when the deadline is nearer.
  std::chrono::milliseconds slice(const Deadline& d) const;
  std::uint64_t now_ms() const;
  [[nodiscard]] Result<std::shared_ptr<write_state::InodeWriteStateCell>> cell_of(
      const qel::dfs::InodeId& inode);

  // The other parts' operations, as the pipeline describes them.
  [[nodiscard]] Result<std::optional<Published>> commit_inode(const qel::dfs::InodeId& inode,
                                                              CommitReason reason,
                                                              bool holds_operation = false);
  [[nodiscard]] Result<std::optional<Published>> finish_commit(
      const std::shared_ptr<write_state::InodeWriteStateCell>& cell,
      write_state::InFlightCommit& flight, std::string_view branch, const Deadline& deadline);
  [[nodiscard]] Status renew_lease_if_due(write_state::InodeWriteStateGuard& g);
  [[nodiscard]] Status sync_handle(handles::DfsHandle& handle,
                                   const handles::DfsWriteSession& session, CommitReason reason);
  [[nodiscard]] Result<std::optional<MutationTicket>> mutation_ticket_with_cleanup(
      const std::shared_ptr<write_state::InodeWriteStateCell>& cell, bool cleanup);
  [[nodiscard]] Status observe_handle_error(handles::DfsHandle& handle,
                                            const handles::DfsWriteSession& session,
                                            bool publish = true);
  [[nodiscard]] Status record_background_error(const qel::dfs::InodeId& inode, Error error);
  static void record_background_error_locked(write_state::InodeWriteState& state,
                                             const qel::dfs::InodeId& inode, Error error,
                                             std::uint64_t now_ms);
  [[nodiscard]] Status request_pressure(
      const std::shared_ptr<write_state::InodeWriteStateCell>& cell, bool descriptor);
  void request_pressure(const qel::dfs::InodeId& inode, bool descriptor);
  [[nodiscard]] Result<chunk::staged::StagedChunk> stage(
      const std::string& generation, chunk::write_buffer::SharedChunkBytes body);
  void observe();

  WritePipeline& pipeline_;
  WritePipelineOptions& options_;
  WritePipeline::CommitListener& commit_listener_;
  std::shared_ptr<meta_port::DfsMeta>& meta_;
  std::shared_ptr<identity::NodeIdentity>& identity_;
  std::shared_ptr<const qel::clock::Clock>& clock_;
  write_state::InodeWriteTable& table_;
  std::shared_ptr<write_budget::ResourceNotifier>& notifier_;
  std::shared_ptr<write_budget::PipelineMetadataBudget>& metadata_;
  std::mutex& allocation_mu_;
  write_budget::MutationTicketQueue& allocation_queue_;  // under allocation_mu_
  std::atomic<std::uint64_t>& next_ticket_;
  std::shared_ptr<write_upload::UploadScheduler>& uploads_;
  std::atomic<bool>& admission_closed_;
  std::atomic<std::uint64_t>& lease_renewal_cursor_;
};

// Accepts writes: the inode's mutation turn, room in the dirty budget, bytes
// copied once into chunk builders; the sessions, size changes and error
// delivery around them.
class Writer : public Part {
 public:
  using Part::Part;

  [[nodiscard]] Result<std::optional<MutationTicket>> mutation_ticket_with_cleanup(
      const std::shared_ptr<write_state::InodeWriteStateCell>& cell, bool cleanup);
  std::optional<std::uint64_t> logical_length(const qel::dfs::InodeId& inode);
  [[nodiscard]] Result<handles::DfsWriteSession> open_write_session(
      const qel::dfs::InodeRecord& record, const qel::dfs::WriteLease& lease, std::uint32_t flags);
  [[nodiscard]] Result<std::size_t> write(handles::DfsHandle& handle,
                                          const handles::DfsWriteSession& session,
                                          std::uint64_t offset, std::span<const std::uint8_t> data,
                                          bool kill_privileges);
  [[nodiscard]] Result<write_state::InodeOperationGuard> begin_inode_operation(
      const std::shared_ptr<write_state::InodeWriteStateCell>& cell);
  [[nodiscard]] Result<InodeMutationGuard> lock_for_mutation(
      const std::shared_ptr<write_state::InodeWriteStateCell>& cell);
  [[nodiscard]] Result<std::uint64_t> resize_dirty_inode(const qel::dfs::InodeId& inode,
                                                         std::uint64_t new_size,
                                                         bool kill_privileges);
  [[nodiscard]] Status kill_privileges(const qel::dfs::InodeId& inode);
  [[nodiscard]] Result<std::uint64_t> commit_cloned_range(
      const qel::dfs::InodeId& destination, const meta_port::VersionWithLayout& source,
      std::uint64_t source_offset, std::uint64_t destination_offset, std::uint64_t length,
      bool kill_privileges);
  [[nodiscard]] Status overlay_unpublished(const qel::dfs::InodeId& inode, std::uint64_t offset,
                                           std::span<std::uint8_t> buffer);
  std::string committed_version_text(const qel::dfs::InodeId& inode);
  [[nodiscard]] Result<std::optional<Error>> leave_writer(const handles::DfsWriteSession& session,
                                                          bool report_error);
  [[nodiscard]] Status observe_handle_error(handles::DfsHandle& handle,
                                            const handles::DfsWriteSession& session,
                                            bool publish = true);
  // Sends a commit that is already prepared (or a metadata sync) and waits
  // for one being sent. Nothing to do for a rejected inode.
  [[nodiscard]] Status publish_prepared(
      const std::shared_ptr<write_state::InodeWriteStateCell>& cell);

 private:
  // The inode's state locked once no operation runs, no commit is being
  // sent, none is left prepared (one is published first) and the inode is
  // not refused; fails with IO_TIMEOUT `timeout` past the pipeline's wait.
  [[nodiscard]] Result<write_state::InodeWriteStateGuard> settled_state(
      const std::shared_ptr<write_state::InodeWriteStateCell>& cell, std::string_view timeout);
  // A new builder within the budgets, waiting in slices for room, with its
  // descriptor lease.
  // Retries the uploads and commits that failed before (true: some data
  // was stored or published); the error of one that still fails.
  [[nodiscard]] Result<bool> retry_failed_writes();
  [[nodiscard]] Result<Admitted> admit_builder(
      const std::shared_ptr<write_state::InodeWriteStateCell>& cell, const qel::dfs::InodeId& inode,
      std::uint64_t capacity, const Deadline& deadline);
  // Copies one non-empty write into builders (holding the inode's turn);
  // the bytes accepted, fewer than asked when an error cut the write short.
  [[nodiscard]] Result<std::size_t> accept_write(
      handles::DfsHandle& handle, const handles::DfsWriteSession& session,
      const std::shared_ptr<write_state::InodeWriteStateCell>& cell, std::uint64_t offset,
      std::span<const std::uint8_t> data, bool kill_privileges, const Deadline& deadline);
  // The most dirty bytes one inode may hold: the budget shared by the
  // inodes with writers or unfrozen dirty data, never below 16 MiB.
  std::uint64_t writer_share();
};

// Commits the inodes' accepted writes as new file versions, and syncs.
class Committer : public Part {
 public:
  using Part::Part;

  [[nodiscard]] Result<std::optional<Published>> commit_inode(const qel::dfs::InodeId& inode,
                                                              CommitReason reason,
                                                              bool holds_operation = false);
  [[nodiscard]] Status sync_handle(handles::DfsHandle& handle,
                                   const handles::DfsWriteSession& session, CommitReason reason);
  // Sends the prepared in-flight data commit and applies its outcome; the
  // caller holds `commit_running`, not the lock. Nothing is sent once
  // `deadline` has passed: the commit stays in flight.
  [[nodiscard]] Result<std::optional<Published>> finish_commit(
      const std::shared_ptr<write_state::InodeWriteStateCell>& cell,
      write_state::InFlightCommit& flight, std::string_view branch, const Deadline& deadline);
  // Renews the held lease when it is due; the lock is released for the
  // metadata call and taken again, so the caller looks at the state anew.
  [[nodiscard]] Status renew_lease_if_due(write_state::InodeWriteStateGuard& g);

 private:
  // Prepares the in-flight commit's request: plan, durable chunks, record.
  [[nodiscard]] Result<qel::dfs::CommitFileVersion> prepare_commit(
      write_state::InFlightCommit& commit, CommitReason reason);
  // commit_inode without telling the listener.
  // `branch`: whether it prepared a new commit or sent one again.
  [[nodiscard]] Result<std::optional<Published>> commit_turn(const qel::dfs::InodeId& inode,
                                                             CommitReason reason,
                                                             bool wait_for_operation,
                                                             const Deadline& deadline,
                                                             std::string_view& branch);
  // Sends the in-flight metadata-only commit and applies its outcome.
  [[nodiscard]] Result<std::optional<Published>> finish_metadata_sync(
      const std::shared_ptr<write_state::InodeWriteStateCell>& cell,
      write_state::InFlightCommit& flight, const Deadline& deadline);
  // Gives up the turn of a commit whose deadline passed before its send.
  [[nodiscard]] Result<std::optional<Published>> unsent(
      const std::shared_ptr<write_state::InodeWriteStateCell>& cell);
  // Publication scratch of a prepared request.
  [[nodiscard]] Result<std::shared_ptr<write_budget::CommitAccounting>> reserve_commit_scratch(
      write_state::InFlightCommit& commit, const qel::dfs::CommitFileVersion& request,
      std::size_t uploads);
};

// Background work over the write states: kept errors, writeback steps,
// lease renewal and the drain.
class Writeback : public Part {
 public:
  using Part::Part;
  using Part::request_pressure;

  [[nodiscard]] Status record_background_error(const qel::dfs::InodeId& inode, Error error);
  static void record_background_error_locked(write_state::InodeWriteState& state,
                                             const qel::dfs::InodeId& inode, Error error,
                                             std::uint64_t now_ms);
  [[nodiscard]] Result<std::uint64_t> writeback_pending();
  [[nodiscard]] Result<bool> writeback_ready();
  [[nodiscard]] Result<std::uint64_t> progress_writeback();
  void request_pressure(const qel::dfs::InodeId& inode, bool descriptor);
  [[nodiscard]] Result<std::uint64_t> renew_active_write_leases();
  [[nodiscard]] Result<std::uint64_t> drain();
};

}  // namespace qel::node::vfs::dfs::write_pipeline
