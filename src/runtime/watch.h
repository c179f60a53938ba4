#pragma once
// Internal to the runtime library: a change counter that coroutines can wait
// on. Any thread may notify; a waiter resumes on its own executor. Waits
// honour the waiting coroutine's cancellation slot, so an aborted task does
// not stay parked here.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace qel::runtime::detail {

class WatchState : public std::enable_shared_from_this<WatchState> {
 public:
  virtual ~WatchState() = default;

  // Guards `version_`, `closed_` and whatever a derived state adds.
  std::mutex mu;

  std::uint64_t version_locked() const { return version_; }
  bool closed_locked() const { return closed_; }

  // Records a change and wakes every waiter. Call with `mu` held; the
  // wake-ups are posted, never run inline.
  void notify_locked() {
    ++version_;
    wake_all_locked();
  }
  // No further change will come (the sending side is gone).
  void close_locked() {
    closed_ = true;
    wake_all_locked();
  }

  // Completes once the version differs from `seen` or the state is closed.
  // Throws asio::system_error (operation_aborted) when the waiting coroutine
  // is cancelled.
  asio::awaitable<void> wait_change(std::uint64_t seen) {
    // The initiation is a named local on purpose: GCC 12 destroys a closure
    // temporary inside a co_await expression twice, which here would drop
    // a reference to this state too many.
    auto initiation = [self = shared_from_this(), seen](auto handler) {
      self->add_waiter(std::move(handler), seen);
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        std::move(initiation), asio::use_awaitable);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::error_code ec) = 0;
  };

  template <typename Handler>
  struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}

    void complete(std::error_code ec) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex,
                 [h = std::move(handler), w = std::move(work), ec]() mutable { std::move(h)(ec); });
    }

    Handler handler;
    // Keeps the runtime from running out of work while the waiter is parked.
    decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                          asio::execution::outstanding_work.tracked)) work;
  };

 public:
  // Registers `wake`, run once (under `mu`, so it must not come back here)
  // when the version differs from `seen` or the state closes. Returns the
  // id that `drop_callback` takes, or nothing when that is already so and
  // `wake` was not kept.
  std::optional<std::uint64_t> add_callback(std::uint64_t seen, std::function<void()> wake) {
    std::lock_guard lock(mu);
    if (version_ != seen || closed_) return std::nullopt;
    const std::uint64_t id = next_id_++;
    waiters_.emplace(id, std::make_unique<CallbackWaiter>(std::move(wake)));
    return id;
  }
  // Forgets a callback that has not run; nothing when it has.
  void drop_callback(std::uint64_t id) {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mu);
      auto it = waiters_.find(id);
      if (it == waiters_.end()) return;
      waiter = std::move(it->second);
      waiters_.erase(it);
    }
  }

 private:
  struct CallbackWaiter final : Waiter {
    explicit CallbackWaiter(std::function<void()> w) : wake(std::move(w)) {}
    void complete(std::error_code) override { wake(); }
    std::function<void()> wake;
  };

  template <typename Handler>
  void add_waiter(Handler handler, std::uint64_t seen) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_ptr<Waiter> waiter = std::make_unique<HandlerWaiter<Handler>>(std::move(handler));
    std::unique_lock lock(mu);
    if (version_ != seen || closed_) {
      lock.unlock();
      waiter->complete({});
      return;
    }
    const std::uint64_t id = next_id_++;
    waiters_.emplace(id, std::move(waiter));
    if (slot.is_connected()) {
      // Runs on the waiting coroutine's executor when its task is aborted.
      std::weak_ptr<WatchState> weak = shared_from_this();
      slot.assign([weak, id](asio::cancellation_type) {
        if (auto state = weak.lock()) state->cancel_waiter(id);
      });
    }
  }

  void cancel_waiter(std::uint64_t id) {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mu);
      auto it = waiters_.find(id);
      if (it == waiters_.end()) return;
      waiter = std::move(it->second);
      waiters_.erase(it);
    }
    waiter->complete(asio::error::operation_aborted);
  }

  void wake_all_locked() {
    for (auto& [id, waiter] : waiters_) waiter->complete({});
    waiters_.clear();
  }

  std::uint64_t version_ = 0;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::unique_ptr<Waiter>> waiters_;
};

// A state and the version its waiter last saw.
struct Watched {
  std::shared_ptr<WatchState> state;
  std::uint64_t seen = 0;
};

// Completes when any watched state's version differs from what was seen
// (or it closes), or after `slice` of real time, whichever comes first. One
// timer wait that an event cuts short: no exception ends an ordinary wait.
// Throws asio::system_error (operation_aborted) only when the waiting task
// is cancelled.
asio::awaitable<void> wait_any_or_slice(std::vector<Watched> watched,
                                        std::chrono::nanoseconds slice);

// The same for a single state.
asio::awaitable<void> wait_change_or_slice(std::shared_ptr<WatchState> state, std::uint64_t seen,
                                           std::chrono::nanoseconds slice);

}  // namespace qel::runtime::detail
