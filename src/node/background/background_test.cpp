/*
 * Tests the job runner, the tick loop and the local API watch. A fake DFS counts its calls and
 * returns fixed values, so a test can steer a writeback to skipped, committed or idle and read
 * that back from the metrics. Time for the tick comes from a manual clock, while the waits for its
 * effects use real time. The coroutines run on a real runtime, except in one case that polls an
 * `io_context` by hand to show that no timer is involved.
 */
#include "src/node/background/background.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <optional>
#include <thread>

#include "src/node/runtime/runtime.h"
#include "src/runtime/executor/executor_asio.h"

namespace {

using namespace std::chrono_literals;
using namespace qel::node::background;
using qel_error::Result;

Result<std::uint64_t> failing(const char* text) {
  return qel_error::fail(qel_error::code::IO_OTHER, text);
}

TEST(DrainAll, RunsEveryJobAndReportsTheFirstError) {
  int ran = 0;
  DrainJob jobs[] = {
      [&]() -> Result<std::uint64_t> { return ++ran, 3; },
      [&]() { return ++ran, failing("A"); },
      [&]() { return ++ran, failing("B"); },
  };
  auto r = drain_all(jobs);
  EXPECT_EQ(ran, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "A");
  DrainJob fine[] = {[] { return Result<std::uint64_t>(1); },
                     [] { return Result<std::uint64_t>(0); }};
  EXPECT_EQ(drain_all(fine).value(), (std::vector<std::uint64_t>{1, 0}));
}

// The counters are atomic because the jobs run on pool threads while the test thread reads them.
// The fixed results decide the outcome: `progress_writeback` gives 2, which is recorded as
// committed, and `writeback_pending` gives 0, recorded as idle.
struct FakeDfs final : BackgroundDfs {
  std::atomic<bool> ready{false};
  std::atomic<int> progress{0}, pending{0}, releases{0}, owners{0}, locks{0};
  std::atomic<bool> releases_fail{false};
  Result<bool> writeback_ready() override { return ready.load(); }
  Result<std::uint64_t> progress_writeback() override { return ++progress, 2; }
  Result<std::uint64_t> writeback_pending() override { return ++pending, 0; }
  Result<std::uint64_t> retry_pending_remote_releases(std::chrono::milliseconds budget) override {
    ++releases;
    if (budget != 250ms) return failing("wrong budget");
    return releases_fail ? failing("release retry failed") : Result<std::uint64_t>(0);
  }
  Result<std::uint64_t> reap_expired_peer_owner_handles() override { return ++owners, 4; }
  Result<std::uint64_t> reap_expired_peer_lock_sessions() override { return ++locks, 0; }
};

// Polls up to 500 times with 10 ms pauses, about 5 s of real time, then looks one last time. A
// true result ends it early, so a passing test waits little.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Runs one tick loop on a real runtime. The completion handler writes to `ended` through `this`,
// so `stop` has to see the loop end before the fixture is destroyed.
struct Tick {
  qel::node::runtime::Runtime rt = qel::node::runtime::Runtime::create({}).value();
  qel_metrics::Registry reg;
  std::shared_ptr<FakeDfs> dfs = std::make_shared<FakeDfs>();
  std::shared_ptr<qel::clock::ManualClock> clock = std::make_shared<qel::clock::ManualClock>(
      std::chrono::system_clock::time_point{}, std::chrono::steady_clock::time_point{} + 1h);
  WritebackPassMetrics metrics = WritebackPassMetrics::register_in(reg).value();
  qel::runtime::ShutdownSender flag;
  std::promise<qel_error::Status> ended;

