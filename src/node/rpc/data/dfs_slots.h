#pragma once
// A counting semaphore whose permits travel between threads: a permit is a
// shared handle that gives its slot back when its last copy is dropped, so
// a call can hand it to the blocking task that finishes the work. Waits wake
// when a permit is returned or the semaphore closes; the deadline is read on
// the injected clock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <variant>

#include "lib/clock/clock.h"

namespace qel::node::rpc::data::dfs_slots {

class Slots;

// One held slot; copies share it. Dropping the last copy frees the slot.
using Permit = std::shared_ptr<const void>;

enum class WaitEnd { TimedOut, Closed };

class Slots : public std::enable_shared_from_this<Slots> {
 public:
  static std::shared_ptr<Slots> create(std::size_t permits,
                                       std::shared_ptr<const qel::clock::Clock> clock);

  // A permit when one is free now; null otherwise (also when closed).
  [[nodiscard]] Permit try_take();
  // Waits until a permit is free, the deadline passes or the semaphore
  // closes. Blocks: blocking-pool threads only.
  [[nodiscard]] std::variant<Permit, WaitEnd> take_until(
      std::chrono::steady_clock::time_point deadline);
  // Refuses every later take and wakes the waiters; held permits stay valid.
  void close();
  std::size_t available() const;

  Slots(std::size_t permits, std::shared_ptr<const qel::clock::Clock> clock)
      : clock_(std::move(clock)), free_(permits) {}

 private:
  void give_back();
  Permit make_permit();

  std::shared_ptr<const qel::clock::Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t free_;
  bool closed_ = false;
};

}  // namespace qel::node::rpc::data::dfs_slots
