/*
 * Checks when a coroutine waiting in `cancelled` is let go: on a raised flag, a dropped sender or
 * an abort of the task, but not on a mere change to false. Waiters run on the test runtime while
 * the test body drives the sender, and promises with a five second limit turn a lost wake-up into
 * a failure instead of a hang.
 */
#include "src/runtime/shutdown_flag.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <future>
#include <optional>

#include "src/runtime/runtime_fixture.h"

namespace {

using namespace std::chrono_literals;
using qel::runtime::cancelled;
using qel::runtime::ShutdownReceiver;
using qel::runtime::ShutdownSender;
using qel::runtime::testing::TestRuntime;

TEST(ShutdownFlag, LateSubscriberCompletesAtOnce) {
  TestRuntime rt;
  ShutdownSender flag;
  flag.set(true);
  ShutdownReceiver late = flag.subscribe();
  EXPECT_TRUE(late.value());
  rt.block_on(cancelled(late));  // must not wait
}

TEST(ShutdownFlag, EveryReceiverWakesOnTheChange) {
  TestRuntime rt;
  ShutdownSender flag;
  std::atomic<int> woken{0};
  std::promise<void> all;
  constexpr int kWaiters = 32;
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(rt.executor(), cancelled(flag.subscribe()), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      // fetch_add returns the count before the addition, so the waiter that sees 31 is the last of
      // 32 and fulfils the promise once; a second set_value would throw.
      if (woken.fetch_add(1) + 1 == kWaiters) all.set_value();
    });
  }
  flag.set(false);  // a change to false wakes but does not release
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 0);
  flag.set(true);
  EXPECT_EQ(all.get_future().wait_for(5s), std::future_status::ready);
}

TEST(ShutdownFlag, DroppedSenderReleasesReceivers) {
  TestRuntime rt;
  std::optional<ShutdownSender> flag(std::in_place);
  ShutdownReceiver rx = flag->subscribe();
  std::promise<void> done;
  asio::co_spawn(rt.executor(), cancelled(rx), [&](std::exception_ptr) { done.set_value(); });
  std::this_thread::sleep_for(10ms);
  flag.reset();
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  // The receiver shares ownership of the state, so it stays readable after the sender is gone.
  // False shows that closing, not a raised flag, ended the wait.
  EXPECT_FALSE(rx.value());
}

TEST(ShutdownFlag, AbortedWaiterIsReleased) {
  TestRuntime rt;
  ShutdownSender flag;
  auto strand = asio::make_strand(rt.executor());
  asio::cancellation_signal signal;
  std::promise<bool> aborted;
  asio::co_spawn(strand, cancelled(flag.subscribe()),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   aborted.set_value(e != nullptr);
                 }));
  std::this_thread::sleep_for(10ms);
  // Emitting on the waiter's own strand keeps the cancellation from running at the same time as
  // the coroutine it cancels.
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto result = aborted.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get()) << "an aborted wait ends with operation_aborted";
  EXPECT_FALSE(flag.value());
}

}  // namespace
