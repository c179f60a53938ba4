#include "src/runtime/shutdown_flag.h"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/runtime/watch.h"

namespace qel::runtime {

namespace {

// How often a clock that moves only when told to is read again.
constexpr std::chrono::nanoseconds kClockSlice = std::chrono::milliseconds(10);
// Bounds one timer wait on the real clock, far from overflowing it.
constexpr std::chrono::nanoseconds kRealSlice = std::chrono::hours(1);

}  // namespace

namespace detail {

class FlagState final : public WatchState {
 public:
  bool value = false;  // guarded by mu
};

}  // namespace detail

bool ShutdownReceiver::value() const {
  std::lock_guard lock(state_->mu);
  return state_->value;
}

ShutdownSender::ShutdownSender() : state_(std::make_shared<detail::FlagState>()) {}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() { close(); }

void ShutdownSender::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->close_locked();
}

void ShutdownSender::set(bool value) const {
  std::lock_guard lock(state_->mu);
  state_->value = value;
  state_->notify_locked();
}

bool ShutdownSender::value() const {
  std::lock_guard lock(state_->mu);
  return state_->value;
}

ShutdownReceiver ShutdownSender::subscribe() const { return ShutdownReceiver(state_); }

asio::awaitable<void> cancelled(ShutdownReceiver receiver) {
  const std::shared_ptr<detail::FlagState> state = std::move(receiver.state_);
  for (;;) {
    std::uint64_t seen = 0;
    bool done = false;
    {
      std::lock_guard lock(state->mu);
      done = state->value || state->closed_locked();
      seen = state->version_locked();
    }
    if (done) break;
    co_await state->wait_change(seen);
  }
}

asio::awaitable<void> wait_change_or_shutdown(const Notifier& changes, std::uint64_t seen,
                                              const ShutdownReceiver& flag,
                                              std::chrono::nanoseconds slice) {
  const std::shared_ptr<detail::FlagState> state = flag.state_;
  std::vector<detail::Watched> watched;
  watched.push_back({changes.state_, seen});
  {
    std::lock_guard lock(state->mu);
    if (state->value) co_return;
    // A closed flag can no longer change: only the change or the slice is left.
    if (!state->closed_locked()) watched.push_back({state, state->version_locked()});
  }
  co_await detail::wait_any_or_slice(std::move(watched), slice);
}

asio::awaitable<void> wait_change_or_shutdown(const Notifier& changes, std::uint64_t seen,
                                              const ShutdownReceiver& flag,
                                              std::chrono::steady_clock::time_point until,
                                              const qel::clock::Clock& clock) {
  const auto now = clock.steady_now();
  if (now >= until) co_return;
  // On the real clock one timer runs to the due time; a clock that moves
  // only when told to is looked at again after each slice.
  const auto slice = std::min<std::chrono::nanoseconds>(
      until - now, clock.follows_real_time() ? kRealSlice : kClockSlice);
  co_await wait_change_or_shutdown(changes, seen, flag, slice);
}

asio::awaitable<bool> sleep_or_shutdown(std::chrono::nanoseconds delay,
                                        const qel::clock::Clock& clock,
                                        const ShutdownReceiver& flag) {
  auto sleeping = sleep_until_or_shutdown(clock.steady_now() + delay, clock, flag);
  co_return co_await std::move(sleeping);
}

asio::awaitable<bool> sleep_until_or_shutdown(std::chrono::steady_clock::time_point until,
                                              const qel::clock::Clock& clock,
                                              const ShutdownReceiver& flag) {
  const std::shared_ptr<detail::FlagState> state = flag.state_;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    std::uint64_t seen = 0;
    bool closed = false;
    {
      std::lock_guard lock(state->mu);
      if (state->value) co_return true;
      seen = state->version_locked();
      closed = state->closed_locked();
    }
    const auto now = clock.steady_now();
    if (now >= until) co_return false;
    // On the real clock the timer runs to the deadline itself; a clock
    // that moves only when told to is looked at again after each slice.
    const auto slice = std::min<std::chrono::nanoseconds>(
        until - now, clock.follows_real_time() ? kRealSlice : kClockSlice);
    if (closed) {
      // The flag can no longer change: only the time is left to wait for.
      timer.expires_after(slice);
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } else {
      auto waiting = detail::wait_change_or_slice(state, seen, slice);
      co_await std::move(waiting);
    }
  }
}

}  // namespace qel::runtime
