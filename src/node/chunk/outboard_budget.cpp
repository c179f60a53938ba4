/*
 * Counts outboard memory in two shared counters, a total and a resident part, and hands out leases
 * that give their bytes back when destroyed. A reservation charges the total first; a lease that
 * turns resident counts in both, up to half the total limit. The counters change without a lock,
 * while the budget's mutex and condition variable serve callers waiting for range work. A lease
 * may hold its own mutex while the budget's is taken, so the two must not be locked in the
 * opposite order.
 */
#include "src/node/chunk/outboard_budget.h"

#include <limits>

namespace qel::node::chunk::outboard {
namespace {

qel_error::Error exhausted() {
  return qel_error::Error::coded(qel_error::code::IO_CAPACITY,
                                 "shared outboard metadata budget exhausted");
}

// A failed exchange reloads `cur`, so the limit is checked again against the newest value. A
// refusal, including a sum that would wrap, leaves the counter untouched.
bool charge(std::atomic<std::uint64_t>& counter, std::uint64_t limit, std::uint64_t bytes) {
  std::uint64_t cur = counter.load();
  for (;;) {
    std::uint64_t sum;
    if (__builtin_add_overflow(cur, bytes, &sum) || sum > limit) return false;
    if (counter.compare_exchange_weak(cur, sum)) return true;
  }
}

}  // namespace

std::uint64_t delivered_length(const ReadRange& r, std::uint64_t body_length) {
  if (r.offset >= body_length) return 0;
  return std::min(r.length, body_length - r.offset);
}

// One range over any number of whole segments gets the smaller charge. With a 100,000-byte body,
// offset 98,304 and length 5,000 deliver 1,696 bytes and stop at the body end, so that range
// qualifies too.
std::uint64_t range_work_charge(std::span<const ReadRange> ranges, std::uint64_t body_length) {
  if (ranges.size() == 1) {
    const ReadRange& r = ranges[0];
    const std::uint64_t d = delivered_length(r, body_length);
    const std::uint64_t end = r.offset + d;
    if (d != 0 && r.offset % kRangeSegment == 0 &&
        (end % kRangeSegment == 0 || end == body_length)) {
      return kAlignedRangeWork;
    }
  }
  return kGeneralRangeWork;
}

std::shared_ptr<OutboardBudget> OutboardBudget::create(
    std::uint64_t total_limit, std::chrono::milliseconds work_wait,
    std::shared_ptr<const qel::clock::Clock> clock) {
  return std::shared_ptr<OutboardBudget>(
      new OutboardBudget(total_limit, work_wait, std::move(clock)));
}

bool OutboardBudget::charge_total(std::uint64_t bytes) {
  if (!charge(total_, total_limit_, bytes)) {
    events_.reserve_total_failed++;
    return false;
  }
  return true;
}

bool OutboardBudget::charge_resident(std::uint64_t bytes) {
  if (!charge(resident_, resident_limit_, bytes)) {
    events_.reserve_resident_failed++;
    return false;
  }
  return true;
}

std::uint64_t OutboardBudget::free_bytes() const {
  const std::uint64_t c = total_.load();
  return c >= total_limit_ ? 0 : total_limit_ - c;
}

std::unique_ptr<OutboardLease> OutboardBudget::try_reserve(std::uint64_t bytes) {
  if (!charge_total(bytes)) return nullptr;
  return std::unique_ptr<OutboardLease>(new OutboardLease(shared_from_this(), bytes));
}

// When the resident charge is refused, dropping the lease returns the total charge just taken.
std::unique_ptr<OutboardLease> OutboardBudget::try_reserve_resident(std::uint64_t bytes) {
  auto lease = try_reserve(bytes);
  if (!lease || !lease->try_mark_resident()) return nullptr;
  return lease;
}

// Charges first and then checks what is left, so the headroom is measured with this lease
// included.
std::unique_ptr<OutboardLease> OutboardBudget::try_reserve_sidecar_control(std::uint64_t bytes) {
  auto lease = try_reserve(bytes);
  if (!lease || free_bytes() < kSidecarHeadroom) return nullptr;
  return lease;
}

std::unique_ptr<OutboardLease> OutboardBudget::reserve_range_work(std::span<const ReadRange> ranges,
                                                                  std::uint64_t body_length) {
  const std::uint64_t bytes = range_work_charge(ranges, body_length);
  const auto start = clock_->steady_now();
  if (start > std::chrono::steady_clock::time_point::max() - work_wait_) return nullptr;
  const auto deadline = start + work_wait_;
  std::unique_lock lock(work_mu_);
  if (stopped_) return nullptr;
  // With a zero wait, any clock progress would already pass the deadline, so the check is skipped
  // and one attempt is still made.
  if (work_wait_.count() != 0 && clock_->steady_now() > deadline) return nullptr;
  if (charge_total(bytes)) {
    return std::unique_ptr<OutboardLease>(new OutboardLease(shared_from_this(), bytes));
  }
  for (;;) {
    const auto now = clock_->steady_now();
    if (now >= deadline) return nullptr;
    // The mutex stays held from the failed charge until the wait begins, and release() notifies
    // under it, so a release in between is not missed. Spurious wakeups just retry the charge.
    work_cv_.wait_for(lock, deadline - now);
    if (stopped_ || clock_->steady_now() >= deadline) {
      // One last try: a release may have woken us exactly at the deadline.
      if (stopped_ || !charge_total(bytes)) return nullptr;
      return std::unique_ptr<OutboardLease>(new OutboardLease(shared_from_this(), bytes));
    }
    if (charge_total(bytes)) {
      return std::unique_ptr<OutboardLease>(new OutboardLease(shared_from_this(), bytes));
    }
  }
}

void OutboardBudget::release(bool resident, std::uint64_t bytes) {
  // Range work waits for total bytes only, so a resident release wakes nobody. Giving up a
  // resident lease takes a second call for the total.
  if (resident) {
    resident_.fetch_sub(bytes);
    return;
  }
  total_.fetch_sub(bytes);
  if (bytes != 0) {
    std::lock_guard lock(work_mu_);
    work_cv_.notify_all();
  }
}

// Nothing clears the flag again. It ends current and later range waits, while try_reserve()
// ignores it.
void OutboardBudget::stop_range_work() {
  std::lock_guard lock(work_mu_);
  stopped_ = true;
  work_cv_.notify_all();
}

OutboardLease::~OutboardLease() {
  if (resident_) budget_->release(true, bytes_);
  budget_->release(false, bytes_);
}

std::uint64_t OutboardLease::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

bool OutboardLease::resident() const {
  std::lock_guard lock(mu_);
  return resident_;
}

std::uint64_t OutboardLease::pins() const {
  std::lock_guard lock(mu_);
  return pins_;
}

// Only the difference is charged or returned. If the resident counter refuses growth, the total
// charge is undone and the lease keeps its old size.
qel_error::Status OutboardLease::retain_capacity(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (bytes > bytes_) {
    const std::uint64_t d = bytes - bytes_;
    if (!budget_->charge_total(d)) return std::unexpected(exhausted());
    if (resident_ && !budget_->charge_resident(d)) {
      budget_->release(false, d);
      return std::unexpected(exhausted());
    }
  } else if (bytes < bytes_) {
    const std::uint64_t d = bytes_ - bytes;
    if (resident_) budget_->release(true, d);
    budget_->release(false, d);
  }
  bytes_ = bytes;
  return {};
}

// Pins and residency exclude each other, both decided under the lease's mutex. The bytes are
// already in the total, so only the resident counter is charged.
bool OutboardLease::try_mark_resident() {
  std::lock_guard lock(mu_);
  if (resident_) return true;
  if (pins_ != 0) return false;
  if (!budget_->charge_resident(bytes_)) return false;
  resident_ = true;
  return true;
}

bool OutboardLease::try_pin() {
  std::lock_guard lock(mu_);
  if (resident_ || budget_->free_bytes() < kSidecarHeadroom ||
      pins_ == std::numeric_limits<std::uint64_t>::max()) {
    return false;
  }
  ++pins_;
  return true;
}

void OutboardLease::unpin() {
  std::lock_guard lock(mu_);
  if (pins_) --pins_;
}

}  // namespace qel::node::chunk::outboard
