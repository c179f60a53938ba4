#pragma once
// The write state of each inode this node writes: its lease, the committed
// view the writes build on, the unpublished data and attributes, the write
// sequences that sync and drain wait on, a commit in flight and a retained
// background error. Each state sits behind its own mutex in a cell; cells
// stay in the table for the backend's life, and an index lists the inodes
// with pending work for the background passes.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/dfs/namespace.h"
#include "src/dfs/policy.h"
#include "src/dfs/request.h"
#include "src/node/chunk/payload_live.h"
#include "src/node/vfs/common/sharded.h"
#include "src/node/vfs/dfs/write/commit_prepare.h"
#include "src/node/vfs/dfs/write/dirty_extents.h"
#include "src/node/vfs/dfs/write/write_budget.h"

namespace qel::node::vfs::dfs::meta_port {
struct SyncInodeMetadata;
}

namespace qel::node::gc {
class GcPin;
}

namespace qel::node::vfs::dfs::write_state {

using qel::dfs::InodeId;
using qel_error::Error;

struct RetainedWriteError {
  Error error;
  std::uint64_t cursor = 0;  // 1 for the first error of the state, then +1
  bool delivered = false;
};

// A prepared data commit kept for retries: the same frozen state, operation
// id and request until the server answers for certain.
struct InFlightCommit {
  commit_prepare::FrozenCommit frozen;
  // A metadata-only commit: no new version, only the frozen times and mode.
  std::shared_ptr<const meta_port::SyncInodeMetadata> metadata;
  qel::dfs::OperationId operation_id;
  std::uint64_t counter = 0;  // shared by the version and layout ids
  // The write generation's GC reference ("write:" + operation_id): keeps
  // the commit's new chunks from collection until it is published.
  std::shared_ptr<gc::GcPin> gc_pin;
  std::optional<qel::dfs::CommitFileVersion> request;  // absent until prepared
  // The request's publication scratch in the metadata budget, and the heap
  // counted for it when it was prepared.
  std::shared_ptr<write_budget::CommitAccounting> accounting;
  std::uint64_t accounted_heap = 0;
  std::uint64_t attempts = 0;
};

struct InodeWriteState {
  dirty_extents::DirtyExtentMap dirty;
  qel::dfs::InodeRecord inode;
  qel::dfs::WriteLease lease;
  qel::dfs::LayoutRoot base_layout;
  std::optional<qel::dfs::FileVersion> base_version;
  std::optional<InFlightCommit> in_flight;
  std::optional<RetainedWriteError> retained_error;
  std::optional<Error> rejected;
  std::optional<std::uint64_t> retry_at_ms;
  std::shared_ptr<chunk::payload_live::DirtyAccount> dirty_account =
      std::make_shared<chunk::payload_live::DirtyAccount>();
  // The operation of the next commit: sealed chunks are staged under it as
  // their generation, so that their receipts name that commit.
  std::optional<qel::dfs::OperationId> sealed_operation;
  // Its GC reference, taken when the first chunk is sealed: the uploads
  // wait for its admission before they store anything.
  std::shared_ptr<gc::GcPin> sealed_pin;
  // The GC reference of the version the unpublished writes build on,
  // taken by the first read through the state that needs one; a close that
  // finds the state idle drops it.
  std::optional<std::pair<qel::dfs::FileVersionId, std::shared_ptr<gc::GcPin>>> base_reference;
  // One mutation (write, size change, range copy, sync, a writer's exit) at
  // a time, in the order they asked: the front ticket holds the turn, and
  // `turn_holder` names the thread that holds it (0: none). Waiters wait on
  // the cell's `changed`.
  write_budget::MutationTicketQueue tickets;
  std::uint64_t turn_holder = 0;
  std::uint64_t logical_length = 0;
  std::uint64_t sync_target_sequence = 0;
  std::uint64_t last_write_sequence = 0;
  std::uint64_t accepted_write_sequence = 0;
  std::uint64_t committed_write_sequence = 0;
  std::uint64_t writers = 0;
  std::uint32_t background_failures = 0;
  bool metadata_dirty = false;
  bool mode_dirty = false;
  bool commit_running = false;
  // An exclusive inode operation (a write step, a range copy, an attribute
  // change) is in progress; commits wait for it before they are sent, and
  // background commits skip the inode meanwhile.
  bool operation_active = false;
  bool sync_requested = false;
  bool data_dirty = false;
  bool release_pending = false;

  // Nothing open, unpublished, running or waiting for its turn.
  bool idle() const;
  // Has something that a commit would publish.
  bool has_unpublished() const {
    return data_dirty || metadata_dirty || mode_dirty || in_flight.has_value() ||
           committed_write_sequence < accepted_write_sequence;
  }
  // This node writes the inode (or holds its refused writes): reads of it
  // are served here, never by another owner.
  bool local_write_activity() const {
    return writers > 0 || data_dirty || metadata_dirty || mode_dirty || commit_running ||
           operation_active || release_pending || !dirty.extents().empty() ||
           in_flight.has_value() || rejected.has_value();
  }
  bool active() const {
    return writers > 0 || data_dirty || metadata_dirty || mode_dirty || in_flight.has_value();
  }
  // Moves the dirty map out (builders frozen) with copies of the rest.
  commit_prepare::FrozenCommit freeze_for_commit();
};

class InodeWriteTable;

// Counts state-lock acquisitions that had to wait and the time they waited
// ("qel_dfs_inode_lock_contended_total",
// "qel_dfs_inode_lock_wait_nanoseconds_total").
struct InodeLockWait {
  virtual ~InodeLockWait() = default;
  virtual void note(std::uint64_t waited_ns) = 0;
  std::shared_ptr<const qel::clock::Clock> clock;
};

// A turn with one holder at a time for asynchronous callers (runtime
// tasks), which must never block a thread while they wait: waiters are
// served in the order they asked, each by its callback, run at once when
// the turn is free or else on the thread that passes the turn on. A holder
// may keep its permit across waits.
class AsyncTurn : public std::enable_shared_from_this<AsyncTurn> {
 public:
  // The held turn; dropping it passes the turn to the next waiter.
  class [[nodiscard]] Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : turn_(std::move(other.turn_)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    bool held() const { return turn_ != nullptr; }
    void release();

   private:
    friend class AsyncTurn;
    explicit Permit(std::shared_ptr<AsyncTurn> turn) : turn_(std::move(turn)) {}
    std::shared_ptr<AsyncTurn> turn_;
  };
  using Granted = std::function<void(Permit)>;

