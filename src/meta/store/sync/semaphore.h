#pragma once
// A counting semaphore that serves waiters strictly in arrival order: a
// waiter asking for many permits holds back later, smaller requests, so a
// large write cannot be starved by a stream of small ones. One acquisition
// takes all its permits at once under one deadline.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "lib/clock/clock.h"

namespace qel::meta::store::sync {

class FifoSemaphore;

// Permits taken from a semaphore; returned when dropped.
class Permits {
 public:
  Permits() = default;
  Permits(Permits&& o) noexcept : sem_(std::move(o.sem_)), count_(o.count_) { o.count_ = 0; }
  Permits& operator=(Permits&& o) noexcept;
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;
  ~Permits() { release(); }

  std::uint64_t count() const { return count_; }
  void release();

 private:
  friend class FifoSemaphore;
  Permits(std::shared_ptr<FifoSemaphore> sem, std::uint64_t count)
      : sem_(std::move(sem)), count_(count) {}
  std::shared_ptr<FifoSemaphore> sem_;
  std::uint64_t count_ = 0;
};

enum class AcquireError { TimedOut, Closed };

class FifoSemaphore : public std::enable_shared_from_this<FifoSemaphore> {
 public:
  static std::shared_ptr<FifoSemaphore> create(std::uint64_t permits);

  // Takes `n` permits only if they are free now and nobody waits before us.
  [[nodiscard]] bool try_acquire(std::uint64_t n, Permits& out);
  // Waits in arrival order until `n` permits are free, the deadline (on
  // `clock`, looked at every 10 ms at most) passes or the semaphore is
  // closed.
  [[nodiscard]] bool acquire_until(std::uint64_t n, const qel::clock::Clock& clock,
                                   std::chrono::steady_clock::time_point deadline, Permits& out,
                                   AcquireError& error);

  // Wakes every waiter with Closed; later acquisitions fail. Held permits
  // are still returned normally.
  void close();
  [[nodiscard]] bool closed() const;
  std::uint64_t available() const;

 private:
  explicit FifoSemaphore(std::uint64_t permits) : available_(permits) {}
  friend class Permits;
  void give_back(std::uint64_t n);

  struct Waiter {
    std::uint64_t wanted;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Waiter> waiters_;
  std::uint64_t available_;
  bool closed_ = false;
};

}  // namespace qel::meta::store::sync
