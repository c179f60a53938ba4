/*
 * Ends the process with status 124 when a shutdown takes longer than its allowed time. Arming a
 * trigger, by hand or through the signal observer, puts a deadline in a queue shared with a
 * watchdog thread; that thread sleeps until the first message, then watches the clock until
 * completion or the deadline. Completing stops the observer, tells the thread to end and joins it.
 * Merely destroying the object sends no completion, so an armed deadline stays in force.
 */
#include "src/runtime/shutdown_deadline.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

#include "lib/thread/thread.h"

namespace qel::runtime {

namespace detail {

// `deadline` has a meaning only for `Arm`; `Complete` leaves it at its default.
struct ShutdownMessage {
  enum class Kind { Arm, Complete };
  Kind kind;
  std::chrono::steady_clock::time_point deadline{};
};

// Unbounded, many senders, one receiver (the watchdog thread).
class WatchdogQueue {
 public:
  explicit WatchdogQueue(std::shared_ptr<const qel::clock::Clock> c) : clock(std::move(c)) {}
  const std::shared_ptr<const qel::clock::Clock> clock;
  // Guards `messages`, `senders` and `arm_sent`; `clock` is const and is read without it.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ShutdownMessage> messages;
  // Live senders that still hold the queue. The watchdog shares ownership of the queue but is not
  // counted, so zero means that no further message can come.
  std::size_t senders = 0;
  std::uint64_t arm_sent = 0;
};

namespace {

// now + d on the clock's monotonic time, held at the clock's end instead of
// overflowing.
std::chrono::steady_clock::time_point deadline_after(const qel::clock::Clock& clock,
                                                     std::chrono::nanoseconds d) {
  using std::chrono::steady_clock;
  const steady_clock::time_point now = clock.steady_now();
  const auto room = steady_clock::time_point::max() - now;
  // With 100 ns left before the clock's end and `d` of 200 ns, the sum would overflow, so the end
  // itself is returned.
  if (d >= room) return steady_clock::time_point::max();
  return now + std::chrono::duration_cast<steady_clock::duration>(d);
}

}  // namespace

WatchdogSender::WatchdogSender(std::shared_ptr<WatchdogQueue> queue) : queue_(std::move(queue)) {
  std::lock_guard lock(queue_->mu);
  ++queue_->senders;
}

// Each copy is counted, since its destructor will subtract one; copying a moved-from sender gives
// another empty one.
WatchdogSender::WatchdogSender(const WatchdogSender& other) : queue_(other.queue_) {
  if (!queue_) return;
  std::lock_guard lock(queue_->mu);
  ++queue_->senders;
}

WatchdogSender& WatchdogSender::operator=(const WatchdogSender& other) {
  if (this != &other) {
    // The copy is counted before the old queue is released, so assigning between senders of one
    // queue cannot bring the count to zero in between.
    WatchdogSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The count moves along with the pointer: the source is left null and its `release` does nothing.
WatchdogSender::WatchdogSender(WatchdogSender&& other) noexcept : queue_(std::move(other.queue_)) {}

WatchdogSender& WatchdogSender::operator=(WatchdogSender&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

WatchdogSender::~WatchdogSender() { release(); }

void WatchdogSender::release() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mu);
    --queue_->senders;
  }
  // Wakes a watchdog that waits for the last sender to go. The pointer is dropped only afterwards,
  // as it may be what keeps the condition variable alive.
  queue_->cv.notify_all();
  queue_.reset();
}

void WatchdogSender::send_arm(std::chrono::nanoseconds after) const {
  if (!queue_) return;
  // Fixed at sending time, so a watchdog that wakes late does not extend the allowance.
  const auto deadline = deadline_after(*queue_->clock, after);
  {
    std::lock_guard lock(queue_->mu);
    queue_->messages.push_back({ShutdownMessage::Kind::Arm, deadline});
    ++queue_->arm_sent;
  }
  queue_->cv.notify_all();
}

void WatchdogSender::send_complete() const {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mu);
    queue_->messages.push_back({ShutdownMessage::Kind::Complete, {}});
  }
  queue_->cv.notify_all();
}

std::uint64_t WatchdogSender::arm_messages_sent() const {
  if (!queue_) return 0;
  std::lock_guard lock(queue_->mu);
  return queue_->arm_sent;
}

}  // namespace detail

