#pragma once
// Two wake-up primitives of the store engine's threads.
//
// Wake: wakes one waiter per signal; a signal given while nobody waits is
// kept (at most one) and ends the next wait at once.
//
// Broadcast: wakes every current waiter and keeps no signal. A waiter first
// takes a ticket, then checks its condition, then waits on the ticket, so a
// notification given between the check and the wait is not lost.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qel::meta::store::sync {

class Wake {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }

  // True when woken by a signal (consumed), false at the deadline.
  [[nodiscard]] bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }
  // The same for at most `d`.
  [[nodiscard]] bool wait_for(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, d, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

class Broadcast {
 public:
  using Ticket = std::uint64_t;

  Ticket ticket() {
    std::lock_guard lock(mu_);
    return generation_;
  }

  void notify_all() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }

  // True when a notification came after `t` was taken.
  bool wait_until(Ticket t, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return generation_ != t; });
  }
  // The same for at most `d`.
  bool wait_for(Ticket t, std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return generation_ != t; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

}  // namespace qel::meta::store::sync
