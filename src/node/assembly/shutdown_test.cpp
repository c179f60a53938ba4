/*
 * Drives the node's shutdown inside the test process with recorded steps, and once in a helper
 * process that hangs. The in-process tests pass a shutdown task that is already finished, so
 * stopping begins at once, and run serve_until_shutdown to its end on a runtime through block_on.
 * They check the order of the steps, which error survives and that the clock's references come
 * back. The helper test sends a real SIGTERM and looks at the exit code. A table test of the
 * registration budget stands by itself.
 */
#include "src/node/assembly/shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/testing/log_capture.h"
#include "src/node/assembly/common.h"
#include "src/node/bridge/bridge.h"
#include "src/runtime/executor/executor_asio.h"
#include "src/runtime/signals.h"

extern char** environ;

namespace qel::node::assembly::shutdown {
namespace {

using namespace std::chrono_literals;
using qel_error::Error;
using qel_error::Status;

// Runs during static initialisation, before a test creates a runtime: threads inherit the signal
// mask of the thread that starts them.
const bool kSignalsBlocked = qel::runtime::block_shutdown_signals().has_value();

Error failure(const std::string& what) {
  return Error::coded(qel_error::code::IO_OTHER, what + " failed");
}

struct Case {
  const char* name;
  bool service_fails;        // a service ends with an error during the stop
  // These are positions in the drain order (`order` below), not in the order of adding: 2 is
  // "fuse" and 4 is "stores".
  std::vector<int> failing;  // indexes of failing drain steps
  const char* want;          // message of the node's result, "" for success
};

TEST(Drain, RunsEveryStepInOrderAndKeepsTheFirstError) {
  (void)kSignalsBlocked;
  // With {2, 4} "fuse" fails before "stores", so its message is the one kept. In the last case the
  // service has failed before any step runs, so its error beats those of steps 0 and 2.
  const Case cases[] = {
      {"clean", false, {}, ""},
      {"two steps fail", false, {2, 4}, "fuse failed"},
      {"last step fails", false, {5}, "local api failed"},
      {"service error wins", true, {0, 2}, "service failed"},
  };
  auto rt = qel::node::runtime::Runtime::create({});
  ASSERT_TRUE(rt.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> ran;
    // Steps run on the runtime's threads while the vector belongs to the test thread, hence the
    // lock.
    auto record = [&](std::string s) {
      std::lock_guard lock(mu);
      ran.push_back(std::move(s));
    };
    DrainPlan plan;
    // Added out of order: the phases decide.
    const std::pair<Phase, const char*> steps[] = {
        {Phase::LocalApi, "local api"},
        {Phase::Connectors, "connectors"},
        {Phase::Dfs, "dfs"},
        {Phase::FuseMounts, "fuse"},
        {Phase::DfsStores, "stores"},
        {Phase::OwnerFsMountManager, "mount manager"},
    };
    const std::vector<std::string> order = {"connectors", "mount manager", "fuse",
                                            "dfs",        "stores",        "local api"};
    for (const auto& [phase, name] : steps) {
      std::string n = name;
      const auto at = std::find(order.begin(), order.end(), n) - order.begin();
      const bool fails = std::find(c.failing.begin(), c.failing.end(), at) != c.failing.end();
      // The step records itself before it fails, so failing steps show up in `ran` too. Its
      // coroutine reads the captures from the closure stored in the plan, which must outlive the
      // run; `record` is held by reference and has to last until block_on returns.
      plan.add(phase, {n, [&record, n, fails]() -> asio::awaitable<Status> {
                         record(n);
                         if (fails) co_return std::unexpected(failure(n));
                         co_return Status{};
                       }});
    }
    plan.on_close_admission([&] { record("close admission"); });

    qel::runtime::Services services(rt->handle().executor());
    const bool service_fails = c.service_fails;
    // The receiver and the flag go in as parameters because this lambda is a temporary: captures
    // would be gone before the coroutine resumes.
    services.spawn(
        [](qel::runtime::ShutdownReceiver rx, bool fails) -> qel::runtime::Services::Task {
          co_await qel::runtime::cancelled(std::move(rx));
          if (fails)
            co_return std::unexpected(Error::coded(qel_error::code::IO_OTHER, "service failed"));
          co_return Status{};
        }(services.subscribe(), service_fails));
    // A shutdown task that is finished from the start, so the stop begins without a signal.
    auto now = []() -> qel::runtime::Services::Task { co_return Status{}; };
    auto hook = [&] {
      // serve_until_shutdown never calls close_admission on its plan; that is the hook's part. The
      // hook uses the test's plan, while the call below gets a copy.
      plan.close_admission();
      record("arm");
    };
    // Events of the previous case would otherwise be counted with this one's "node.ready".
    qel_testing::clear_log_events();
    qel::runtime::ShutdownTimings timings;
    timings.grace = 2s;
    timings.abort_wait = 100ms;
    auto result = qel::node::bridge::block_on<void>(
        rt->handle(), serve_until_shutdown(std::move(services), now(), hook, plan,
                                           ReadyInfo{true, false, "/s", "r", "g"}, timings));
    // The hook's two entries come before every drain step, and the six steps are expected in full
    // in each case, failures included.
    std::vector<std::string> want = {"close admission", "arm"};
    want.insert(want.end(), order.begin(), order.end());
    EXPECT_EQ(ran, want);
    EXPECT_EQ(qel_testing::log_events_named("node.ready").size(), 1u);
    const auto failed = qel_testing::log_events_named("node.shutdown_failed");
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().display();
      EXPECT_TRUE(failed.empty());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.want);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_NE(failed[0].field("error")->find(c.want), std::string::npos);
    }
  }
}

