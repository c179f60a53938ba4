#pragma once
// A change counter that coroutines wait on: any thread counts a change and
// every parked waiter wakes at once. A wait also ends after a bounded slice
// of real time, so that the waiter can re-check its own deadlines on its
// injected clock; the slice is a safety net, never the way an event arrives.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace qel::runtime {

namespace detail {
class WatchState;
}
class ShutdownReceiver;

class Notifier {
 public:
  Notifier();

  // The number of changes counted so far. Read it before checking the
  // condition waited for, and hand it to `wait_change_for`, so that no
  // change between the check and the wait is missed.
  std::uint64_t version() const;
  // Counts a change and wakes every waiter. Any thread; never blocks past
  // the notifier's own lock, and the waiters resume on their executors.
  void notify() const;

  // Completes when the count differs from `seen` or `at_most` of real time
  // has passed, whichever comes first. Throws asio::system_error
  // (operation_aborted) when the waiting task is cancelled. The notifier may
  // go during the wait.
  [[nodiscard]] asio::awaitable<void> wait_change_for(std::uint64_t seen,
                                                      std::chrono::nanoseconds at_most) const;

 private:
  friend asio::awaitable<void> wait_change_or_shutdown(const Notifier& changes, std::uint64_t seen,
                                                       const ShutdownReceiver& flag,
                                                       std::chrono::nanoseconds slice);
  std::shared_ptr<detail::WatchState> state_;
};

}  // namespace qel::runtime
