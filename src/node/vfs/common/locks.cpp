/*
 * Keeps one file's advisory locks in a vector and decides each request by scanning it. Grants and
 * unlocks go through apply_lock, which builds a new vector and installs it only if it fits the
 * limit. A blocking request loops under mu_: it looks for conflicts, checks for a wait cycle,
 * queues, sleeps on changed_ and then tests why it woke. Cancel, release and invalidate never
 * touch the sleeping thread; they change the shared tables and notify, and the sleeper draws its
 * own conclusion.
 */
#include "src/node/vfs/common/locks.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <tuple>

namespace qel::node::vfs::locks {

using types::FileLockOwner;

// A value outside the enumerators leaves the switch and also gives EIO.
int lock_errno(LockError e) {
  switch (e) {
    case LockError::WouldBlock:
      return EAGAIN;
    case LockError::Deadlock:
      return EDEADLK;
    case LockError::Interrupted:
      return EINTR;
    case LockError::NoLocks:
      return ENOLCK;
    case LockError::DuplicateWaiter:
    case LockError::InvalidRange:
      return EINVAL;
    case LockError::Poisoned:
      return EIO;
  }
  return EIO;
}

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Ranges include both ends, so 0-9 and 9-20 overlap while 0-9 and 10-20 do not. An owner never
// conflicts with itself; apply_lock replaces its old ranges instead.
bool conflicts(const ActiveLock& h, const LockRequest& r) {
  if (r.type == LockType::Unlock) return false;
  if (h.kind != r.kind || h.owner == r.owner) return false;
  if (!(r.end >= h.start && h.end >= r.start)) return false;
  return r.type == LockType::WriteLock || h.type == LockType::WriteLock;
}

// Type comes before start so that one owner's locks of the same kind and type stand side by side
// in start order. The merge in apply_lock needs this, as it compares only with the last merged
// entry.
auto order_key(const ActiveLock& l) {
  return std::tie(l.kind, l.owner.key, l.owner.owner, l.type, l.start, l.end, l.sequence);
}

}  // namespace

std::size_t LockTable::IdHash::operator()(const LockWaiterId& id) const {
  return std::hash<std::string>()(id.session) ^ (std::hash<std::uint64_t>()(id.waiter) * 31);
}

LockTable::LockTable(std::size_t max_locks, std::size_t max_waiters, std::size_t max_remembered)
    : max_locks_(max_locks), max_waiters_(max_waiters), max_remembered_(max_remembered) {}

// Scans everything because the table is ordered by owner before start. Among equal starts the
// lowest sequence, the oldest lock, wins. The pointer is into locks_ and is good only until the
// table changes.
const ActiveLock* LockTable::first_conflict(const LockRequest& r) const {
  const ActiveLock* best = nullptr;
  for (const auto& h : locks_) {
    if (!conflicts(h, r)) continue;
    if (!best || h.start < best->start || (h.start == best->start && h.sequence < best->sequence)) {
      best = &h;
    }
  }
  return best;
}

// Replaces what the owner holds in the range, with nothing in the case of an unlock. It does not
// look for conflicts; callers do that first.
LockResult<void> LockTable::apply_lock(const LockRequest& r) {
  std::vector<ActiveLock> next;
  // An owner's locks of one kind do not overlap, so the request can cut at most one of them in two
  // and add one of its own.
  next.reserve(locks_.size() + 2);
  for (const auto& l : locks_) {
    bool same = l.kind == r.kind && l.owner == r.owner && r.end >= l.start && l.end >= r.start;
    if (!same) {
      next.push_back(l);
      continue;
    }
    // Here r.start is at least 1, so the subtraction cannot wrap. A read lock 0-99 cut by a write
    // on 40-59 leaves 0-39 here and 60-99 below, both with the old sequence.
    if (l.start < r.start) {
      ActiveLock left = l;
      left.end = r.start - 1;
      next.push_back(left);
    }
    // A lock that ends beyond r.end proves that r.end is below kMax, so adding 1 cannot wrap.
    if (l.end > r.end) {
      ActiveLock right = l;
      right.start = r.end + 1;
      next.push_back(right);
    }
  }
  if (r.type != LockType::Unlock) {
    next.push_back(ActiveLock{r.owner, r.start, r.end, next_sequence_, r.pid, r.kind, r.type});
    std::stable_sort(next.begin(), next.end(), [](const ActiveLock& a, const ActiveLock& b) {
      return order_key(a) < order_key(b);
    });
    std::vector<ActiveLock> merged;
    merged.reserve(next.size());
    for (auto& l : next) {
      if (!merged.empty()) {
        auto& k = merged.back();
        bool same = k.kind == l.kind && k.owner == l.owner && k.type == l.type;
        bool overlap = l.start <= k.end && k.start <= l.end;
        // Adjacent ranges merge too: 0-9 and 10-19 become 0-19. The kMax checks keep end + 1 from
        // wrapping to 0 and matching a lock that starts there.
        bool touch =
            (k.end != kMax && k.end + 1 == l.start) || (l.end != kMax && l.end + 1 == k.start);
        if (same && (overlap || touch)) {
          k.end = std::max(k.end, l.end);
          // The lower sequence is kept, so a lock does not become younger by growing.
          k.sequence = std::min(k.sequence, l.sequence);
          continue;
        }
      }
      merged.push_back(std::move(l));
    }
    next = std::move(merged);
  }
  // Counted after splitting and merging, so an unlock that cuts a lock in two can be refused,
  // while a lock that merges can succeed in a full table. On refusal locks_ and next_sequence_ are
  // unchanged.
  if (next.size() > max_locks_) return std::unexpected(LockError::NoLocks);
  locks_ = std::move(next);
  if (r.type != LockType::Unlock) ++next_sequence_;
  return {};
}

