// Where a handler's work runs: on the calling thread until it first waits,
// on the runtime after that.

#include "src/meta/rpc/spawn.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::rpc {
namespace {

using namespace std::chrono_literals;

// The coroutine writes these through a pointer and the test reads them once it has ended, so no
// field needs a lock. An id left at its default matches no running thread, so a handler that never
// ran fails the comparison.
struct Seen {
  std::thread::id started;
  std::thread::id finished;
  std::thread::id posted;
  bool on_runtime_after_wait = false;
};

asio::awaitable<void> no_wait(Seen* seen) {
  seen->started = std::this_thread::get_id();
  // Work posted to the call's own executor, as a completion would be.
  auto ex = co_await asio::this_coro::executor;
  // The handler is only queued here: asio::post never runs it inside the call, so its turn comes
  // after this coroutine has given up the thread.
  asio::post(ex, [seen] { seen->posted = std::this_thread::get_id(); });
  seen->finished = std::this_thread::get_id();
}

asio::awaitable<void> waits_elsewhere(Seen* seen, asio::thread_pool* runtime,
                                      asio::thread_pool* other, std::promise<void>* done) {
  seen->started = std::this_thread::get_id();
  auto answer = asio::co_spawn(
      other->get_executor(), []() -> asio::awaitable<int> { co_return 1; }, asio::use_awaitable);
  // The value is produced on the other pool, so the coroutine suspends here. Its continuation goes
  // to its own executor, not to the thread that produced the 1.
  int one = co_await std::move(answer);
  seen->finished = std::this_thread::get_id();
  seen->on_runtime_after_wait = one == 1 && runtime->get_executor().running_in_this_thread();
  // This comes last because the ready future is what makes the writes to seen visible to the test
  // thread.
  done->set_value();
}

TEST(SpawnCallerFirst, WorkThatDoesNotWaitEndsOnTheCallerBeforeTheCallReturns) {
  asio::thread_pool runtime(2);
  Seen seen;
  spawn_caller_first(runtime.get_executor(), no_wait(&seen));
  const auto me = std::this_thread::get_id();
  EXPECT_EQ(seen.started, me);
  EXPECT_EQ(seen.finished, me);
  EXPECT_EQ(seen.posted, me);
  runtime.join();
}

TEST(SpawnCallerFirst, WorkThatWaitsGoesOnOnTheRuntime) {
  asio::thread_pool runtime(2);
  asio::thread_pool other(1);
  Seen seen;
  std::promise<void> done;
  auto finished = done.get_future();
  spawn_caller_first(runtime.get_executor(), waits_elsewhere(&seen, &runtime, &other, &done));
  EXPECT_EQ(seen.started, std::this_thread::get_id());
  ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
  EXPECT_NE(seen.finished, std::this_thread::get_id());
  EXPECT_TRUE(seen.on_runtime_after_wait);
  // Both pools are joined while the locals the coroutine points to are still in scope.
  other.join();
  runtime.join();
}

}  // namespace
}  // namespace qel::meta::rpc
