/*
 * Joins synchronous callers and asynchronous code. A check refuses a blocking entry on a thread
 * that drives a runtime, and a spawned step reports its failure or loss to a sink. A one-shot
 * signal lets a coroutine wait for an event fired from elsewhere, and `SyncRuntime` either borrows
 * a runtime or owns a new one.
 */
#include "src/node/bridge/bridge.h"

#include <fmt/format.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/runtime/executor/executor_asio.h"

namespace qel::node::bridge {

using qel_error::Error;
using qel_error::code::CLIENT_WORKER_FAILED;

Error JoinError::to_error() const { return Error::coded(CLIENT_WORKER_FAILED, what); }

qel_error::Status check_sync_entry(std::source_location where) {
  // Blocking such a thread could stall the very work the caller waits for, so the call gets an
  // error naming its place instead.
  if (!qel::node::runtime::drives_current()) return {};
  return qel_error::fail(
      CLIENT_WORKER_FAILED,
      fmt::format("synchronous bridge entered at {}:{}:{} while an asynchronous runtime drives "
                  "this thread; use the blocking pool or block-in-place, or await the async method",
                  where.file_name(), where.line(), where.column()));
}

bool on_multi_thread_runtime() {
  auto now = qel::node::runtime::current();
  return now && now->kind() == qel::node::runtime::Kind::MultiThread;
}

namespace detail {

// `e` must not be null. Rethrowing is the way to reach the text: "boom" thrown in "asynchronous
// step" gives "asynchronous step panicked: boom", and an exception not derived from
// `std::exception` gives just the part before the colon.
Error panicked(std::string_view what, std::exception_ptr e) {
  std::string text(what);
  text += " panicked";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text += ": ";
    text += ex.what();
  } catch (...) {
  }
  return Error::coded(CLIENT_WORKER_FAILED, std::move(text));
}

Error abandoned() {
  return Error::coded(CLIENT_WORKER_FAILED, "runtime shut down before the call completed");
}

namespace {

// The completion of a spawned block-on step. Destroyed unrun (the runtime
// went down), it reports the step abandoned.
struct BlockOnCompletion {
  std::shared_ptr<BlockOnSink> sink;
  explicit BlockOnCompletion(std::shared_ptr<BlockOnSink> s) : sink(std::move(s)) {}
  // Moving empties the source's `sink`, so the moved-from objects left behind on the way into
  // `co_spawn` report nothing when destroyed.
  BlockOnCompletion(BlockOnCompletion&& other) noexcept = default;
  BlockOnCompletion& operator=(BlockOnCompletion&&) = delete;
  ~BlockOnCompletion() {
    if (sink) sink->fail(abandoned());
  }
  void operator()(std::exception_ptr e) {
    // Taking the sink out disarms the destructor. A normal end tells the sink nothing here.
    auto s = std::move(sink);
    if (e) s->fail(panicked("asynchronous step", e));
  }
};

}  // namespace

void spawn_block_on(const Handle& handle, asio::awaitable<void> work,
                    std::shared_ptr<BlockOnSink> sink) {
  asio::any_io_executor executor = handle.executor();
  asio::co_spawn(executor, std::move(work), BlockOnCompletion(std::move(sink)));
}

// Adds the waiter of a signal; completes it (posted to its executor) when
// the signal fires or the waiter is cancelled, whichever comes first.
struct OneShotWaiter {
  template <typename Handler>
  static void add(const std::shared_ptr<OneShotSignal>& self, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Shared by the signal's path and the cancellation path; the first to complete empties it, and
    // the other then finds nothing to do.
    auto shared = std::make_shared<std::optional<Handler>>(std::move(handler));
    auto complete = [shared](std::error_code ec) {
      if (!shared->has_value()) return;
      Handler h = std::move(**shared);
      shared->reset();
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    };
    std::unique_lock lock(self->mu_);
    if (self->fired_) {
      lock.unlock();
      complete({});
      return;
    }
    self->waiter_ = [complete] { complete({}); };
    if (slot.is_connected()) {
      std::weak_ptr<OneShotSignal> weak = self;
      slot.assign([weak, complete](asio::cancellation_type) {
        auto signal = weak.lock();
        if (!signal) return;
        {
          std::lock_guard relock(signal->mu_);
          // An empty `waiter_` means that `fire` has already taken it, so the wait ends as fired
          // and not as cancelled.
          if (!signal->waiter_) return;
          signal->waiter_ = nullptr;
        }
        complete(asio::error::operation_aborted);
      });
    }
  }
};

void OneShotSignal::fire() {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(mu_);
    // Set under the lock that `add` holds while it checks, so a waiter either sees `fired_` or is
    // found here and no wake-up is lost. It stays set, so later waits complete at once.
    fired_ = true;
    wake = std::move(waiter_);
  }
  if (wake) wake();
}

// The signal must be owned by a `shared_ptr`. A cancelled wait throws `operation_aborted`, since
// `use_awaitable` turns an error code into an exception.
asio::awaitable<void> OneShotSignal::wait() {
  auto initiation = [self = shared_from_this()](auto handler) {
    OneShotWaiter::add(self, std::move(handler));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      std::move(initiation), asio::use_awaitable);
}

asio::awaitable<void> spawn_here(asio::awaitable<void> task) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, std::move(task), asio::detached);
}

}  // namespace detail

qel_error::Result<SyncRuntime> SyncRuntime::current_or_new(std::string_view label) {
  if (auto now = qel::node::runtime::current()) return SyncRuntime(*now, nullptr);
  qel::node::runtime::Options options;
  options.kind = qel::node::runtime::Kind::CurrentThread;
  auto rt = qel::node::runtime::Runtime::create(options);
  if (!rt) {
    return qel_error::fail(CLIENT_WORKER_FAILED, fmt::format("failed to build {} runtime: {}",
                                                             label, rt.error().message()));
  }
  auto owned = std::make_shared<qel::node::runtime::Runtime>(std::move(*rt));
  // The owner travels with the handle. A borrowed handle comes with a null owner instead, so its
  // runtime must be kept alive elsewhere.
  return SyncRuntime(owned->handle(), owned);
}

qel_error::Result<SyncRuntime> SyncRuntime::current_or_multi_thread() {
  if (auto now = qel::node::runtime::current()) return SyncRuntime(*now, nullptr);
  qel::node::runtime::Options options;
  options.workers = 1;
  auto rt = qel::node::runtime::Runtime::create(options);
  // Unlike in `current_or_new`, the error is passed on unchanged, without a label.
  if (!rt) return std::unexpected(rt.error());
  auto owned = std::make_shared<qel::node::runtime::Runtime>(std::move(*rt));
  return SyncRuntime(owned->handle(), owned);
}

SyncRuntime SyncRuntime::from_handle(Handle handle) {
  return SyncRuntime(std::move(handle), nullptr);
}

}  // namespace qel::node::bridge
