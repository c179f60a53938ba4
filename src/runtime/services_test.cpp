/*
 * Drives a service set on a real multi-threaded runtime with small coroutines as services: some
 * wait for the flag, some end or fail by themselves, some ignore it. Most tests fill a set, move
 * it into `run_with_shutdown` through `block_on`, and then check the returned error, counters the
 * services touched and the log records. Logging starts only after standard error is captured, and
 * must be shut down before the capture is read. Timings are real, so the delays set the order of
 * events and the polling loops allow for tasks that end after the result.
 */
#include "src/runtime/services.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "lib/logging/logging.h"
#include "src/runtime/runtime_fixture.h"

namespace {

using namespace std::chrono_literals;
using qel::runtime::cancelled;
using qel::runtime::Services;
using qel::runtime::ShutdownReceiver;
using qel::runtime::ShutdownTimings;
using qel::runtime::testing::StderrCapture;
using qel::runtime::testing::TestRuntime;
using qel_error::Error;
using Result = qel_error::Result<void>;

// The timer lives in the coroutine frame. Cancelling the task makes the wait throw, which is how
// an aborted service unwinds from here.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A shutdown operation that never completes by itself.
asio::awaitable<Result> never() {
  // An hour outlasts any test here; `run_with_shutdown` aborts this operation once a service's end
  // has decided the shutdown.
  co_await sleep_for(1h);
  co_return Result{};
}

// Takes `r` by value so that it lives in the coroutine frame until the delay is over.
asio::awaitable<Result> after(std::chrono::steady_clock::duration d, Result r) {
  co_await sleep_for(d);
  co_return r;
}

// A well-behaved service: waits for the flag, then returns `r`.
asio::awaitable<Result> until_cancelled(ShutdownReceiver rx, std::atomic<int>* stopped, Result r) {
  co_await cancelled(std::move(rx));
  // `stopped` is a raw pointer and may be null; a counter passed here must outlive the task, which
  // holds because the tests wait for the set to stop first.
  if (stopped) stopped->fetch_add(1);
  co_return r;
}

std::unexpected<Error> fail(const char* text) {
  return std::unexpected(Error::coded(qel_error::code::RUNTIME_INTERNAL, text));
}

// Log records of one level and event in captured output.
int count_events(const std::string& out, const std::string& level, const std::string& msg) {
  std::istringstream lines(out);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which
    // `is_object` rejects, so stray output is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == msg && j.value("level", "") == level) ++n;
  }
  return n;
}

// Logging to a captured standard error for the length of one test.
class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture comes before logging is set up, so that the records land in the temporary file.
    capture_.emplace();
    qel_logging::config::LoggingConfig config;
    config.level = qel_logging::Level::Info;
    auto guard = qel_logging::init::init_process_logging(config, {"qel-test", "t1"});
    ASSERT_TRUE(guard) << guard.error().display();
    guard_.emplace(std::move(*guard));
  }
  // Ends both logging and the capture, so a test calls it once, after its last logged action, and
  // keeps the string if it needs several counts.
  std::string logs() {
    guard_.reset();  // writes what is queued
    return capture_->finish();
  }
  void TearDown() override {
    // Logging goes first, so that records still queued are written while the capture is in place.
    // After `logs()` the guard is already empty and this does nothing.
    guard_.reset();
    capture_.reset();
  }

  std::optional<StderrCapture> capture_;
  std::optional<qel_logging::init::LoggingGuard> guard_;
};

using ServicesTest = LoggedTest;

