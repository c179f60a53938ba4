/*
 * Checks blocking entry into coroutines, blocking steps taken from coroutines, detached work and
 * the per-thread call deadline. The plain test thread plays the synchronous caller, while
 * coroutines are put on a runtime's executor and report back through promises and futures. Many of
 * them hold references to locals of the test, so results are collected before those locals go out
 * of scope. The deadline test needs no runtime and moves time by hand.
 */
#include "src/node/bridge/bridge.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>

#include "src/node/call_deadline/call_deadline.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::node::bridge {
namespace {

using namespace std::chrono_literals;
using qel::node::runtime::Kind;
using qel::node::runtime::Options;
using qel::node::runtime::Runtime;
using qel_error::Result;

// The value, or -1000 - the error's code sequence: comparable in EXPECT_EQ.
int val(const Result<int>& r) {
  // The mask keeps the low 16 bits, so an error maps to -1000 down to -66535, clear of the small
  // results used by these tests.
  return r ? *r : -1000 - static_cast<int>(r.error().code().value & 0xffff);
}

Runtime make_runtime(std::size_t workers) {
  Options o;
  o.workers = workers;
  auto rt = Runtime::create(o);
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

// The timer forces a real suspension, so the result arrives through a later resumption and not
// inline. `r` is taken by value because it must live in the coroutine frame meanwhile.
asio::awaitable<Result<int>> sleep_then(std::chrono::milliseconds d, Result<int> r) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return r;
}

// Spawns `a` on the runtime and waits for it from this (plain) thread.
template <typename T>
T run_on(Runtime& rt, asio::awaitable<T> a) {
  // The completion handler refers to this promise on the stack. A timeout below only records a
  // failure; get() still blocks until the handler has run, which keeps the reference valid.
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(qel::runtime::unwrap(rt.handle().executor()), std::move(a),
                 [&p](std::exception_ptr e, T v) {
                   // When the coroutine threw, `v` is just a default-made value, so the exception
                   // is looked at first.
                   if (e) {
                     p.set_exception(e);
                   } else {
                     p.set_value(std::move(v));
                   }
                 });
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

TEST(Bridge, PlainThreadRunsTheAwaitableAndGetsItsOutputUnchanged) {
  Runtime rt = make_runtime(2);
  auto sync = SyncRuntime::from_handle(rt.handle());
  const Result<int> cases[] = {
      Result<int>(7),
      Result<int>(
          std::unexpected(qel_error::Error::coded(qel_error::code::IO_TIMEOUT, "own failure"))),
  };
  for (const auto& want : cases) {
    auto got = sync.block_on(sleep_then(5ms, want));
    EXPECT_EQ(val(got), val(want));
    if (!want) {
      // val() compares only part of the code, so the errors are compared directly too.
      EXPECT_EQ(got.error(), want.error());
    }
  }
}

TEST(Bridge, RuntimeThreadsAreRefusedWithTheirLocationAndTheAwaitableIsNeverRun) {
  Runtime rt = make_runtime(2);
  auto sync = SyncRuntime::from_handle(rt.handle());
  auto polled = std::make_shared<std::atomic<bool>>(false);
  // The flag is set by the first statement of the body, so it stays false only if the refused
  // awaitable never started. The pointer is a parameter because parameters are copied into the
  // coroutine frame, while captures stay in the lambda object.
  auto marks = [](std::shared_ptr<std::atomic<bool>> p) -> asio::awaitable<Result<int>> {
    p->store(true);
    co_return 1;
  };

  // A worker running a task.
  auto on_worker = [&]() -> asio::awaitable<Result<int>> {
    // The defaulted source_location is evaluated at this call, so the refusal names this place and
    // not the bridge header.
    co_return sync.block_on(marks(polled));
  };
  // Names the end of the lambda, one below the block_on call; the tolerance of 2 in the check
  // absorbs that.
  const int line = __LINE__ - 1;
  auto refused = run_on(rt, on_worker());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), qel_error::code::CLIENT_WORKER_FAILED);
  EXPECT_EQ(refused.error().kind(), qel_error::ErrorKind::Internal);
  const std::string& text = refused.error().message();
  const auto at = text.find("bridge_test.cpp:");
  ASSERT_NE(at, std::string::npos) << text;
  // stoi stops at the colon before the column, so only the line part is read.
  const int reported = std::stoi(text.substr(at + std::strlen("bridge_test.cpp:")));
  EXPECT_LE(std::abs(reported - line), 2) << text;
  EXPECT_NE(refused.error().message().find("while an asynchronous runtime drives this thread"),
            std::string::npos);
  EXPECT_FALSE(polled->load());

