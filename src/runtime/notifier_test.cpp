// Waits that must end on their event, with no time passing: each case parks
// a waiter on a one-thread context, fires its event, and the context then
// runs only the handlers that are ready. A waiter that polls on a timer is
// still parked after that.

#include "src/runtime/notifier.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/clock/clock.h"
#include "src/runtime/services.h"
#include "src/runtime/shutdown_flag.h"

namespace {

using namespace std::chrono_literals;
using qel::runtime::Notifier;
using qel::runtime::Services;
using qel::runtime::ShutdownReceiver;
using qel::runtime::ShutdownSender;
using qel::runtime::ShutdownTimings;
using Result = qel_error::Result<void>;

// Runs what is ready now; never waits for a timer.
void run_ready(asio::io_context& io) {
  io.restart();
  io.poll();
}

// A service that ends once it sees the flag.
asio::awaitable<Result> until_flag(ShutdownReceiver rx) {
  co_await qel::runtime::cancelled(std::move(rx));
  co_return Result{};
}

struct Case {
  std::string name;
  // Parks a waiter on `io`, which sets `done` when it ends; returns what
  // fires its event.
  std::function<std::function<void()>(asio::io_context& io, std::shared_ptr<bool> done)> park;
};

TEST(EventWait, WakesOnItsEventWithoutWaitingForASlice) {
  auto clock = std::make_shared<qel::clock::ManualClock>();
  const std::vector<Case> cases = {
      {"a notifier's change",
       [](asio::io_context& io, std::shared_ptr<bool> done) -> std::function<void()> {
         auto n = std::make_shared<Notifier>();
         asio::co_spawn(io, n->wait_change_for(n->version(), 1h),
                        [done, n](std::exception_ptr e) { *done = !e; });
         return [n] { n->notify(); };
       }},
      {"the shutdown flag ends a sleep",
       [clock](asio::io_context& io, std::shared_ptr<bool> done) -> std::function<void()> {
         auto flag = std::make_shared<ShutdownSender>();
         auto rx = std::make_shared<ShutdownReceiver>(flag->subscribe());
         asio::co_spawn(io, qel::runtime::sleep_or_shutdown(1h, *clock, *rx),
                        [done, rx](std::exception_ptr e, bool raised) { *done = !e && raised; });
         return [flag] { flag->set(true); };
       }},
      {"a sleep until a time on the injected clock",
       [clock](asio::io_context& io, std::shared_ptr<bool> done) -> std::function<void()> {
         auto flag = std::make_shared<ShutdownSender>();
         auto rx = std::make_shared<ShutdownReceiver>(flag->subscribe());
         const auto until = clock->steady_now() + 1h;
         asio::co_spawn(io, qel::runtime::sleep_until_or_shutdown(until, *clock, *rx),
                        [done, rx](std::exception_ptr e, bool raised) { *done = !e && raised; });
         return [flag] { flag->set(true); };
       }},
      {"a change, while waiting also for shutdown",
       [](asio::io_context& io, std::shared_ptr<bool> done) -> std::function<void()> {
         auto n = std::make_shared<Notifier>();
         auto flag = std::make_shared<ShutdownSender>();
         auto rx = std::make_shared<ShutdownReceiver>(flag->subscribe());
         asio::co_spawn(io, qel::runtime::wait_change_or_shutdown(*n, n->version(), *rx, 1h),
                        [done, n, flag, rx](std::exception_ptr e) { *done = !e; });
         return [n] { n->notify(); };
       }},
      {"shutdown, while waiting also for a change",
       [](asio::io_context& io, std::shared_ptr<bool> done) -> std::function<void()> {
         auto n = std::make_shared<Notifier>();
         auto flag = std::make_shared<ShutdownSender>();
         auto rx = std::make_shared<ShutdownReceiver>(flag->subscribe());
         asio::co_spawn(io, qel::runtime::wait_change_or_shutdown(*n, n->version(), *rx, 1h),
                        [done, n, rx](std::exception_ptr e) { *done = !e; });
         return [flag] { flag->set(true); };
       }},
      {"a change, while waiting until a due time",
       [clock](asio::io_context& io, std::shared_ptr<bool> done) -> std::function<void()> {
         auto n = std::make_shared<Notifier>();
         auto flag = std::make_shared<ShutdownSender>();
         auto rx = std::make_shared<ShutdownReceiver>(flag->subscribe());
         const auto until = clock->steady_now() + 1h;
         asio::co_spawn(io,
                        qel::runtime::wait_change_or_shutdown(*n, n->version(), *rx, until, *clock),
                        [done, n, flag, rx](std::exception_ptr e) { *done = !e; });
         return [n] { n->notify(); };
       }},
      {"shutdown, while waiting until a due time on the real clock",
       [](asio::io_context& io, std::shared_ptr<bool> done) -> std::function<void()> {
         auto n = std::make_shared<Notifier>();
         auto flag = std::make_shared<ShutdownSender>();
         auto rx = std::make_shared<ShutdownReceiver>(flag->subscribe());
         auto real = qel::clock::system_clock();
         const auto until = real->steady_now() + 1h;
         asio::co_spawn(io,
                        qel::runtime::wait_change_or_shutdown(*n, n->version(), *rx, until, *real),
                        [done, n, rx, real](std::exception_ptr e) { *done = !e; });
         return [flag] { flag->set(true); };
       }},
      {"the service set's stop once its services end",
       [clock](asio::io_context& io, std::shared_ptr<bool> done) -> std::function<void()> {
         auto stop = std::make_shared<Notifier>();
         Services set(io.get_executor());
         set.spawn(until_flag(set.subscribe()));
         set.spawn(until_flag(set.subscribe()));
         // The shutdown request is the notifier's change.
         auto request = [](std::shared_ptr<Notifier> n) -> asio::awaitable<Result> {
           co_await n->wait_change_for(n->version(), 1h);
           co_return Result{};
         };
         ShutdownTimings timings(10s, 1s);
         timings.clock = clock;
         asio::co_spawn(io, Services::run_with_shutdown(std::move(set), request(stop), {}, timings),
                        [done](std::exception_ptr e, Result r) { *done = !e && r.has_value(); });
         return [stop] { stop->notify(); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    auto done = std::make_shared<bool>(false);
    auto fire = c.park(io, done);
    run_ready(io);
    EXPECT_FALSE(*done) << "ended before its event";
    fire();
    run_ready(io);
    EXPECT_TRUE(*done) << "still parked after its event";
    // Whatever is left (a failed case's timers) ends with the context.
    io.stop();
  }
}

TEST(EventWait, ANotifierWaitEndsAfterItsSliceWithoutAChange) {
  asio::io_context io(1);
  Notifier n;
  std::optional<bool> failed;
  asio::co_spawn(io, n.wait_change_for(n.version(), 1ms),
                 [&](std::exception_ptr e) { failed = e != nullptr; });
  io.run_for(5s);  // ends once the wait has ended
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(*failed);
}

TEST(EventWait, AChangeBeforeTheWaitIsNotMissed) {
  asio::io_context io(1);
  Notifier n;
  const std::uint64_t seen = n.version();
  n.notify();
  bool done = false;
  asio::co_spawn(io, n.wait_change_for(seen, 1h), [&](std::exception_ptr e) { done = !e; });
  run_ready(io);
  EXPECT_TRUE(done);
}

// On the real clock a sleep is one timer to its deadline: the context runs
// a handful of handlers for it, not one every 10 ms.
TEST(EventWait, ASleepOnTheRealClockWakesAtItsDeadlineOnly) {
  asio::io_context io;
  ShutdownSender flag;
  ShutdownReceiver rx = flag.subscribe();
  auto clock = qel::clock::system_clock();
  std::optional<bool> raised;
  const auto start = clock->steady_now();
  asio::co_spawn(io, qel::runtime::sleep_or_shutdown(200ms, *clock, rx),
                 [&](std::exception_ptr e, bool r) {
                   if (!e) raised = r;
                 });
  const std::size_t handlers = io.run();
  ASSERT_TRUE(raised.has_value());
  EXPECT_FALSE(*raised);
  EXPECT_GE(clock->steady_now() - start, 200ms);
  // Slices of 10 ms would take at least 20.
  EXPECT_LE(handlers, 6u);
}

// The same for a wait for a change or shutdown until a due time, looped as
// its callers loop until their clock says the time has come.
TEST(EventWait, AChangeWaitOnTheRealClockWakesAtItsDueTimeOnly) {
  asio::io_context io;
  ShutdownSender flag;
  ShutdownReceiver rx = flag.subscribe();
  Notifier n;
  auto clock = qel::clock::system_clock();
  const auto start = clock->steady_now();
  const auto until = start + 200ms;
  bool ended = false;
  auto loop = [&]() -> asio::awaitable<void> {
    while (clock->steady_now() < until) {
      co_await qel::runtime::wait_change_or_shutdown(n, n.version(), rx, until, *clock);
    }
  };
  asio::co_spawn(io, loop(), [&](std::exception_ptr e) { ended = !e; });
  const std::size_t handlers = io.run();
  ASSERT_TRUE(ended);
  EXPECT_GE(clock->steady_now() - start, 200ms);
  // Slices of 10 ms would take at least 20.
  EXPECT_LE(handlers, 6u);
}

// Changes counted on another thread while waits start and end on a
// two-thread context without a strand: every wait ends on a change, none
// is lost between its registration and its timer wait (a lost one would
// sit out its hour).
TEST(EventWait, ChangesFromAnotherThreadEndEveryWait) {
  asio::io_context io(2);
  Notifier n;
  std::atomic<bool> finished{false};
  std::promise<bool> ended;
  auto waits = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 500; ++i) co_await n.wait_change_for(n.version(), 1h);
  };
  asio::co_spawn(io, waits(), [&](std::exception_ptr e) {
    finished = true;
    ended.set_value(!e);
  });
  std::thread notifying([&] {
    while (!finished) n.notify();
  });
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  notifying.join();
  EXPECT_TRUE(ended.get_future().get());
}

// A clock that moves only when told to still ends the wait once it passes
// the due time, though no event comes.
TEST(EventWait, AWaitUntilADueTimeFollowsAClockMovedByHand) {
  asio::io_context io;
  ShutdownSender flag;
  ShutdownReceiver rx = flag.subscribe();
  Notifier n;
  auto clock = std::make_shared<qel::clock::ManualClock>();
  const auto until = clock->steady_now() + 1h;
  bool ended = false;
  auto loop = [&]() -> asio::awaitable<void> {
    while (clock->steady_now() < until) {
      co_await qel::runtime::wait_change_or_shutdown(n, n.version(), rx, until, *clock);
    }
  };
  asio::co_spawn(io, loop(), [&](std::exception_ptr e) { ended = !e; });
  run_ready(io);
  ASSERT_FALSE(ended);
  clock->advance(1h);
  io.run_for(5s);  // ends once the loop has ended
  EXPECT_TRUE(ended);
}

}  // namespace
