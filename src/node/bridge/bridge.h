#pragma once
// Rules for synchronous code entering asynchronous code, and for
// asynchronous code running a blocking step:
// - SyncRuntime::block_on / bridge::block_on run an awaitable to completion
//   for a synchronous caller, and refuse (CLIENT_WORKER_FAILED) instead of
//   hanging when the caller drives the runtime (check_sync_entry);
// - local_io, run_sync_backend and offload run a blocking step without
//   stalling the runtime's workers;
// - run_detached starts work that finishes even when its awaiter is gone.
//
// A block-on runs the awaitable on the runtime's threads, not on the caller:
// whatever it needs of the caller's thread (the call deadline, trace
// context) is read before and handed in as an argument.

#include <asio/awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "lib/error/error.h"
#include "lib/thread/thread.h"
#include "src/node/runtime/runtime.h"

namespace qel::node::bridge {

using qel::node::runtime::Handle;

// A task or pool step that ended by an exception or was cancelled.
struct JoinError {
  std::string what;
  bool cancelled = false;
  // CLIENT_WORKER_FAILED with the text.
  qel_error::Error to_error() const;
};

// Succeeds unless the calling thread drives its current runtime (a worker
// running tasks, or a thread inside a block-on); then CLIENT_WORKER_FAILED
// "synchronous bridge entered at <file>:<line>:<column> while ...".
qel_error::Status check_sync_entry(std::source_location where = std::source_location::current());

// A runtime is current here and it is the multi-threaded kind.
bool on_multi_thread_runtime();

namespace detail {

qel_error::Error panicked(std::string_view what, std::exception_ptr e);
qel_error::Error abandoned();

// Where a spawned block-on step reports how it ended when it did not
// deliver its value: by an exception, or unrun because the runtime went down.
struct BlockOnSink {
  virtual ~BlockOnSink() = default;
  virtual void fail(qel_error::Error e) = 0;
};

// The outcome of a block-on, filled by the spawned task or its completion.
template <typename T>
struct BlockOnState final : BlockOnSink {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<qel_error::Result<T>> out;

  void set(qel_error::Result<T> r) {
    std::lock_guard lock(mu);
    if (!out) out.emplace(std::move(r));
    cv.notify_all();
  }
  void fail(qel_error::Error e) override { set(std::unexpected(std::move(e))); }
};

// Spawns `work` on the runtime of `handle`. When `work` ends by an exception
// `sink` gets panicked("asynchronous step", ...); when its completion is
// destroyed unrun, abandoned().
void spawn_block_on(const Handle& handle, asio::awaitable<void> work,
                    std::shared_ptr<BlockOnSink> sink);

template <typename T>
asio::awaitable<void> deliver_block_on(asio::awaitable<qel_error::Result<T>> work,
                                       std::shared_ptr<BlockOnState<T>> state) {
  auto r = co_await std::move(work);
  state->set(std::move(r));
}

template <typename T>
qel_error::Result<T> block_on_unchecked(const Handle& handle,
                                        asio::awaitable<qel_error::Result<T>> work) {
  if (handle.stopped()) {
    return qel_error::fail(qel_error::code::CLIENT_WORKER_FAILED, "runtime is shut down");
  }
  auto state = std::make_shared<BlockOnState<T>>();
  spawn_block_on(handle, deliver_block_on<T>(std::move(work), state), state);
  qel::node::runtime::detail::BlockOnScope scope(handle.core());
  if (handle.kind() == qel::node::runtime::Kind::CurrentThread) {
    qel::node::runtime::detail::drive_until(
        handle.core(),
        [&] {
          std::lock_guard lock(state->mu);
          return state->out.has_value();
        },
        [&](std::chrono::milliseconds slice) {
          std::unique_lock lock(state->mu);
          state->cv.wait_for(lock, slice, [&] { return state->out.has_value(); });
        });
    std::lock_guard lock(state->mu);
    if (!state->out) return std::unexpected(abandoned());
    return std::move(*state->out);
  }
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->out.has_value(); });
  return std::move(*state->out);
}

// A one-shot wake-up an awaiting coroutine can wait for; the waiter may be
// cancelled (its slot), which leaves the producer untouched.
class OneShotSignal : public std::enable_shared_from_this<OneShotSignal> {
 public:
  // Wakes the waiter, now or when it comes.
  void fire();
  // Throws asio::system_error (operation_aborted) when the waiter is
  // cancelled.
  asio::awaitable<void> wait();

 private:
  friend struct OneShotWaiter;
  std::mutex mu_;
  bool fired_ = false;
  std::move_only_function<void()> waiter_;
};

// A one-shot result an awaiting coroutine can wait for; the waiter may be
// cancelled (its slot), which leaves the producer untouched.
template <typename T>
class OneShot {
 public:
  void set(T value) {
    {
      std::lock_guard lock(mu_);
      value_.emplace(std::move(value));
    }
    signal_->fire();
  }

  // Throws asio::system_error (operation_aborted) when the waiter is
  // cancelled.
  asio::awaitable<T> wait() {
    co_await signal_->wait();
    std::lock_guard lock(mu_);
    co_return std::move(*value_);
  }

 private:
  std::shared_ptr<OneShotSignal> signal_ = std::make_shared<OneShotSignal>();
  std::mutex mu_;
  std::optional<T> value_;
};

// Spawns `task` on the executor of the calling coroutine, detached.
asio::awaitable<void> spawn_here(asio::awaitable<void> task);