  // A bridge call nested inside an awaitable the bridge is running.
  auto nested = [&]() -> asio::awaitable<Result<int>> {
    // The outer block_on starts on the plain test thread and is accepted; this one runs on a
    // worker and is refused. Its error becomes the awaitable's own result and so reaches `inner`.
    co_return bridge::block_on<int>(rt.handle(), marks(polled));
  };
  auto inner = sync.block_on(nested());
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().code(), qel_error::code::CLIENT_WORKER_FAILED);
  EXPECT_FALSE(polled->load());

  // In place on a worker (local_io) and on the blocking pool the entry is allowed.
  auto in_place = [&]() -> asio::awaitable<Result<int>> {
    // The same entry as the refused one, but local_io goes through block_in_place first, after
    // which the thread no longer counts as driving the runtime.
    co_return local_io([&] { return sync.block_on(sleep_then(1ms, 2)); });
  };
  EXPECT_EQ(val(run_on(rt, in_place())), 2);
  std::promise<Result<int>> pooled;
  ASSERT_TRUE(
      rt.handle().spawn_blocking([&] { pooled.set_value(sync.block_on(sleep_then(1ms, 3))); }));
  EXPECT_EQ(val(pooled.get_future().get()), 3);
}

// Blocking steps that hold every worker must not hold up the other tasks:
// 1,000 timers all fire while the steps are still blocked.
TEST(Bridge, BlockingStepsDoNotStallTimers) {
  // Two workers against four blocking steps: i = 0 and 2 use offload, i = 1 and 3 use local_io.
  // Without replacement for the blocked workers no thread would be left to run the timers.
  Runtime rt = make_runtime(2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int fired = 0;
  constexpr int kTimers = 1000;

  auto blocked = [&](bool use_offload) -> asio::awaitable<Result<int>> {
    auto step = [&] {
      std::unique_lock lock(mu);
      // The limit keeps a broken run from hanging: an unreleased step gives 0 after 20 s and fails
      // the last check. It is longer than the 15 s allowed for the timers, so steps do not time
      // out first.
      cv.wait_for(lock, 20s, [&] { return release; });
      return release ? 1 : 0;
    };
    if (use_offload) {
      auto r = co_await offload(step);
      co_return r ? *r : 0;
    }
    co_return local_io(step);
  };
  std::vector<std::future<Result<int>>> steps;
  for (int i = 0; i < 4; ++i) {
    auto p = std::make_shared<std::promise<Result<int>>>();
    steps.push_back(p->get_future());
    asio::co_spawn(qel::runtime::unwrap(rt.handle().executor()), blocked(i % 2 == 0),
                   [p](std::exception_ptr, Result<int> r) { p->set_value(std::move(r)); });
  }
  auto timer = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    std::lock_guard lock(mu);
    ++fired;
    // Steps and the test thread wait on the same condition variable; notify_one could wake a step,
    // whose predicate is still false, and leave the test thread asleep.
    cv.notify_all();
  };
  for (int i = 0; i < kTimers; ++i)
    asio::co_spawn(qel::runtime::unwrap(rt.handle().executor()), timer(), asio::detached);

  std::unique_lock lock(mu);
  const bool all = cv.wait_for(lock, 15s, [&] { return fired == kTimers; });
  EXPECT_TRUE(all) << fired << " timers fired";
  EXPECT_FALSE(release);
  release = true;
  cv.notify_all();
  // The steps need the mutex to wake and read `release`, so holding it while waiting for their
  // futures would block them.
  lock.unlock();
  for (auto& s : steps) EXPECT_EQ(val(s.get()), 1);
}

TEST(Bridge, DetachedWorkFinishesAfterItsAwaiterIsGone) {
  Runtime rt = make_runtime(2);
  auto finished = std::make_shared<std::promise<void>>();
  auto began = std::make_shared<std::atomic<bool>>(false);
  auto work = [began](std::shared_ptr<std::promise<void>> done) -> asio::awaitable<int> {
    began->store(true);
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(asio::use_awaitable);
    done->set_value();
    co_return 5;
  };
  auto awaiter = [&](std::shared_ptr<std::promise<void>> done) -> asio::awaitable<int> {
    auto r = co_await run_detached(work(done));
    co_return r ? *r : -1;
  };
  asio::cancellation_signal cancel;
  std::promise<bool> aborted;
  // The slot is bound to the awaiter's spawn only. run_detached spawns the work separately, so the
  // cancellation does not reach it.
  asio::co_spawn(qel::runtime::unwrap(rt.handle().executor()), awaiter(finished),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, int) {
                   aborted.set_value(e != nullptr);
                 }));
  // The detached work has begun (a slow machine may take longer than any
  // fixed pause to get there), and its awaiter waits for it.
  for (int i = 0; i < 15000 && !began->load(); ++i) std::this_thread::sleep_for(1ms);
  // Gives the awaiter time to get from spawning the task to waiting for its result; the work
  // itself lasts 100 ms and should still be running.
  std::this_thread::sleep_for(10ms);
  asio::post(qel::runtime::unwrap(rt.handle().executor()),
             [&] { cancel.emit(asio::cancellation_type::terminal); });
  // The cancelled wait throws operation_aborted, which leaves the awaiter as an exception and
  // arrives here as a non-null pointer.
  EXPECT_TRUE(aborted.get_future().get());
  EXPECT_EQ(finished->get_future().wait_for(5s), std::future_status::ready);

  // Without cancellation the awaiter gets the output; an exception is a join failure.
  EXPECT_EQ(run_on(rt, awaiter(std::make_shared<std::promise<void>>())), 5);
  // The unreachable co_return makes this lambda a coroutine. Without it the exception would leave
  // the call itself, before run_detached could turn it into a JoinError.
  auto throws = []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  auto joined = [&]() -> asio::awaitable<std::string> {
    auto r = co_await run_detached(throws());
    co_return r ? std::string("value") : r.error().what;
  };
  EXPECT_EQ(run_on(rt, joined()), "boom");
}