// Walks depth first along who waits for whom. If owner 1 waits for owner 2 and owner 2 now asks
// for a range of owner 1, the walk from 1 reaches 2 and returns true. The visited list ends the
// walk on owners already seen.
bool LockTable::waits_for_owner(const FileLockOwner& b, const FileLockOwner& requester,
                                std::vector<FileLockOwner>& visited) const {
  if (b == requester) return true;
  if (std::find(visited.begin(), visited.end(), b) != visited.end()) return false;
  visited.push_back(b);
  for (const auto& [id, w] : waiters_) {
    if (!(w.owner == b)) continue;
    for (const auto& next : w.blockers) {
      if (waits_for_owner(next, requester, visited)) return true;
    }
  }
  return false;
}

// Acknowledged ids use up the same limit as outcomes. An id that already has an outcome is never
// refused, since overwriting it adds no entry.
bool LockTable::remembered_full(const LockWaiterId& id) const {
  return !outcomes_.contains(id) && outcomes_.size() + acknowledged_.size() >= max_remembered_;
}

LockResult<std::optional<LockRequest>> LockTable::getlk(const LockRequest& request) {
  std::lock_guard lock(mu_);
  if (request.start > request.end) return std::unexpected(LockError::InvalidRange);
  if (invalidated_) return std::unexpected(LockError::Interrupted);
  const ActiveLock* c = first_conflict(request);
  if (!c) return std::optional<LockRequest>();
  return std::optional<LockRequest>(
      LockRequest{c->owner, c->start, c->end, c->pid, c->kind, c->type});
}

LockResult<void> LockTable::setlk_nonblocking(LockRequest request) {
  std::lock_guard lock(mu_);
  if (request.start > request.end) return std::unexpected(LockError::InvalidRange);
  if (invalidated_) return std::unexpected(LockError::Interrupted);
  if (request.type != LockType::Unlock) {
    if (released_sessions_.contains(request.owner.key)) {
      return std::unexpected(LockError::Interrupted);
    }
    if (sessions_overflowed_) return std::unexpected(LockError::NoLocks);
    if (first_conflict(request)) return std::unexpected(LockError::WouldBlock);
  }
  auto applied = apply_lock(request);
  // A new lock can free others as well, as when an owner turns its write lock into a read lock, so
  // every successful change wakes the waiters.
  if (applied) changed_.notify_all();
  return applied;
}