template <typename T>
asio::awaitable<void> deliver_detached(asio::awaitable<T> work,
                                       std::shared_ptr<OneShot<std::expected<T, JoinError>>> shot) {
  using Out = std::expected<T, JoinError>;
  try {
    T value = co_await std::move(work);
    shot->set(Out(std::move(value)));
  } catch (const std::exception& ex) {
    shot->set(std::unexpected(JoinError{ex.what()}));
  } catch (...) {
    shot->set(std::unexpected(JoinError{"unknown exception"}));
  }
}

}  // namespace detail

// block_on through `handle`, after check_sync_entry. A refusal destroys
// `work` unrun.
template <typename T>
qel_error::Result<T> block_on(const Handle& handle, asio::awaitable<qel_error::Result<T>> work,
                              std::source_location where = std::source_location::current()) {
  if (auto entry = check_sync_entry(where); !entry) return std::unexpected(entry.error());
  return detail::block_on_unchecked<T>(handle, std::move(work));
}

// A handle of the runtime current at construction, or a runtime owned by
// the value (shut down with its last copy). Usable from any thread.
class SyncRuntime {
 public:
  // Owned form: a current-thread runtime; failure CLIENT_WORKER_FAILED
  // "failed to build <label> runtime: <error>".
  static qel_error::Result<SyncRuntime> current_or_new(std::string_view label);
  // Owned form: a multi-threaded runtime with one worker; failure the
  // operating-system error.
  static qel_error::Result<SyncRuntime> current_or_multi_thread();
  // Around an existing runtime.
  static SyncRuntime from_handle(Handle handle);

  bool owned() const { return owned_ != nullptr; }
  const Handle& handle() const { return handle_; }

  template <typename T>
  qel_error::Result<T> block_on(
      asio::awaitable<qel_error::Result<T>> work,
      std::source_location where = std::source_location::current()) const {
    return bridge::block_on<T>(handle_, std::move(work), where);
  }

 private:
  SyncRuntime(Handle handle, std::shared_ptr<qel::node::runtime::Runtime> owned)
      : handle_(std::move(handle)), owned_(std::move(owned)) {}
  Handle handle_;
  std::shared_ptr<qel::node::runtime::Runtime> owned_;
};

// Runs a blocking step: in place (block-in-place) on a worker of the
// multi-threaded runtime, else directly on this thread.
template <typename F>
decltype(auto) local_io(F&& step) {
  if (qel::node::runtime::on_worker()) {
    return qel::node::runtime::block_in_place(std::forward<F>(step));
  }
  return std::forward<F>(step)();
}

// Runs a blocking step that returns a Result: directly without a runtime,
// in place on the multi-threaded runtime, on a scoped thread of its own on a
// current-thread runtime (an exception there gives CLIENT_WORKER_FAILED
// "synchronous read backend panicked").
template <typename F>
auto run_sync_backend(F&& step) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto now = qel::node::runtime::current();
  if (!now) return step();
  if (now->kind() == qel::node::runtime::Kind::MultiThread) {
    return qel::node::runtime::block_in_place(step);
  }
  std::optional<R> out;
  bool failed = false;
  auto t = qel_thread::start("qel-sync-step", [&] {
    try {
      out.emplace(step());
    } catch (...) {
      failed = true;
    }
  });
  if (!t) return qel_error::fail(qel_error::code::CLIENT_WORKER_FAILED, t.error().message());
  t->join();
  if (failed || !out) {
    return qel_error::fail(qel_error::code::CLIENT_WORKER_FAILED,
                           "synchronous read backend panicked");
  }
  return std::move(*out);
}

// Runs a blocking step from asynchronous code: in place on the
// multi-threaded runtime, else on the blocking pool, awaited.
template <typename F>
auto offload(F step) -> asio::awaitable<std::expected<std::invoke_result_t<F&>, JoinError>> {
  using R = std::invoke_result_t<F&>;
  using Out = std::expected<R, JoinError>;
  if (qel::node::runtime::on_worker()) {
    try {
      co_return Out(qel::node::runtime::block_in_place(step));
    } catch (const std::exception& e) {
      co_return std::unexpected(JoinError{e.what()});
    } catch (...) {
      co_return std::unexpected(JoinError{"unknown exception"});
    }
  }
  auto now = qel::node::runtime::current();
  if (!now) co_return std::unexpected(JoinError{"no runtime is current"});
  auto shot = std::make_shared<detail::OneShot<Out>>();
  auto status = now->spawn_blocking([shot, step = std::move(step)]() mutable {
    try {
      shot->set(Out(step()));
    } catch (const std::exception& e) {
      shot->set(std::unexpected(JoinError{e.what()}));
    } catch (...) {
      shot->set(std::unexpected(JoinError{"unknown exception"}));
    }
  });
  if (!status) co_return std::unexpected(JoinError{status.error().message()});
  co_return co_await shot->wait();
}

// Spawns `work` as its own task on the current executor and awaits it. When
// the awaiter is cancelled the task runs on to its end, its output dropped.
template <typename T>
asio::awaitable<std::expected<T, JoinError>> run_detached(asio::awaitable<T> work) {
  using Out = std::expected<T, JoinError>;
  auto shot = std::make_shared<detail::OneShot<Out>>();
  auto task = detail::deliver_detached<T>(std::move(work), shot);
  co_await detail::spawn_here(std::move(task));
  co_return co_await shot->wait();
}

}  // namespace qel::node::bridge
