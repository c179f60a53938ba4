#include "src/runtime/notifier.h"

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

#include "src/runtime/watch.h"

namespace qel::runtime {

namespace detail {

namespace {

// The timer of one wait; a change cancels it from the notifying thread.
struct Wake {
  explicit Wake(const asio::any_io_executor& ex) : timer(ex) {}
  void wake() {
    std::lock_guard lock(mu);
    woken = true;
    timer.cancel();
  }
  std::mutex mu;
  asio::steady_timer timer;  // guarded by mu
  bool woken = false;        // guarded by mu
};

// Drops the wait's callbacks however the wait ends, so that none outlives it.
class Registrations {
 public:
  Registrations() = default;
  Registrations(const Registrations&) = delete;
  Registrations& operator=(const Registrations&) = delete;
  ~Registrations() {
    for (auto& [state, id] : ids_) state->drop_callback(id);
  }
  void add(std::shared_ptr<WatchState> state, std::uint64_t id) {
    ids_.emplace_back(std::move(state), id);
  }

 private:
  std::vector<std::pair<std::shared_ptr<WatchState>, std::uint64_t>> ids_;
};

}  // namespace

asio::awaitable<void> wait_any_or_slice(std::vector<Watched> watched,
                                        std::chrono::nanoseconds slice) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(ex);
  wake->timer.expires_after(std::max(slice, std::chrono::nanoseconds::zero()));  // not shared yet
  Registrations registered;
  bool changed = false;
  for (auto& w : watched) {
    std::weak_ptr<Wake> weak = wake;
    auto id = w.state->add_callback(w.seen, [weak] {
      if (auto alive = weak.lock()) alive->wake();
    });
    if (!id) {
      changed = true;
      break;
    }
    registered.add(w.state, *id);
  }
  if (!changed) {
    // A change between the registration and the wait makes the wait end at once.
    auto initiation = [wake](auto handler) {
      // Held on this stack: on a context of several threads the wait may end,
      // and this closure go with the coroutine, before the lock is released.
      const std::shared_ptr<Wake> held = wake;
      std::lock_guard lock(held->mu);
      if (held->woken) held->timer.expires_at(asio::steady_timer::time_point::min());
      held->timer.async_wait(std::move(handler));
    };
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(std::move(initiation),
                                                                          token);
  }
  // Only an aborted task ends with an exception.
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<void> wait_change_or_slice(std::shared_ptr<WatchState> state, std::uint64_t seen,
                                           std::chrono::nanoseconds slice) {
  std::vector<Watched> watched;
  watched.push_back({std::move(state), seen});
  co_await wait_any_or_slice(std::move(watched), slice);
}

}  // namespace detail

namespace {

// A notifier's state is the bare change counter.
class NotifierState final : public detail::WatchState {};

}  // namespace

Notifier::Notifier() : state_(std::make_shared<NotifierState>()) {}

std::uint64_t Notifier::version() const {
  std::lock_guard lock(state_->mu);
  return state_->version_locked();
}

void Notifier::notify() const {
  std::lock_guard lock(state_->mu);
  state_->notify_locked();
}

asio::awaitable<void> Notifier::wait_change_for(std::uint64_t seen,
                                                std::chrono::nanoseconds at_most) const {
  // The state, not the notifier: the notifier may go while the coroutine is parked.
  auto waiting = detail::wait_change_or_slice(state_, seen, at_most);
  co_await std::move(waiting);
}

}  // namespace qel::runtime
