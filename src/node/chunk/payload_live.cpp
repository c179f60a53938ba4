/*
 * Counts reserved write bytes against one limit and, optionally, against an account shared by
 * several leases. Reserving or growing charges both counters, and shrinking or dropping a lease
 * gives the bytes back. Locks are taken in one order, the budget's mutex and then the account's.
 * Releases and stop() raise the generation, which a caller refused with Busy passes to
 * wait_for_change().
 */
#include "src/node/chunk/payload_live.h"

#include <algorithm>

namespace qel::node::chunk::payload_live {
namespace {
// Free space, held at zero so that the unsigned difference cannot wrap: limit 10 with 12 used
// gives 0.
std::uint64_t room(std::uint64_t limit, std::uint64_t used) {
  return limit > used ? limit - used : 0;
}
}  // namespace

// The source is left without a budget and with nothing granted, so its destructor returns nothing
// a second time.
DirtyLease::DirtyLease(DirtyLease&& o) noexcept
    : budget_(std::move(o.budget_)),
      account_(std::move(o.account_)),
      cap_(o.cap_),
      granted_(std::exchange(o.granted_, 0)) {}

DirtyLease& DirtyLease::operator=(DirtyLease&& o) noexcept {
  if (this != &o) {
    // Gives back this lease's own bytes before they are overwritten, otherwise they would stay
    // charged for good.
    drop();
    budget_ = std::move(o.budget_);
    account_ = std::move(o.account_);
    cap_ = o.cap_;
    granted_ = std::exchange(o.granted_, 0);
  }
  return *this;
}

DirtyLease::~DirtyLease() { drop(); }

void DirtyLease::drop() {
  if (!budget_) return;
  {
    std::lock_guard lock(budget_->mu_);
    budget_->state_.live_bytes -= std::min(budget_->state_.live_bytes, granted_);
    if (account_) {
      std::lock_guard alock(account_->mu);
      account_->used -= std::min(account_->used, granted_);
    }
    budget_->state_.leases -= std::min<std::uint64_t>(budget_->state_.leases, 1);
    ++budget_->state_.generation;
  }
  // Notified after unlocking, so a woken waiter does not run straight into the held mutex.
  budget_->cv_.notify_all();
  budget_.reset();
  account_.reset();
  granted_ = 0;
}

// An error means the target can never fit the limit or the cap, while false means there is no room
// at present. Growing from 4 to 10 charges only the missing 6.
qel_error::Result<bool> DirtyLease::try_grow_to(std::uint64_t target) {
  if (granted_ >= target) return true;
  if (!budget_ || target > budget_->limit_ || target > cap_) {
    return qel_error::fail(qel_error::code::IO_CAPACITY,
                           "native actual capacity exceeds admission limit");
  }
  std::lock_guard lock(budget_->mu_);
  const std::uint64_t inc = target - granted_;
  if (room(budget_->limit_, budget_->state_.live_bytes) < inc) return false;
  if (account_) {
    std::lock_guard alock(account_->mu);
    // `cap_` bounds the account's total over its leases, not just this lease. Both room checks
    // precede the first change, so a refusal leaves the counters as they were.
    if (room(cap_, account_->used) < inc) return false;
    account_->used += inc;
    account_->peak = std::max(account_->peak, account_->used);
  }
  budget_->state_.live_bytes += inc;
  budget_->state_.peak_bytes = std::max(budget_->state_.peak_bytes, budget_->state_.live_bytes);
  granted_ = target;
  return true;
}

// The lease stays open and counted, even at zero bytes; a target at or above the grant changes
// nothing.
void DirtyLease::shrink_to(std::uint64_t target) {
  if (!budget_ || target >= granted_) return;
  {
    std::lock_guard lock(budget_->mu_);
    const std::uint64_t dec = granted_ - target;
    budget_->state_.live_bytes -= std::min(budget_->state_.live_bytes, dec);
    if (account_) {
      std::lock_guard alock(account_->mu);
      account_->used -= std::min(account_->used, dec);
    }
    granted_ = target;
    ++budget_->state_.generation;
  }
  budget_->cv_.notify_all();
}

// Reservations call shared_from_this(), which needs the budget to be owned by a shared_ptr.
std::shared_ptr<DirtyBudget> DirtyBudget::create(std::uint64_t limit,
                                                 std::shared_ptr<const qel::clock::Clock> clock) {
  return std::make_shared<DirtyBudget>(limit, std::move(clock));
}

DirtyBudget::DirtyBudget(std::uint64_t limit, std::shared_ptr<const qel::clock::Clock> clock)
    : limit_(limit), clock_(std::move(clock)) {
  state_.limit_bytes = limit;
}

qel_error::Result<DirtyBudget::Reservation> DirtyBudget::try_reserve_for(
    std::shared_ptr<DirtyAccount> account, std::uint64_t bytes, std::uint64_t cap) {
  std::lock_guard lock(mu_);
  if (state_.stopped) {
    return qel_error::fail(qel_error::code::IO_UNAVAILABLE, "native write admission is stopped");
  }
  if (bytes > cap || bytes > limit_) {
    return qel_error::fail(qel_error::code::IO_CAPACITY,
                           "native allocation exceeds live admission limit");
  }
  // The generation is read under the lock that found no room, so a release right afterwards
  // differs from it and is not missed.
  if (room(limit_, state_.live_bytes) < bytes) return Reservation(Busy{state_.generation});
  if (account) {
    std::lock_guard alock(account->mu);
    if (room(cap, account->used) < bytes) return Reservation(Busy{state_.generation});
    account->used += bytes;
    account->peak = std::max(account->peak, account->used);
  }
  state_.live_bytes += bytes;
  state_.peak_bytes = std::max(state_.peak_bytes, state_.live_bytes);
  ++state_.leases;
  return Reservation(DirtyLease(shared_from_this(), std::move(account), cap, bytes));
}

DirtyBudgetSnapshot DirtyBudget::wait_for_change(std::uint64_t seen,
                                                 std::chrono::nanoseconds timeout) {
  const auto start = clock_->steady_now();
  // A negative timeout, or one that would overflow the deadline, returns the current state without
  // waiting.
  const bool bounded = timeout.count() >= 0 &&
                       start.time_since_epoch().count() <=
                           std::chrono::steady_clock::duration::max().count() - timeout.count();
  std::unique_lock lock(mu_);
  if (!bounded || state_.generation != seen) return state_;
  const auto deadline = start + timeout;
  // Time comes from the injected clock, so a wake-up without a new generation computes the
  // remaining wait again.
  while (!state_.stopped) {
    const auto now = clock_->steady_now();
    if (now >= deadline) break;
    ++state_.waiters;
    cv_.wait_for(lock, deadline - now);
    --state_.waiters;
    if (state_.generation != seen) break;
  }
  return state_;
}

DirtyBudgetSnapshot DirtyBudget::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void DirtyBudget::stop() {
  {
    std::lock_guard lock(mu_);
    state_.stopped = true;
    // Raising the generation also ends the wait of callers that look only for a change.
    ++state_.generation;
  }
  cv_.notify_all();
}

}  // namespace qel::node::chunk::payload_live
