#pragma once
// The process shutdown watchdog. The first arm (an explicit
// ShutdownTrigger::arm, or the first SIGTERM/SIGINT seen by the signal
// thread) starts a deadline; if completion has not been reported when it
// passes, the thread "qel-shutdown-deadline" ends the process with exit
// status 124. Arming never restarts a running deadline.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/runtime/signals.h"

namespace qel::runtime {

namespace detail {
class WatchdogQueue;

// A sending side of the watchdog queue; the queue knows when all are gone.
class WatchdogSender {
 public:
  explicit WatchdogSender(std::shared_ptr<WatchdogQueue> queue);
  WatchdogSender(const WatchdogSender& other);
  WatchdogSender& operator=(const WatchdogSender& other);
  WatchdogSender(WatchdogSender&& other) noexcept;
  WatchdogSender& operator=(WatchdogSender&& other) noexcept;
  ~WatchdogSender();

  // Arms with the deadline `after` from now on the queue's clock.
  void send_arm(std::chrono::nanoseconds after) const;
  void send_complete() const;
  std::uint64_t arm_messages_sent() const;

 private:
  void release();
  std::shared_ptr<WatchdogQueue> queue_;
};
}  // namespace detail

// A cheap, copyable handle that arms the deadline once.
class ShutdownTrigger {
 public:
  // The first call on any trigger of the deadline sends the arm message with
  // now + duration on the monotonic clock; every later call does nothing.
  void arm() const;

 private:
  friend class ShutdownDeadline;
  ShutdownTrigger(detail::WatchdogSender sender, std::chrono::nanoseconds duration,
                  std::shared_ptr<std::atomic<bool>> armed)
      : sender_(std::move(sender)), duration_(duration), armed_(std::move(armed)) {}

  detail::WatchdogSender sender_;
  std::chrono::nanoseconds duration_;
  std::shared_ptr<std::atomic<bool>> armed_;
};

class ShutdownDeadline {
 public:
  // Starts the watchdog thread (without a signal observer). The deadline is
  // measured on `clock`'s monotonic time.
  static qel_error::Result<ShutdownDeadline> create(
      std::chrono::nanoseconds duration,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());
  // `create` plus the signal observer: SIGTERM and SIGINT arm the deadline.
  // Returns once both signals are being listened for.
  static qel_error::Result<ShutdownDeadline> for_process(
      std::chrono::nanoseconds duration,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  ShutdownDeadline(ShutdownDeadline&&) noexcept = default;
  ShutdownDeadline& operator=(ShutdownDeadline&&) noexcept = delete;
  ShutdownDeadline(const ShutdownDeadline&) = delete;
  ShutdownDeadline& operator=(const ShutdownDeadline&) = delete;
  // Without `complete`, the watchdog is left running on its own: unarmed it
  // ends once every trigger is gone; armed it keeps its deadline.
  ~ShutdownDeadline();

  ShutdownTrigger trigger() const;

  // Reports completion: stops the signal observer, tells the watchdog and
  // joins it. Consumes the deadline.
  void complete() &&;

  // Arm messages sent to this watchdog so far (at most one); for checks.
  std::uint64_t arm_messages_sent() const;

 private:
  ShutdownDeadline(detail::WatchdogSender sender, std::chrono::nanoseconds duration,
                   std::shared_ptr<std::atomic<bool>> armed, std::thread watchdog)
      : sender_(std::move(sender)),
        duration_(duration),
        armed_(std::move(armed)),
        watchdog_(std::move(watchdog)) {}

  void finish();

  std::optional<detail::WatchdogSender> sender_;
  std::chrono::nanoseconds duration_;
  std::shared_ptr<std::atomic<bool>> armed_;
  std::thread watchdog_;
  // The signal observer: its subscription keeps the signal thread listening.
  std::optional<SignalSubscription> signal_observer_;
};

}  // namespace qel::runtime
