#pragma once
// LockTable: the advisory locks of one file (POSIX byte ranges and flock),
// held by owners that belong to lock sessions. Tests locks, grants or refuses
// non-blocking requests, queues blocking ones with a wait-for cycle check,
// remembers the outcome of each blocking request until it is acknowledged,
// and can be invalidated when the authority over the file is lost.
//
// Shared among threads by reference counting; every operation takes the one
// table lock (a blocking request releases it while it waits).

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/node/vfs/types.h"

namespace qel::node::vfs::locks {

enum class WaitOutcome : std::uint8_t {
  NotWaiting = 0,
  WaitCancelled = 1,
  WaitGranted = 2,
  NotRemembered = 3,
};

enum class LockError : std::uint8_t {
  WouldBlock,       // EAGAIN
  Deadlock,         // EDEADLK
  Interrupted,      // EINTR
  NoLocks,          // ENOLCK
  DuplicateWaiter,  // EINVAL
  InvalidRange,     // EINVAL
  Poisoned,         // EIO
};

// The errno both users report for a LockError.
int lock_errno(LockError e);

struct ActiveLock {
  types::FileLockOwner owner;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t sequence = 0;
  std::uint32_t pid = 0;
  LockKind kind = LockKind::Posix;
  LockType type = LockType::ReadLock;
};

template <typename T>
using LockResult = std::expected<T, LockError>;

class LockTable {
 public:
  LockTable(std::size_t max_locks, std::size_t max_waiters, std::size_t max_remembered);

  [[nodiscard]] LockResult<std::optional<LockRequest>> getlk(const LockRequest& request);
  [[nodiscard]] LockResult<void> setlk_nonblocking(LockRequest request);
  // Blocks until granted, refused, cancelled, released or invalidated.
  [[nodiscard]] LockResult<void> setlk_blocking(LockRequest request, LockWaiterId waiter);
  [[nodiscard]] LockResult<WaitOutcome> cancel_waiter_with_outcome(LockWaiterId waiter);
  [[nodiscard]] LockResult<WaitOutcome> acknowledge_waiter(const LockWaiterId& waiter);
  [[nodiscard]] LockResult<void> release_posix_owner(const types::FileLockOwner& owner);
  [[nodiscard]] LockResult<void> release_flock_owner(const types::FileLockOwner& owner);
  [[nodiscard]] LockResult<void> release_session(std::string_view session);
  // kind none: any kind.
  [[nodiscard]] LockResult<bool> has_owner_activity(const types::FileLockOwner& owner,
                                                    std::optional<LockKind> kind);
  [[nodiscard]] LockResult<bool> is_idle();
  [[nodiscard]] LockResult<void> invalidate();

  // For tests: a copy of the held locks in table order.
  std::vector<ActiveLock> held();

 private:
  struct IdHash {
    std::size_t operator()(const LockWaiterId& id) const;
  };
  struct Waiting {
    types::FileLockOwner owner;
    std::vector<types::FileLockOwner> blockers;
    LockKind kind = LockKind::Posix;
  };
  struct Remembered {
    std::optional<types::FileLockOwner> owner;
    WaitOutcome state = WaitOutcome::WaitCancelled;
    std::optional<LockKind> kind;
  };

  LockResult<void> apply_lock(const LockRequest& r);
  const ActiveLock* first_conflict(const LockRequest& r) const;
  bool waits_for_owner(const types::FileLockOwner& b, const types::FileLockOwner& requester,
                       std::vector<types::FileLockOwner>& visited) const;
  bool remembered_full(const LockWaiterId& id) const;
  LockResult<void> release_owner(const types::FileLockOwner& owner, LockKind kind);

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<ActiveLock> locks_;
  std::unordered_map<LockWaiterId, Waiting, IdHash> waiters_;
  std::unordered_map<LockWaiterId, Remembered, IdHash> outcomes_;
  std::unordered_set<LockWaiterId, IdHash> acknowledged_;
  std::unordered_set<std::string> released_sessions_;
  std::uint64_t next_sequence_ = 0;
  bool sessions_overflowed_ = false;
  bool invalidated_ = false;
  std::size_t max_locks_;
  std::size_t max_waiters_;
  std::size_t max_remembered_;
};

}  // namespace qel::node::vfs::locks