  static std::shared_ptr<AsyncTurn> create();
  // The turn when it is free and nobody waits for it; never waits.
  std::optional<Permit> try_acquire();
  // Hands the turn to `granted` once it is this caller's. Never blocks;
  // `granted` should only hand the permit on (post it to an executor), as
  // it may run on the releasing thread.
  void acquire(Granted granted);
  std::size_t waiting() const;

 private:
  AsyncTurn() = default;
  void pass_on();
  mutable std::mutex mu_;
  bool held_ = false;          // under mu_
  std::deque<Granted> queue_;  // under mu_
};

struct InodeWriteStateCell {
  InodeWriteStateCell(InodeId id, InodeWriteTable* table) : inode(std::move(id)), table(table) {}
  const InodeId inode;
  InodeWriteTable* const table;
  // The inode's turn for asynchronous callers, one permit.
  const std::shared_ptr<AsyncTurn> async_turn = AsyncTurn::create();
  std::mutex mu;
  std::condition_variable changed;  // commit or inode operation ended, lease changed, turn passed
  InodeWriteState state;            // under mu
  bool listed = false;              // under mu
  std::shared_ptr<InodeLockWait> lock_wait;  // copied from the table at creation
};

// The state lock; releasing it lists the inode when it is not idle.
class [[nodiscard]] InodeWriteStateGuard {
 public:
  explicit InodeWriteStateGuard(std::shared_ptr<InodeWriteStateCell> cell);
  ~InodeWriteStateGuard();
  InodeWriteStateGuard(InodeWriteStateGuard&& other) noexcept
      : cell_(std::move(other.cell_)), lock_(std::move(other.lock_)) {}
  InodeWriteStateGuard(const InodeWriteStateGuard&) = delete;
  InodeWriteStateGuard& operator=(const InodeWriteStateGuard&) = delete;

  InodeWriteState* operator->() { return &cell_->state; }
  InodeWriteState& operator*() { return cell_->state; }
  std::unique_lock<std::mutex>& lock() { return lock_; }
  // Publishes the listing, then waits on the cell's condition.
  template <class Pred>
  bool wait_for(std::chrono::milliseconds slice, Pred pred) {
    publish_pending();
    return cell_->changed.wait_for(lock_, slice, pred);
  }
  void unlock();
  void relock();

 private:
  void publish_pending();
  std::shared_ptr<InodeWriteStateCell> cell_;
  std::unique_lock<std::mutex> lock_;
};

// A held exclusive inode operation (`operation_active`). Dropping it clears
// the flag, wakes the cell's waiters and then one waiter of the pipeline's
// notifier (background writeback), which may now commit the inode.
class [[nodiscard]] InodeOperationGuard {
 public:
  InodeOperationGuard(std::shared_ptr<InodeWriteStateCell> cell,
                      std::shared_ptr<write_budget::ResourceNotifier> notifier)
      : cell_(std::move(cell)), notifier_(std::move(notifier)) {}
  InodeOperationGuard(InodeOperationGuard&& other) noexcept = default;
  InodeOperationGuard& operator=(InodeOperationGuard&&) = delete;
  InodeOperationGuard(const InodeOperationGuard&) = delete;
  InodeOperationGuard& operator=(const InodeOperationGuard&) = delete;
  ~InodeOperationGuard();

 private:
  std::shared_ptr<InodeWriteStateCell> cell_;
  std::shared_ptr<write_budget::ResourceNotifier> notifier_;
};

class InodeWriteTable {
 public:
  [[nodiscard]] std::shared_ptr<InodeWriteStateCell> get(const InodeId& id) const;
  // The cell now in the table (the existing one when there is one).
  std::shared_ptr<InodeWriteStateCell> insert_cell(const InodeId& id, InodeWriteState state);
  // The listed inodes that still have work; idle ones are unlisted.
  std::vector<std::shared_ptr<InodeWriteStateCell>> pending_write_states();
  std::vector<std::shared_ptr<InodeWriteStateCell>> all() const;
  // Cells made from now on count their contended lock waits.
  void attach_lock_wait(std::shared_ptr<InodeLockWait> lock_wait);

 private:
  friend class InodeWriteStateGuard;
  bool unlist_if_idle(const std::shared_ptr<InodeWriteStateCell>& cell);
  common::sharded::ShardedMap<InodeId, std::shared_ptr<InodeWriteStateCell>> cells_;
  common::sharded::ShardedMap<InodeId, bool> pending_;
  mutable std::mutex lock_wait_mu_;
  std::shared_ptr<InodeLockWait> lock_wait_;  // under lock_wait_mu_
};

}  // namespace qel::node::vfs::dfs::write_state