// With no running task the first pass of the wait loop decides at once, without waiting for
// `never()`.
TEST_F(ServicesTest, EmptySetEndsAtOnceAsUnexpectedExit) {
  TestRuntime rt;
  int steps = 0;
  Result r =
      rt.block_on(Services::run_with_shutdown(Services(rt.executor()), never(), [&] { ++steps; }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "service exited unexpectedly");
  EXPECT_EQ(r.error().code(), qel_error::code::IO_OTHER);
  EXPECT_EQ(steps, 1);
  // The clean-stop record is written even though the result is an error: only a join error or a
  // forced stop suppresses it.
  EXPECT_EQ(count_events(logs(), "INFO", "services.stopped"), 1);
}

TEST_F(ServicesTest, ServiceEndingByItselfStopsTheOthers) {
  TestRuntime rt;
  Services set(rt.executor());
  std::atomic<int> stopped{0};
  // Starts true so that the check below also fails if the step never runs.
  bool flag_at_step = true;
  ShutdownReceiver probe = set.subscribe();
  set.spawn(until_cancelled(set.subscribe(), &stopped, Result{}));
  set.spawn(until_cancelled(set.subscribe(), &stopped, Result{}));
  // Even a successful end counts as the cause while the set is serving. The two others then see
  // the flag and return, so `stopped` reaches 2.
  set.spawn(after(5ms, Result{}));  // returns success while serving
  Result r = rt.block_on(
      Services::run_with_shutdown(std::move(set), never(), [&] { flag_at_step = probe.value(); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "service exited unexpectedly");
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_FALSE(flag_at_step) << "the step runs before the flag is raised";
  EXPECT_TRUE(probe.value());
}

TEST_F(ServicesTest, ShutdownRequestStopsServicesCleanly) {
  TestRuntime rt;
  Services set(rt.executor());
  std::atomic<int> stopped{0};
  for (int i = 0; i < 4; ++i) set.spawn(until_cancelled(set.subscribe(), &stopped, Result{}));
  Result r = rt.block_on(Services::run_with_shutdown(std::move(set), after(5ms, Result{})));
  EXPECT_TRUE(r) << r.error().display();
  EXPECT_EQ(stopped.load(), 4);
  const std::string out = logs();
  EXPECT_EQ(count_events(out, "INFO", "services.stopped"), 1) << out;
  EXPECT_EQ(count_events(out, "ERRO", "process.shutdown_forced"), 0);
}

TEST_F(ServicesTest, CauseOfShutdown) {
  struct Case {
    const char* name;
    std::function<void(Services&)> fill;
    // A factory, because an awaitable can be run only once and should be created for the case that
    // uses it.
    std::function<asio::awaitable<Result>()> shutdown;
    std::string message;
  };
  const Case cases[] = {
      {"shutdown operation fails", [](Services&) {},
       [] { return after(1ms, fail("listener broke")); }, "listener broke"},
      {"service fails", [](Services& s) { s.spawn(after(1ms, fail("disk gone"))); },
       [] { return never(); }, "disk gone"},
      {"service throws",
       [](Services& s) {
         // The lambda is called at once and its closure dies with this statement, while the
         // coroutine runs on. It therefore captures nothing; the coroutines below take their state
         // as parameters for the same reason.
         s.spawn([]() -> asio::awaitable<Result> {
           co_await sleep_for(1ms);
           throw std::runtime_error("boom");
         }());
       },
       [] { return never(); }, "service task ended abnormally: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRuntime rt;
    Services set(rt.executor());
    // This companion ends with success after the flag, so no join error arises to replace the
    // cause under test.
    set.spawn(until_cancelled(set.subscribe(), nullptr, Result{}));
    c.fill(set);
    Result r = rt.block_on(Services::run_with_shutdown(std::move(set), c.shutdown()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(ServicesTest, LastJoinErrorWins) {
  TestRuntime rt;
  Services set(rt.executor());
  auto first_done = std::make_shared<std::atomic<bool>>(false);
  set.spawn(
      [](ShutdownReceiver rx, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<Result> {
        co_await cancelled(std::move(rx));
        done->store(true);
        co_return fail("first to fail");
      }(set.subscribe(), first_done));
  set.spawn(
      [](ShutdownReceiver rx, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<Result> {
        co_await cancelled(std::move(rx));
        while (!done->load()) co_await sleep_for(1ms);
        // `done` is set just before the first service returns, not after its end is recorded. The
        // extra 30 ms lets that end be queued first, so that this error is the last one seen.
        co_await sleep_for(30ms);
        co_return fail("last to fail");
      }(set.subscribe(), first_done));
  Result r = rt.block_on(Services::run_with_shutdown(std::move(set), after(1ms, fail("cause"))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "last to fail");
  // A join error replaces the cause, and nothing reports a clean stop.
  EXPECT_EQ(count_events(logs(), "INFO", "services.stopped"), 0);
}

TEST_F(ServicesTest, ServicesIgnoringTheFlagAreAbortedAfterTheGrace) {
  TestRuntime rt;
  Services set(rt.executor());
  // Shared rather than on the stack, because an aborted task may still be unwinding when the
  // result is returned.
  auto aborted = std::make_shared<std::atomic<int>>(0);
  // Fails first: the cause, discarded by the forced result.
  set.spawn(after(1ms, fail("failed before shutdown")));
  // Ignores the flag but can be cancelled.
  set.spawn([](std::shared_ptr<std::atomic<int>> n) -> asio::awaitable<Result> {
    try {
      co_await sleep_for(1h);
    } catch (...) {
      n->fetch_add(1);
      // Rethrown so that the supervisor sees the exception and records the task as cancelled.
      throw;
    }
    co_return Result{};
  }(aborted));
  // Ignores cancellation too: keeps running past the abort wait.
  set.spawn([]() -> asio::awaitable<Result> {
    for (int i = 0; i < 100; ++i) {
      try {
        co_await sleep_for(10ms);
      } catch (...) {
      }
    }
    co_return Result{};
  }());
  // A grace of 50 ms, then at most 100 ms for the aborted tasks. Once the grace has run out the
  // result is the timeout, even if every task ends within the second wait.
  const ShutdownTimings timings{50ms, 100ms};
  Result r = rt.block_on(Services::run_with_shutdown(std::move(set), never(), {}, timings));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "service shutdown exceeded deadline; tasks aborted");
  EXPECT_EQ(r.error().code(), qel_error::code::IO_TIMEOUT);
  // The abort reached the cancellable task (it may finish after the result).
  for (int i = 0; i < 1000 && aborted->load() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(aborted->load(), 1);
  const std::string out = logs();
  EXPECT_EQ(count_events(out, "ERRO", "process.shutdown_forced"), 1) << out;
  EXPECT_EQ(count_events(out, "INFO", "services.stopped"), 0);
}

TEST_F(ServicesTest, DroppingTheSetAbortsItsTasks) {
  TestRuntime rt;
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    Services set(rt.executor());
    for (int i = 0; i < 3; ++i) {
      set.spawn([](std::shared_ptr<std::atomic<int>> n) -> asio::awaitable<Result> {
        // Counts in its destructor, so the coroutine is counted whether it returns, throws or has
        // its frame destroyed.
        struct Count {
          std::shared_ptr<std::atomic<int>> n;
          ~Count() { n->fetch_add(1); }
        } count{std::move(n)};
        co_await sleep_for(1h);
        co_return Result{};
      }(ended));
    }
    // One waits on the flag: released when the set (its sending side) goes,
    // or aborted with the others if that comes first.
    set.spawn(
        [](ShutdownReceiver rx, std::shared_ptr<std::atomic<int>> n) -> asio::awaitable<Result> {
          struct Count {
            std::shared_ptr<std::atomic<int>> n;
            ~Count() { n->fetch_add(1); }
          } count{std::move(n)};
          co_await cancelled(std::move(rx));
          co_return Result{};
        }(set.subscribe(), ended));
    // Gives the coroutines time to start: `Count` exists only once a body is running, and a task
    // dropped before that would not be counted.
    rt.block_on(sleep_for(5ms));
  }
  // Aborting is only posted to the strands, so the ends arrive later; this polls for up to 500 x 2
  // ms, one second.
  for (int i = 0; i < 500 && ended->load() < 4; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(ended->load(), 4);
}

TEST_F(ServicesTest, RunStopsOnSigterm) {
  TestRuntime rt;
  Services set(rt.executor());
  std::atomic<int> stopped{0};
  set.spawn(until_cancelled(set.subscribe(), &stopped, Result{}));
  // Blocked in every thread, so it stays pending until the listener reads it.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // The signal was sent before `run` registers its listener, so this also checks that an early
  // SIGTERM is not lost.
  Result r = rt.block_on(Services::run(std::move(set)));
  EXPECT_TRUE(r) << r.error().display();
  EXPECT_EQ(stopped.load(), 1);
  // The name is given in the 15-byte form the kernel keeps.
  EXPECT_EQ(qel::runtime::testing::settled_threads_named("qel-shutdown-si", 0), 0)
      << "the signal thread ends with its last listener";
}

}  // namespace
