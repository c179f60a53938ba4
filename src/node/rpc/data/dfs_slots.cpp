/*
 * Counts free slots under one mutex. try_take and take_until lower the count and wrap the slot in
 * a permit, whose deleter calls give_back to raise it and wake one waiter. close sets a flag that
 * both takes check before the count.
 */
#include "src/node/rpc/data/dfs_slots.h"

#include <algorithm>

namespace qel::node::rpc::data::dfs_slots {

namespace {
// A clock that moves only when told to is looked at again this often.
constexpr std::chrono::milliseconds kSlice{10};
}  // namespace

std::shared_ptr<Slots> Slots::create(std::size_t permits,
                                     std::shared_ptr<const qel::clock::Clock> clock) {
  return std::make_shared<Slots>(permits, std::move(clock));
}

Permit Slots::make_permit() {
  // The permit keeps the semaphore alive and returns its slot when dropped.
  auto self = shared_from_this();
  return Permit(static_cast<const void*>(this), [self](const void*) { self->give_back(); });
}

void Slots::give_back() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

Permit Slots::try_take() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || free_ == 0) return nullptr;
    --free_;
  }
  // Made after unlocking: if allocating the permit fails, shared_ptr runs the deleter, and
  // give_back locks the same mutex.
  return make_permit();
}

// A free slot is looked for before the deadline, so a call that is already late still gets one.
std::variant<Permit, WaitEnd> Slots::take_until(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return WaitEnd::Closed;
      if (free_ > 0) break;
      const auto now = clock_->steady_now();
      if (now >= deadline) return WaitEnd::TimedOut;
      auto wait = deadline - now;
      // With 25 ms left, a clock of this kind is read again after 10 ms.
      if (!clock_->follows_real_time()) wait = std::min<decltype(wait)>(wait, kSlice);
      cv_.wait_for(lock, wait);
    }
    --free_;
  }
  return make_permit();
}

void Slots::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::size_t Slots::available() const {
  std::lock_guard lock(mu_);
  return free_;
}

}  // namespace qel::node::rpc::data::dfs_slots
