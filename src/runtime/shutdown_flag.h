#pragma once
// The shutdown flag of a service set: a broadcast cell of one boolean with a
// single sending side and any number of receivers. Receivers are woken on
// every change and when the sending side is dropped.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "lib/clock/clock.h"
#include "src/runtime/notifier.h"

namespace qel::runtime {

namespace detail {
class FlagState;
}

class ShutdownReceiver {
 public:
  // The current value of the flag.
  bool value() const;

 private:
  friend class ShutdownSender;
  friend asio::awaitable<void> cancelled(ShutdownReceiver receiver);
  friend asio::awaitable<void> wait_change_or_shutdown(const Notifier& changes, std::uint64_t seen,
                                                       const ShutdownReceiver& flag,
                                                       std::chrono::nanoseconds slice);
  friend asio::awaitable<bool> sleep_until_or_shutdown(std::chrono::steady_clock::time_point until,
                                                       const qel::clock::Clock& clock,
                                                       const ShutdownReceiver& flag);
  explicit ShutdownReceiver(std::shared_ptr<detail::FlagState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::FlagState> state_;
};

class ShutdownSender {
 public:
  // A flag that starts false.
  ShutdownSender();
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  // Dropping the sending side releases every receiver's `cancelled`.
  ~ShutdownSender();

  // Sets the value and wakes the receivers; nothing happens without them.
  void set(bool value) const;
  bool value() const;
  ShutdownReceiver subscribe() const;

 private:
  void close();
  std::shared_ptr<detail::FlagState> state_;
};

// Completes when the flag is true, or when its sending side is gone. It
// reads the current value first, so a late subscriber completes at once.
// Throws asio::system_error (operation_aborted) when the waiting task is
// aborted.
asio::awaitable<void> cancelled(ShutdownReceiver receiver);

// Waits `delay` as `clock` counts it; true when the flag was raised first.
// Raising the flag wakes the wait at once. On a clock that follows real
// time the wait is one timer to the deadline; a clock that moves only when
// told to is re-read every 10 ms at most, so that a test drives it.
asio::awaitable<bool> sleep_or_shutdown(std::chrono::nanoseconds delay,
                                        const qel::clock::Clock& clock,
                                        const ShutdownReceiver& flag);
// The same until `until` on `clock`'s monotonic time: a periodic loop's
// next tick, which a clock moved on meanwhile does not push back.
asio::awaitable<bool> sleep_until_or_shutdown(std::chrono::steady_clock::time_point until,
                                              const qel::clock::Clock& clock,
                                              const ShutdownReceiver& flag);

// Completes when `changes` differs from `seen`, when the flag changes (it is
// raised), or after `slice` of real time, whichever comes first: a loop that
// waits for an event or shutdown, and re-reads its clock after the slice.
// Throws asio::system_error (operation_aborted) only when the waiting task
// is cancelled; an ordinary wait ends without one.
asio::awaitable<void> wait_change_or_shutdown(const Notifier& changes, std::uint64_t seen,
                                              const ShutdownReceiver& flag,
                                              std::chrono::nanoseconds slice);
// The same until `until` on `clock`'s monotonic time: a loop's next due
// time. On a clock that follows real time the wait is one timer to `until`;
// a clock that moves only when told to is re-read every 10 ms at most. The
// caller reads its clock again after the wait.
asio::awaitable<void> wait_change_or_shutdown(const Notifier& changes, std::uint64_t seen,
                                              const ShutdownReceiver& flag,
                                              std::chrono::steady_clock::time_point until,
                                              const qel::clock::Clock& clock);

}  // namespace qel::runtime
