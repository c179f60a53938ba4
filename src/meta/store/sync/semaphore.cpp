/*
 * Hands out counted permits in arrival order and takes them back when a Permits object lets go.
 * Callers of acquire_until that cannot be served at once queue in waiters_, and only the one at
 * the front may take from available_. This state is guarded by mu_, and waiters sleep on the one
 * shared cv_.
 */
#include "src/meta/store/sync/semaphore.h"

#include <algorithm>

namespace qel::meta::store::sync {

namespace {
constexpr std::chrono::milliseconds kWaitSlice{10};
}  // namespace

Permits& Permits::operator=(Permits&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = std::move(o.sem_);
    count_ = o.count_;
    o.count_ = 0;
  }
  return *this;
}

void Permits::release() {
  // Clearing count_ and sem_ afterwards makes a second release do nothing.
  if (sem_ && count_ != 0) sem_->give_back(count_);
  count_ = 0;
  sem_.reset();
}

std::shared_ptr<FifoSemaphore> FifoSemaphore::create(std::uint64_t permits) {
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<FifoSemaphore>(new FifoSemaphore(permits));
}

bool FifoSemaphore::try_acquire(std::uint64_t n, Permits& out) {
  std::lock_guard lock(mu_);
  // With 5 free and a waiter asking for 10, even a request for 1 is refused, or it would overtake.
  if (closed_ || !waiters_.empty() || available_ < n) return false;
  available_ -= n;
  out = Permits(shared_from_this(), n);
  return true;
}

bool FifoSemaphore::acquire_until(std::uint64_t n, const qel::clock::Clock& clock,
                                  std::chrono::steady_clock::time_point deadline, Permits& out,
                                  AcquireError& error) {
  std::unique_lock lock(mu_);
  if (closed_) {
    error = AcquireError::Closed;
    return false;
  }
  if (waiters_.empty() && available_ >= n) {
    available_ -= n;
    out = Permits(shared_from_this(), n);
    return true;
  }
  // List iterators stay valid while other waiters leave, so me keeps marking this caller's place.
  auto me = waiters_.insert(waiters_.end(), Waiter{n});
  for (;;) {
    if (closed_) {
      waiters_.erase(me);
      cv_.notify_all();
      error = AcquireError::Closed;
      return false;
    }
    if (me == waiters_.begin() && available_ >= n) {
      available_ -= n;
      waiters_.erase(me);
      // The next waiter may fit in what is left.
      cv_.notify_all();
      out = Permits(shared_from_this(), n);
      return true;
    }
    // The deadline is on `clock`: wait in slices and look at it again.
    const auto now = clock.steady_now();
    if (now < deadline) {
      const auto left = std::min<std::chrono::nanoseconds>(deadline - now, kWaitSlice);
      cv_.wait_for(lock, left);
    } else {
      if (me == waiters_.begin() && available_ >= n && !closed_) continue;
      waiters_.erase(me);
      // If this waiter was at the front, the next one may now be served.
      cv_.notify_all();
      error = AcquireError::TimedOut;
      return false;
    }
  }
}

void FifoSemaphore::give_back(std::uint64_t n) {
  {
    std::lock_guard lock(mu_);
    available_ += n;
  }
  // Wakes all, since only the front waiter can go on and notify_one might pick another.
  cv_.notify_all();
}

void FifoSemaphore::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool FifoSemaphore::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::uint64_t FifoSemaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

}  // namespace qel::meta::store::sync
