#include "src/runtime/notifier.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/runtime/watch.h"

namespace qel::runtime {

namespace detail {

asio::awaitable<void> wait_change_or_slice(std::shared_ptr<WatchState> state, std::uint64_t seen,
                                           std::chrono::nanoseconds slice) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::max(slice, std::chrono::nanoseconds::zero()));
  // Whichever comes first: the change or the end of the slice.
  auto changed = state->wait_change(seen);
  auto sliced = timer.async_wait(asio::use_awaitable);
  co_await (std::move(changed) || std::move(sliced));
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
