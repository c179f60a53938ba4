// The runtime pieces of the key-value service contract: the deadline race,
// running on the log's strand, and the coroutine mutex.

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/meta/store/kv_log/service.h"

namespace qel::meta::store::kv_log {

namespace detail {

// A timer that wins has already cancelled op by the time this returns, so op no longer touches
// memory the caller lent it.
asio::awaitable<bool> finish_within(asio::awaitable<void> op,
                                    std::chrono::steady_clock::duration deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto wait = timer.async_wait(asio::use_awaitable);
  auto r = co_await (std::move(op) || std::move(wait));
  co_return r.index() == 0;
}

asio::awaitable<void> run_on(Strand executor, asio::awaitable<void> op) {
  co_await asio::co_spawn(executor, std::move(op), asio::use_awaitable);
}

}  // namespace detail

struct AsyncMutex::Waiter {
  // The timer is set to the far end of the clock, so it serves only as a wake-up signal that
  // unlock fires by cancelling it.
  explicit Waiter(const Strand& s) : timer(s, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;
};

asio::awaitable<bool> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return true;
  }
  auto w = std::make_shared<Waiter>(strand_);
  waiters_.push_back(w);
  // as_tuple turns the cancel error into a value, so a grant and a cancelled caller both resume
  // here; granted tells them apart.
  co_await w->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (w->granted) co_return true;
  std::erase(waiters_, w);
  co_return false;
}

void AsyncMutex::unlock() {
  if (!waiters_.empty()) {
    auto w = waiters_.front();
    waiters_.pop_front();
    // locked_ stays true while ownership passes straight to the first waiter, so a new lock call
    // cannot slip in before it resumes.
    w->granted = true;
    w->timer.cancel();
    return;
  }
  locked_ = false;
}

}  // namespace qel::meta::store::kv_log
