#include "src/runtime/gate.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "lib/clock/clock.h"
#include "src/runtime/gate_async.h"
#include "src/runtime/runtime_fixture.h"

namespace {

using namespace std::chrono_literals;
using qel::runtime::Gate;
using qel::runtime::GatePass;
using qel::runtime::testing::TestRuntime;

// Every wait of a test on another thread ends by this bound.
constexpr auto kBound = 30s;

TEST(GateTest, EnterAfterCloseIsRefusedAndPassesOutStayValid) {
  Gate gate;
  auto a = gate.try_enter();
  auto b = gate.try_enter();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(gate.inside(), 2u);
  EXPECT_FALSE(gate.is_closed());

  gate.close();
  gate.close();  // idempotent
  EXPECT_TRUE(gate.is_closed());
  EXPECT_FALSE(gate.try_enter());
  EXPECT_EQ(gate.inside(), 2u);

  // Moving a pass hands the one entry over; leave is idempotent.
  GatePass moved = std::move(*a);
  a.reset();
  EXPECT_EQ(gate.inside(), 2u);
  moved.leave();
  moved.leave();
  EXPECT_EQ(gate.inside(), 1u);
  b.reset();
  EXPECT_EQ(gate.inside(), 0u);
  EXPECT_FALSE(gate.try_enter());
  EXPECT_TRUE(gate.close_and_wait(*qel::clock::system_clock(), Gate::kNoDeadline));
}

TEST(GateTest, ClosedWaitWakesOnTheLastLeaveNotBefore) {
  // The manual clock never moves: only the last leave can end the wait.
  qel::clock::ManualClock clock;
  Gate gate;
  auto first = gate.try_enter();
  auto last = gate.try_enter();
  ASSERT_TRUE(first && last);
  std::atomic<bool> returned{false};
  auto waited = std::async(std::launch::async, [&] {
    const bool r = gate.close_and_wait(clock, clock.steady_now() + 1h);
    returned = true;
    return r;
  });
  // The waiter closes the gate itself.
  while (!gate.is_closed()) std::this_thread::yield();
  EXPECT_FALSE(gate.try_enter());
  first.reset();
  EXPECT_FALSE(returned.load());  // one pass is still out
  last.reset();
  ASSERT_EQ(waited.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(waited.get());
}

TEST(GateTest, ClosedWaitEndsAtItsDeadlineWithPassesStillOut) {
  qel::clock::ManualClock clock;
  Gate gate;
  auto held = gate.try_enter();
  ASSERT_TRUE(held);
  // Already past: answers at once.
  EXPECT_FALSE(gate.close_and_wait(clock, clock.steady_now()));

  const auto deadline = clock.steady_now() + 5s;
  auto waited =
      std::async(std::launch::async, [&] { return gate.close_and_wait(clock, deadline); });
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
  clock.advance(5s);
  ASSERT_EQ(waited.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  EXPECT_EQ(gate.inside(), 1u);
  held.reset();
  EXPECT_TRUE(gate.close_and_wait(clock, clock.steady_now()));
}

TEST(GateTest, AsyncWaitParksTheCoroutineUntilTheLastLeave) {
  TestRuntime runtime(2);
  qel::clock::ManualClock clock;
  Gate gate;
  auto held = gate.try_enter();
  ASSERT_TRUE(held);
  auto waited = asio::co_spawn(
      runtime.executor(), qel::runtime::close_and_wait_async(gate, clock, clock.steady_now() + 1h),
      asio::use_future);
  while (!gate.is_closed()) std::this_thread::yield();
  EXPECT_FALSE(gate.try_enter());
  // A leave from a thread outside the runtime wakes the coroutine.
  std::thread([p = std::move(*held)]() mutable { p.leave(); }).join();
  held.reset();
  ASSERT_EQ(waited.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(waited.get());
}

TEST(GateTest, AsyncWaitEndsAtItsDeadline) {
  TestRuntime runtime(2);
  qel::clock::ManualClock clock;
  auto gate = std::make_unique<Gate>();
  auto held = gate->try_enter();
  ASSERT_TRUE(held);
  auto waited = asio::co_spawn(
      runtime.executor(), qel::runtime::close_and_wait_async(*gate, clock, clock.steady_now() + 2s),
      asio::use_future);
  while (!gate->is_closed()) std::this_thread::yield();
  clock.advance(2s);
  ASSERT_EQ(waited.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  // The pass outlives its gate.
  gate.reset();
  held.reset();
}

TEST(GateTest, NoPassIsOutOnceTheWaitHasSeenTheLastLeave) {
  // Threads enter and leave in a loop while the gate closes: when the wait
  // returns, none of them is inside and none gets in again.
  Gate gate;
  std::atomic<int> active{0};
  std::atomic<int> entered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto pass = gate.try_enter();
        if (!pass) {
          std::this_thread::yield();
          continue;
        }
        active.fetch_add(1);
        entered.fetch_add(1);
        active.fetch_sub(1);
      }
    });
  }
  while (entered.load() < 100) std::this_thread::yield();
  ASSERT_TRUE(gate.close_and_wait(*qel::clock::system_clock(), Gate::kNoDeadline));
  EXPECT_EQ(active.load(), 0);
  const int at_close = entered.load();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(gate.try_enter());
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(entered.load(), at_close);
}

}  // namespace
