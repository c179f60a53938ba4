/*
 * Hands out counted permits in arrival order. A caller that cannot be served at once joins
 * waiters_, and just the front entry may take from available_; a Permits object gives its count
 * back through give_back when released. The counter, the queue and the closed flag are guarded by
 * mu_. Wake-ups use notify_all, because one notify could reach a waiter that is not at the front
 * and must go on waiting.
 */
#include "src/meta/store/engine/sync/semaphore.h"

namespace qel::meta::store::sync {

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
  if (sem_ && count_ != 0) sem_->give_back(count_);
  count_ = 0;
  sem_.reset();
}

std::shared_ptr<FifoSemaphore> FifoSemaphore::create(std::uint64_t permits) {
  return std::shared_ptr<FifoSemaphore>(new FifoSemaphore(permits));
}

bool FifoSemaphore::try_acquire(std::uint64_t n, Permits& out) {
  std::lock_guard lock(mu_);
  // A non-empty queue refuses even if n would fit, so a newcomer cannot overtake those already
  // waiting.
  if (closed_ || !waiters_.empty() || available_ < n) return false;
  available_ -= n;
  out = Permits(shared_from_this(), n);
  return true;
}

bool FifoSemaphore::acquire_until(std::uint64_t n, std::chrono::steady_clock::time_point deadline,
                                  Permits& out, AcquireError& error) {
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
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      // A request that became servable just as the time ran out is still granted: the next round
      // of the loop takes the permits.
      if (me == waiters_.begin() && available_ >= n && !closed_) continue;
      waiters_.erase(me);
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