TEST(Bridge, SyncRuntimeFormsAndSynchronousBackends) {
  // Outside any runtime: owned runtimes of both kinds.
  auto single = SyncRuntime::current_or_new("DFS peer");
  ASSERT_TRUE(single.has_value());
  EXPECT_TRUE(single->owned());
  EXPECT_EQ(single->handle().kind(), Kind::CurrentThread);
  // This runtime has no worker of its own: the calling thread drives it until the result is there.
  // The multi-threaded one below runs the awaitable on its worker while this thread sleeps.
  EXPECT_EQ(val(single->block_on(sleep_then(1ms, 4))), 4);
  auto multi = SyncRuntime::current_or_multi_thread();
  ASSERT_TRUE(multi.has_value());
  EXPECT_TRUE(multi->owned());
  EXPECT_EQ(multi->handle().kind(), Kind::MultiThread);
  EXPECT_EQ(val(multi->block_on(sleep_then(1ms, 5))), 5);

  // Without a runtime a backend step runs on the calling thread.
  const auto me = std::this_thread::get_id();
  EXPECT_EQ(
      val(run_sync_backend([&]() -> Result<int> { return std::this_thread::get_id() == me; })), 1);

  // On a current-thread runtime it runs on a thread of its own; a throwing
  // step is reported and the caller survives. Inside the runtime the
  // constructors hand out the handle form.
  auto inside = [&]() -> asio::awaitable<Result<int>> {
    auto handle_form = SyncRuntime::current_or_new("DFS replica data plane");
    // -1 is a value, not an error, so an owned runtime handed out here would fail the ASSERT_FALSE
    // below.
    if (!handle_form || handle_form->owned()) co_return -1;
    // The step's thread catches the exception itself, since one that escapes a thread function
    // ends the process; the caller only sees the failure flag after the join.
    co_return run_sync_backend([]() -> Result<int> { throw std::runtime_error("x"); });
  };
  auto r = single->block_on(inside());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "synchronous read backend panicked");
}

TEST(CallDeadline, NestedScopesKeepTheEarliestAndRestoreOnExit) {
  using qel::node::call_deadline::current;
  using qel::node::call_deadline::within;
  using qel::node::call_deadline::within_timeout;
  qel::clock::ManualClock clock(std::chrono::system_clock::time_point{},
                                std::chrono::steady_clock::time_point{} + 1h);
  const auto t0 = clock.steady_now();
  const auto d1 = t0 + 10s;
  EXPECT_FALSE(current());
  within(d1, [&] {
    EXPECT_EQ(current(), d1);
    // An inner scope cannot extend the deadline: d1 + 5s is ignored, while d1 - 5s on the next
    // step takes effect.
    within(d1 + 5s, [&] { EXPECT_EQ(current(), d1); });
    within(d1 - 5s, [&] { EXPECT_EQ(current(), d1 - 5s); });
    EXPECT_EQ(current(), d1);
    // The scope stores t0, which is earlier than d1, and the destructor of Restore puts d1 back
    // during unwinding.
    EXPECT_THROW(within(t0, [] { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(current(), d1);
    within_timeout(clock, 2s, [&] { EXPECT_EQ(current(), t0 + 2s); });
    // Added to a clock already at 1 h, the largest timeout would overflow the time point, so the
    // call runs under the unchanged d1.
    within_timeout(clock, std::chrono::nanoseconds::max(), [&] { EXPECT_EQ(current(), d1); });
    qel::node::call_deadline::without([&] { EXPECT_FALSE(current()); });
    EXPECT_EQ(current(), d1);
    // Another thread does not see it.
    std::thread([] { EXPECT_FALSE(current()); }).join();
    EXPECT_EQ(qel::node::call_deadline::cap(clock, 1min), 10s);
    // Now is t0 + 20s, 10 s past d1; the time left is reported as zero and not as -10 s.
    clock.advance(20s);
    EXPECT_EQ(qel::node::call_deadline::time_left(clock, d1), 0ns);
    EXPECT_EQ(qel::node::call_deadline::cap(clock, 1min), 0ns);
  });
  EXPECT_FALSE(current());
  EXPECT_EQ(qel::node::call_deadline::cap(clock, 1min), 1min);
}

}  // namespace
}  // namespace qel::node::bridge