// A coroutine that awaits the drain with the default timings, as the node
// does, gives back every reference to the process clock that the timings
// took: one lost reference frees the clock while the process still holds it.
TEST(Drain, TheDefaultTimingsGiveBackTheirClock) {
  auto rt = qel::node::runtime::Runtime::create({});
  ASSERT_TRUE(rt.has_value());
  // Keeps the clock alive should a reference be lost.
  const auto held = qel::clock::system_clock();
  // The baseline includes `held` and whatever the runtime has taken, so only references taken
  // after this point can change the result.
  const long before = held.use_count();
  long after = 0;
  auto caller = [](qel::runtime::Services services,
                   const std::shared_ptr<const qel::clock::Clock>* clock,
                   long* seen) -> asio::awaitable<Status> {
    auto now = []() -> qel::runtime::Services::Task { co_return Status{}; };
    std::function<void()> hook;
    DrainPlan plan;
    ReadyInfo ready;
    // The default timings are a temporary of this expression and are destroyed when it ends, so
    // the count read on the next line must already be back at the baseline. The empty hook and
    // plan have to be accepted as well.
    auto result = co_await serve_until_shutdown(std::move(services), now(), hook, plan, ready);
    *seen = clock->use_count();
    co_return result;
  };
  qel::runtime::Services services(rt->handle().executor());
  services.spawn([](qel::runtime::ShutdownReceiver rx) -> qel::runtime::Services::Task {
    co_await qel::runtime::cancelled(std::move(rx));
    co_return Status{};
  }(services.subscribe()));
  auto result =
      qel::node::bridge::block_on<void>(rt->handle(), caller(std::move(services), &held, &after));
  EXPECT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(after, before);
}

TEST(Drain, RegistrationBudgetFollowsTheRequestTimeout) {
  // The budget stays between 10 s and 60 s: a timeout of 1 s still gets 10 s, 5 s gets 15 s, and
  // 30 s and 100 s both end at 60 s.
  const std::pair<std::chrono::milliseconds, std::chrono::seconds> cases[] = {
      {1000ms, 10s}, {5000ms, 15s}, {30000ms, 60s}, {100000ms, 60s}};
  for (const auto& [timeout, budget] : cases) {
    EXPECT_EQ(initial_registration_budget(timeout), budget);
  }
  // The largest duration there is: arithmetic that enlarged it before applying the upper bound
  // would overflow.
  EXPECT_EQ(initial_registration_budget(std::chrono::nanoseconds::max()), 60s);
}

// The drain helper hangs in a drain step; the watchdog, armed by the hook
// at SIGTERM, ends it with 124.
TEST(Drain, AHangingStepEndsTheProcessWith124) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  // A spawned process inherits the signal mask, and this one has SIGTERM blocked since start-up.
  // The empty mask lets the helper begin with nothing blocked.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::string path = QEL_DRAIN_HELPER;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(spawned, 0);
  ::close(out[1]);
  char buf[16] = {};
  // Blocks until the helper has written, so the signal is not sent too early. As the parent's
  // write end is closed, a helper that dies first gives end of file, and the read returns 0 and
  // not a hang.
  ASSERT_GT(::read(out[0], buf, sizeof buf), 0);  // "ready"
  ::close(out[0]);
  const auto sent = qel::clock::system_clock()->steady_now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  pid_t done = 0;
  // waitpid with WNOHANG returns 0 while the helper still runs. The 20 s limit turns a watchdog
  // that never fires into a test failure instead of an endless wait.
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         qel::clock::system_clock()->steady_now() - sent < 20s) {
    std::this_thread::sleep_for(10ms);
  }
  // The helper is killed and reaped before the test fails, so no process is left behind.
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "helper did not exit";
  }
  // Death by the signal itself would also end the wait but carries no exit code, so a normal exit
  // is required before 124 is compared.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 124);
}

}  // namespace
}  // namespace qel::node::assembly::shutdown