namespace {

// Holds its own reference to the queue, which must survive after a detached thread has lost every
// sender.
void watchdog_loop(std::shared_ptr<detail::WatchdogQueue> queue) {
  using Kind = detail::ShutdownMessage::Kind;
  std::unique_lock lock(queue->mu);

  // Waiting: until the first message, or until no sender is left.
  std::chrono::steady_clock::time_point deadline;
  for (;;) {
    queue->cv.wait(lock, [&] { return !queue->messages.empty() || queue->senders == 0; });
    // Messages are checked before the sender count, so an arm sent by the last sender before it
    // went away is still honoured.
    if (queue->messages.empty()) return;
    const detail::ShutdownMessage msg = queue->messages.front();
    queue->messages.pop_front();
    if (msg.kind == Kind::Complete) return;
    deadline = msg.deadline;
    break;
  }

  // Armed: only completion ends the wait; further arms are ignored. With
  // every sender gone the deadline still stands (the program is unwinding and
  // may hang); the thread sleeps until it, without spinning.
  constexpr auto kSlice = std::chrono::milliseconds(10);
  for (;;) {
    // The queue is looked at before the clock, so a completion already queued wins even when the
    // deadline has just passed.
    if (queue->messages.empty()) {
      const auto now = queue->clock->steady_now();
      // `_exit` runs no destructors or exit handlers, so a hang in either cannot hold the process
      // up.
      if (now >= deadline) _exit(124);  // nothing printed, queued log records not written
      // Waits against the deadline in slices of at most 10 ms.
      queue->cv.wait_for(lock, deadline - now > kSlice ? kSlice : deadline - now);
      continue;
    }
    const detail::ShutdownMessage msg = queue->messages.front();
    queue->messages.pop_front();
    if (msg.kind == Kind::Complete) return;
  }
}

}  // namespace

void ShutdownTrigger::arm() const {
  // Only the call that turns the flag from false to true sends a message; later calls, from any
  // trigger sharing the flag, cannot move the deadline.
  if (armed_->exchange(true, std::memory_order_acq_rel)) return;
  sender_.send_arm(duration_);
}

qel_error::Result<ShutdownDeadline> ShutdownDeadline::create(
    std::chrono::nanoseconds duration, std::shared_ptr<const qel::clock::Clock> clock) {
  auto queue = std::make_shared<detail::WatchdogQueue>(std::move(clock));
  // Must exist before the thread starts: a watchdog that found no sender and no message would
  // return at once.
  detail::WatchdogSender sender(queue);
  auto watchdog = qel_thread::start("qel-shutdown-deadline", [queue] { watchdog_loop(queue); });
  if (!watchdog) return std::unexpected(std::move(watchdog).error());
  return ShutdownDeadline(std::move(sender), duration, std::make_shared<std::atomic<bool>>(false),
                          std::move(*watchdog));
}

qel_error::Result<ShutdownDeadline> ShutdownDeadline::for_process(
    std::chrono::nanoseconds duration, std::shared_ptr<const qel::clock::Clock> clock) {
  auto deadline = create(duration, std::move(clock));
  if (!deadline) return std::unexpected(deadline.error());
  // The observer keeps this trigger, and with it a counted sender, for as long as it is
  // subscribed.
  ShutdownTrigger trigger = deadline->trigger();
  auto observer = SignalSubscription::subscribe([trigger](int) { trigger.arm(); });
  if (!observer) {
    // Without the observer the deadline is not usable as asked, so the watchdog is ended and
    // joined before the error is returned.
    std::move(*deadline).complete();
    return std::unexpected(observer.error());
  }
  deadline->signal_observer_.emplace(std::move(*observer));
  return deadline;
}

ShutdownDeadline::~ShutdownDeadline() {
  signal_observer_.reset();
  sender_.reset();
  // Detached, not joined: joining an armed watchdog would block here until it ends the process. An
  // unarmed one returns by itself once the last trigger is gone.
  if (watchdog_.joinable()) watchdog_.detach();
}

// Must not be called once the deadline is finished, since `sender_` is empty then.
ShutdownTrigger ShutdownDeadline::trigger() const {
  return ShutdownTrigger(*sender_, duration_, armed_);
}

void ShutdownDeadline::complete() && { finish(); }

void ShutdownDeadline::finish() {
  // Stop the observer first, so no signal can arm a finished deadline.
  signal_observer_.reset();
  // Sent before the join, because an armed watchdog leaves its loop only on this message.
  if (sender_) sender_->send_complete();
  if (watchdog_.joinable()) watchdog_.join();
  sender_.reset();
  armed_.reset();
}

std::uint64_t ShutdownDeadline::arm_messages_sent() const {
  return sender_ ? sender_->arm_messages_sent() : 0;
}

}  // namespace qel::runtime