LockResult<void> LockTable::setlk_blocking(LockRequest request, LockWaiterId waiter) {
  std::unique_lock lock(mu_);
  if (request.start > request.end) return std::unexpected(LockError::InvalidRange);
  if (invalidated_) return std::unexpected(LockError::Interrupted);
  if (request.type != LockType::Unlock) {
    if (released_sessions_.contains(request.owner.key) ||
        released_sessions_.contains(waiter.session)) {
      return std::unexpected(LockError::Interrupted);
    }
    if (sessions_overflowed_) return std::unexpected(LockError::NoLocks);
  }
  // An outcome found here means the id was cancelled before its request arrived, or was already
  // used.
  if (auto it = outcomes_.find(waiter); it != outcomes_.end()) {
    return std::unexpected(it->second.state == WaitOutcome::WaitGranted ? LockError::DuplicateWaiter
                                                                        : LockError::Interrupted);
  }
  if (acknowledged_.contains(waiter)) return std::unexpected(LockError::Interrupted);
  bool queued = false;
  for (;;) {
    // Once this call has queued itself, the entry under this id is its own, so the test applies
    // only before that.
    if (!queued && waiters_.contains(waiter)) return std::unexpected(LockError::DuplicateWaiter);
    bool conflict = false;
    std::vector<FileLockOwner> blockers;
    if (request.type != LockType::Unlock) {
      for (const auto& h : locks_) {
        if (!conflicts(h, request)) continue;
        conflict = true;
        if (std::find(blockers.begin(), blockers.end(), h.owner) == blockers.end()) {
          blockers.push_back(h.owner);
        }
      }
    }
    if (!conflict) {
      if (queued) waiters_.erase(waiter);
      // Room for the outcome is checked before the lock is applied; otherwise a lock could be held
      // with no outcome for cancel or acknowledge to find.
      if (remembered_full(waiter)) return std::unexpected(LockError::NoLocks);
      auto applied = apply_lock(request);
      if (applied) {
        outcomes_[waiter] = Remembered{request.owner, WaitOutcome::WaitGranted, request.kind};
        changed_.notify_all();
      }
      return applied;
    }
    // Done again after each wake-up that still finds a conflict, because the holders may have
    // changed during the sleep.
    bool cycle = false;
    for (const auto& b : blockers) {
      std::vector<FileLockOwner> visited;
      if (waits_for_owner(b, request.owner, visited)) {
        cycle = true;
        break;
      }
    }
    if (cycle) {
      if (queued) waiters_.erase(waiter);
      return std::unexpected(LockError::Deadlock);
    }
    if (queued) {
      // Other requests follow this list in their own cycle checks, so it must name the present
      // holders.
      waiters_[waiter].blockers = std::move(blockers);
    } else {
      if (waiters_.size() >= max_waiters_) return std::unexpected(LockError::NoLocks);
      waiters_.emplace(waiter, Waiting{request.owner, std::move(blockers), request.kind});
      queued = true;
    }
    // Gives up mu_ while asleep. A wake-up may be spurious or meant for another waiter, so it
    // proves nothing: the exits below are tested, then the loop starts over.
    changed_.wait(lock);
    if (invalidated_) {
      waiters_.erase(waiter);
      return std::unexpected(LockError::Interrupted);
    }
    if (auto it = outcomes_.find(waiter);
        it != outcomes_.end() && it->second.state == WaitOutcome::WaitCancelled) {
      waiters_.erase(waiter);
      return std::unexpected(LockError::Interrupted);
    }
    if (released_sessions_.contains(request.owner.key) ||
        released_sessions_.contains(waiter.session)) {
      waiters_.erase(waiter);
      return std::unexpected(LockError::Interrupted);
    }
    // When release_session has no room to remember the session, the missing queue entry is the
    // only sign that this request was dropped.
    if (!waiters_.contains(waiter)) return std::unexpected(LockError::Interrupted);
  }
}

// A queued request is removed and its cancellation stored; if there is no room to store it, it
// stays queued. A finished one reports its stored state, so the caller learns when a grant came
// first. For an unknown id the cancellation is stored for a request still to come, and the answer
// is NotWaiting.
LockResult<WaitOutcome> LockTable::cancel_waiter_with_outcome(LockWaiterId waiter) {
  std::lock_guard lock(mu_);
  if (invalidated_) {
    changed_.notify_all();
    return WaitOutcome::NotWaiting;
  }
  if (auto it = waiters_.find(waiter); it != waiters_.end()) {
    if (remembered_full(waiter)) return std::unexpected(LockError::NoLocks);
    Remembered r{it->second.owner, WaitOutcome::WaitCancelled, it->second.kind};
    waiters_.erase(it);
    outcomes_[waiter] = std::move(r);
    changed_.notify_all();
    return WaitOutcome::WaitCancelled;
  }
  if (auto it = outcomes_.find(waiter); it != outcomes_.end()) return it->second.state;
  if (acknowledged_.contains(waiter)) return WaitOutcome::NotWaiting;
  if (released_sessions_.contains(waiter.session) || sessions_overflowed_) {
    changed_.notify_all();
    return WaitOutcome::NotWaiting;
  }
  if (remembered_full(waiter)) return std::unexpected(LockError::NoLocks);
  outcomes_[waiter] = Remembered{std::nullopt, WaitOutcome::WaitCancelled, std::nullopt};
  changed_.notify_all();
  return WaitOutcome::NotWaiting;
}