  void start(std::shared_ptr<PressureNotification> pressure) {
    DfsBackgroundTickInputs in{dfs, 2000ms, metrics, std::move(pressure), clock};
    asio::co_spawn(qel::runtime::unwrap(rt.handle().executor()),
                   run_dfs_background_tick(std::move(in), flag.subscribe()),
                   [this](std::exception_ptr, qel_error::Status s) { ended.set_value(s); });
  }
  std::uint64_t passes(const char* trigger, const char* outcome) const {
    return metrics.passes.with_labels({trigger, outcome}).get();
  }
  void stop() {
    flag.set(true);
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
};

TEST(DfsBackgroundTick, WithoutAWritePipelineOnlyHousekeepingRuns) {
  Tick t;
  EXPECT_EQ(qel_metrics::encode_text(t.reg)->find(
                R"(qel_dfs_writeback_passes_total{trigger="notify",outcome="skipped"} 0)") !=
                std::string::npos,
            true);
  t.start(nullptr);
  // The pause also lets the loop read its start time. Were the clock moved first, the first run
  // would be due at 10 s instead of 5 s.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t.dfs->releases, 0);  // the first run comes 5 s after start
  t.clock->advance(5s);
  // The lock sessions are the last of the three jobs, so this count shows that the run got through
  // all of them.
  ASSERT_TRUE(eventually([&] { return t.dfs->locks == 1; }));
  // Skips two intervals at once, yet one run follows, since the loop sets the next due time from
  // the current time: due at 10 s, run at 15 s, next at 20 s.
  t.clock->advance(10s);
  ASSERT_TRUE(eventually([&] { return t.dfs->locks == 2; }));
  EXPECT_EQ(t.dfs->pending + t.dfs->progress, 0);
  t.stop();
}

TEST(DfsBackgroundTick, PressureAndTimerPassesAreCountedByOutcome) {
  Tick t;
  auto pressure = std::make_shared<PressureNotification>();
  t.start(pressure);
  // Not ready: skipped, no pass.
  pressure->notify();
  ASSERT_TRUE(eventually([&] { return t.passes("notify", "skipped") == 1; }));
  EXPECT_EQ(t.dfs->progress, 0);
  t.dfs->ready = true;
  pressure->notify();
  ASSERT_TRUE(eventually([&] { return t.passes("notify", "committed") == 1; }));
  EXPECT_EQ(t.dfs->progress, 1);
  // The timer pass finds nothing to commit.
  t.clock->advance(2s);
  ASSERT_TRUE(eventually([&] { return t.passes("timer", "idle") == 1; }));
  // A failing first housekeeping job does not stop the others.
  t.dfs->releases_fail = true;
  // Now at 5 s both housekeeping and the second timer pass, due at 4 s, are ready. Their order is
  // random, so the checks look only at housekeeping.
  t.clock->advance(3s);
  ASSERT_TRUE(eventually([&] { return t.dfs->locks == 1; }));
  EXPECT_EQ(t.dfs->releases, 1);
  EXPECT_EQ(t.dfs->owners, 1);
  t.stop();
}

// The tick parks on the pressure signal: a signal (and the shutdown flag)
// wakes it without a slice of time passing. The context runs only what is
// ready, so a tick that looked again after a timer would still be parked.
TEST(DfsBackgroundTick, APressureSignalWakesTheTickWithoutWaitingForASlice) {
  asio::io_context io;
  qel_metrics::Registry reg;
  // `ready` stays false, so a signal ends as skipped before anything is offloaded, and polling the
  // context is enough to see it.
  auto dfs = std::make_shared<FakeDfs>();
  auto clock = std::make_shared<qel::clock::ManualClock>(
      std::chrono::system_clock::time_point{}, std::chrono::steady_clock::time_point{} + 1h);
  auto metrics = WritebackPassMetrics::register_in(reg).value();
  auto pressure = std::make_shared<PressureNotification>();
  qel::runtime::ShutdownSender flag;
  std::optional<qel_error::Status> ended;
  DfsBackgroundTickInputs in{dfs, 2000ms, metrics, pressure, clock};
  asio::co_spawn(io, run_dfs_background_tick(std::move(in), flag.subscribe()),
                 [&](std::exception_ptr, qel_error::Status s) { ended = s; });
  const auto skipped = [&] { return metrics.passes.with_labels({"notify", "skipped"}).get(); };
  for (int round = 1; round <= 3; ++round) {
    // `poll` can leave the context stopped when it runs out of work, and a stopped context runs
    // nothing until `restart`.
    io.restart();
    io.poll();
    EXPECT_EQ(skipped(), static_cast<std::uint64_t>(round - 1));
    pressure->notify();
    io.restart();
    io.poll();
    EXPECT_EQ(skipped(), static_cast<std::uint64_t>(round)) << "round " << round;
  }
  flag.set(true);
  io.restart();
  io.poll();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended);
}

TEST(LocalApiWatch, TheServersEndStopsTheNode) {
  auto rt = qel::node::runtime::Runtime::create({}).value();
  qel::runtime::ShutdownSender flag;
  std::atomic<bool> finished{false};
  std::promise<qel_error::Status> ended;
  asio::co_spawn(qel::runtime::unwrap(rt.handle().executor()),
                 run_local_api_watch([&] { return finished.load(); }, qel::clock::system_clock(),
                                     flag.subscribe()),
                 [&](std::exception_ptr, qel_error::Status s) { ended.set_value(s); });
  auto f = ended.get_future();
  // With `finished` false the watch must outlast several of its 100 ms sleeps.
  EXPECT_EQ(f.wait_for(300ms), std::future_status::timeout);
  finished = true;
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  auto s = f.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "local SDK service exited unexpectedly");
  EXPECT_EQ(s.error().code(), qel_error::code::IO_OTHER);
}

}  // namespace
