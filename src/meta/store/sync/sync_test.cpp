/*
 * Runs each synchronization primitive against real threads: a semaphore that serves waiters in
 * order, a bounded queue, a one-value channel and two kinds of wake-up. The blocking cases follow
 * one pattern: start a thread that must wait, give it time to get there, change the state that
 * frees it, then join before checking results. The short sleeps only give a wrong early return
 * time to show itself. Deadlines of a second or more bound a wait that is expected to succeed,
 * while 5ms deadlines are meant to run out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "src/meta/store/sync/bounded_queue.h"
#include "src/meta/store/sync/notify.h"
#include "src/meta/store/sync/one_shot.h"
#include "src/meta/store/sync/semaphore.h"

namespace qel::meta::store::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FifoSemaphore, LargeWaiterHoldsBackLaterSmallOnes) {
  auto sem = FifoSemaphore::create(10);
  Permits held;
  ASSERT_TRUE(sem->try_acquire(8, held));
  std::atomic<int> order{0};
  // A plain int is enough, because it is read only after the join.
  int big_at = -1;
  std::thread big([&] {
    Permits p;
    AcquireError e;
    ASSERT_TRUE(sem->acquire_until(10, *qel::clock::system_clock(), Clock::now() + 5s, p, e));
    big_at = order++;
  });
  // Wait until the big request is queued; a small one must not pass it.
  while (sem->available() != 2 || [&] {
    // A probe that succeeds shows the big request is not queued yet; the permit goes out of scope
    // before the next round, so the probe does not use up capacity.
    Permits t;
    return sem->try_acquire(1, t);
  }()) {
    std::this_thread::sleep_for(1ms);
  }
  Permits small;
  EXPECT_FALSE(sem->try_acquire(1, small));
  // Returning 8 to the 2 still free gives exactly the 10 the big request needs.
  held.release();
  big.join();
  EXPECT_EQ(big_at, 0);
  // The big thread's permits went back when its local p was destroyed.
  EXPECT_EQ(sem->available(), 10u);
}

TEST(FifoSemaphore, DeadlineAndClose) {
  auto sem = FifoSemaphore::create(1);
  Permits a;
  ASSERT_TRUE(sem->try_acquire(1, a));
  // The deadline is on the given clock: the wait ends once that clock
  // passes it, not before.
  qel::clock::ManualClock manual;
  std::atomic<bool> timed_out{false};
  // Fixed before the thread starts, so the two advances count from the same origin however late
  // the thread runs: 29s falls short of 30s, and one more second reaches it.
  const auto deadline = manual.steady_now() + 30s;
  std::thread timed([&] {
    Permits b;
    AcquireError e{};
    EXPECT_FALSE(sem->acquire_until(1, manual, deadline, b, e));
    EXPECT_EQ(e, AcquireError::TimedOut);
    timed_out = true;
  });
  manual.advance(29s);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(timed_out.load());
  manual.advance(1s);
  timed.join();
  EXPECT_TRUE(timed_out.load());

  Permits b;
  std::thread waiter([&] {
    Permits c;
    AcquireError err;
    // The manual clock no longer moves, so only close can end this wait.
    EXPECT_FALSE(sem->acquire_until(1, manual, manual.steady_now() + 10s, c, err));
    EXPECT_EQ(err, AcquireError::Closed);
  });
  std::this_thread::sleep_for(10ms);
  sem->close();
  waiter.join();
  // Permits held across the close still return to the count, yet a new acquire is refused even
  // with one free.
  a.release();
  EXPECT_EQ(sem->available(), 1u);
  EXPECT_FALSE(sem->try_acquire(1, b));
}

TEST(BoundedQueue, FullBlocksProducersAndCloseDrains) {
  BoundedQueue<int> q(2);
  int v = 1;
  ASSERT_TRUE(q.push(v));
  v = 2;
  ASSERT_TRUE(q.push(v));
  std::atomic<bool> third{false};
  std::thread producer([&] {
    // The queue holds 2 items, so this third push has to wait for the pop below.
    int x = 3;
    EXPECT_TRUE(q.push(x));
    third = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(third.load());
  std::optional<int> out;
  ASSERT_EQ(q.pop_until(Clock::now() + 1s, out), BoundedQueue<int>::PopStatus::Item);
  EXPECT_EQ(*out, 1);
  producer.join();
  EXPECT_TRUE(third.load());
  // Closed only after the producer is joined, so its push of 3 cannot meet a closed queue.
  q.close();
  int refused = 9;
  EXPECT_FALSE(q.push(refused));
  // A refused push leaves the caller's value intact.
  EXPECT_EQ(refused, 9);
  // Items queued before the close are still delivered, then the end.
  EXPECT_EQ(q.try_pop(), 2);
  // Clears the 1 left from the earlier pop, so the 3 checked below must come from the next one.
  out.reset();
  ASSERT_EQ(q.pop_until(Clock::now() + 1s, out), BoundedQueue<int>::PopStatus::Item);
  EXPECT_EQ(*out, 3);
  EXPECT_EQ(q.pop_until(Clock::now() + 1s, out), BoundedQueue<int>::PopStatus::Closed);
}

TEST(BoundedQueue, PopTimesOut) {
  BoundedQueue<int> q(1);
  std::optional<int> out;
  EXPECT_EQ(q.pop_until(Clock::now() + 5ms, out), BoundedQueue<int>::PopStatus::TimedOut);
}

TEST(OneShot, WaitCallbackAndDroppedSender) {
  {
    auto [tx, rx] = OneShot<int>::make();
    std::thread t([tx = std::move(tx)]() mutable { tx.send(7); });
    EXPECT_EQ(rx.wait(), 7);
    t.join();
  }
  {
    auto [tx, rx] = OneShot<int>::make();
    std::optional<int> got;
    bool called = false;
    // Registered before the send, so the callback must not run yet and must have run by the time
    // send returns.
    rx.on_complete([&](std::optional<int> v) {
      called = true;
      got = v;
    });
    EXPECT_FALSE(called);
    tx.send(5);
    EXPECT_TRUE(called);
    EXPECT_EQ(got, 5);
  }
  {
    auto [tx, rx] = OneShot<int>::make();
    // The reverse order: the value is already there, so on_complete delivers it before returning.
    tx.send(3);
    std::optional<int> got;
    rx.on_complete([&](std::optional<int> v) { got = v; });
    EXPECT_EQ(got, 3);
  }
  {
    auto pair = OneShot<int>::make();
    auto rx = std::move(pair.second);
    { auto drop = std::move(pair.first); }
    // Destroying the sender unsent ends the wait with no value instead of blocking.
    EXPECT_EQ(rx.wait(), std::nullopt);
  }
}

TEST(Wake, KeepsOnePendingSignal) {
  Wake w;
  w.notify();
  w.notify();
  EXPECT_TRUE(w.wait_until(Clock::now() + 1s));
  // The two notifies merged into one signal, which the first wait consumed.
  EXPECT_FALSE(w.wait_until(Clock::now() + 5ms));
}

TEST(Broadcast, WakesAllAndNotificationAfterTicketIsNotLost) {
  Broadcast b;
  auto t = b.ticket();
  b.notify_all();
  EXPECT_TRUE(b.wait_until(t, Clock::now() + 1s));
  EXPECT_FALSE(b.wait_until(b.ticket(), Clock::now() + 5ms));
  std::atomic<int> woken{0};
  std::vector<std::thread> ws;
  // One ticket taken before the threads start, so a thread that begins waiting after notify_all
  // still sees the notification.
  const auto t2 = b.ticket();
  for (int i = 0; i < 3; ++i) {
    ws.emplace_back([&] {
      if (b.wait_until(t2, Clock::now() + 5s)) ++woken;
    });
  }
  std::this_thread::sleep_for(10ms);
  b.notify_all();
  for (auto& w : ws) w.join();
  EXPECT_EQ(woken.load(), 3);
}

}  // namespace
}  // namespace qel::meta::store::sync
