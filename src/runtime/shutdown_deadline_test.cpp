/*
 * Checks the watchdog's life cycle inside the test process, where a deadline that passed would end
 * the test run itself. The tests cover completion, racing arms and a plain drop, and count threads
 * by name to see that none stays behind.
 */
#include "src/runtime/shutdown_deadline.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "src/runtime/runtime_fixture.h"

namespace {

using namespace std::chrono_literals;
using qel::runtime::ShutdownDeadline;
using qel::runtime::testing::count_threads_named;
using qel::runtime::testing::settled_threads_named;

TEST(ShutdownDeadline, CompleteBeforeArmEndsBothThreads) {
  auto deadline = ShutdownDeadline::for_process(50ms);
  ASSERT_TRUE(deadline) << deadline.error().display();
  // Linux keeps 15 characters of a thread name, so "qel-shutdown-deadline" is looked up as
  // "qel-shutdown-de" and the signal thread as "qel-shutdown-si".
  EXPECT_EQ(count_threads_named("qel-shutdown-de"), 1);
  EXPECT_EQ(count_threads_named("qel-shutdown-si"), 1);
  std::move(*deadline).complete();
  EXPECT_EQ(settled_threads_named("qel-shutdown-de", 0), 0);
  EXPECT_EQ(settled_threads_named("qel-shutdown-si", 0), 0);
  // Well past the duration: no deadline ever ran, the process is still here.
  std::this_thread::sleep_for(100ms);
}

TEST(ShutdownDeadline, ConcurrentArmSendsOneMessage) {
  // An hour cannot pass during the test, so arming here never leads to exit status 124.
  auto deadline = ShutdownDeadline::create(1h);
  ASSERT_TRUE(deadline);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, trigger = deadline->trigger()] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < 100; ++k) trigger.arm();
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(deadline->arm_messages_sent(), 1u);
  std::move(*deadline).complete();  // armed, completed in time: no exit
  EXPECT_EQ(settled_threads_named("qel-shutdown-de", 0), 0);
}

TEST(ShutdownDeadline, UnarmedWatchdogEndsWhenEveryTriggerIsGone) {
  {
    auto deadline = ShutdownDeadline::create(50ms);
    ASSERT_TRUE(deadline);
    // Dropped without complete and never armed.
  }
  EXPECT_EQ(settled_threads_named("qel-shutdown-de", 0), 0);
}

}  // namespace