LockResult<WaitOutcome> LockTable::acknowledge_waiter(const LockWaiterId& waiter) {
  std::lock_guard lock(mu_);
  auto it = outcomes_.find(waiter);
  if (it == outcomes_.end()) return WaitOutcome::NotRemembered;
  WaitOutcome state = it->second.state;
  outcomes_.erase(it);
  // The id only moves from one set to the other, so acknowledging frees no room under
  // max_remembered_. It stays refused until its session is released or the table is invalidated.
  acknowledged_.insert(waiter);
  return state;
}

LockResult<void> LockTable::release_owner(const FileLockOwner& owner, LockKind kind) {
  std::lock_guard lock(mu_);
  std::size_t before = locks_.size();
  std::erase_if(locks_, [&](const ActiveLock& l) { return l.kind == kind && l.owner == owner; });
  // The lock behind a granted outcome is gone, so a later cancel or acknowledge must not report it
  // as granted. Queued requests of the owner are left in place.
  for (auto& [id, o] : outcomes_) {
    if (o.state == WaitOutcome::WaitGranted && o.owner == owner && o.kind == kind) {
      o.state = WaitOutcome::WaitCancelled;
    }
  }
  if (locks_.size() != before) changed_.notify_all();
  return {};
}

LockResult<void> LockTable::release_posix_owner(const FileLockOwner& owner) {
  return release_owner(owner, LockKind::Posix);
}

LockResult<void> LockTable::release_flock_owner(const FileLockOwner& owner) {
  return release_owner(owner, LockKind::Flock);
}

LockResult<void> LockTable::release_session(std::string_view session) {
  std::lock_guard lock(mu_);
  if (invalidated_) return {};
  std::size_t locks_before = locks_.size();
  std::size_t waiters_before = waiters_.size();
  std::erase_if(locks_, [&](const ActiveLock& l) { return l.owner.key == session; });
  std::erase_if(waiters_, [&](const auto& e) {
    return e.first.session == session || e.second.owner.key == session;
  });
  std::erase_if(outcomes_, [&](const auto& e) { return e.first.session == session; });
  std::erase_if(acknowledged_, [&](const LockWaiterId& id) { return id.session == session; });
  std::string key(session);
  if (!released_sessions_.contains(key)) {
    if (released_sessions_.size() < max_remembered_) {
      released_sessions_.insert(std::move(key));
    } else {
      // The table can no longer tell which sessions were released, so it refuses new locks from
      // all of them until invalidate() clears the flag.
      sessions_overflowed_ = true;
    }
  }
  if (locks_.size() != locks_before || waiters_.size() != waiters_before) changed_.notify_all();
  return {};
}

LockResult<bool> LockTable::has_owner_activity(const FileLockOwner& owner,
                                               std::optional<LockKind> kind) {
  std::lock_guard lock(mu_);
  for (const auto& l : locks_) {
    if (l.owner == owner && (!kind || l.kind == *kind)) return true;
  }
  for (const auto& [id, w] : waiters_) {
    if (w.owner == owner && (!kind || w.kind == *kind)) return true;
  }
  return false;
}

// Remembered released sessions do not count as activity, but an overflow of that list does.
LockResult<bool> LockTable::is_idle() {
  std::lock_guard lock(mu_);
  return locks_.empty() && waiters_.empty() && outcomes_.empty() && acknowledged_.empty() &&
         !sessions_overflowed_;
}

LockResult<void> LockTable::invalidate() {
  std::lock_guard lock(mu_);
  // Nothing sets this back, so the table refuses lock requests for good. Sleepers test it first
  // after waking, before the tables cleared below.
  invalidated_ = true;
  locks_.clear();
  waiters_.clear();
  outcomes_.clear();
  acknowledged_.clear();
  released_sessions_.clear();
  sessions_overflowed_ = false;
  changed_.notify_all();
  return {};
}

std::vector<ActiveLock> LockTable::held() {
  std::lock_guard lock(mu_);
  return locks_;
}

}  // namespace qel::node::vfs::locks
