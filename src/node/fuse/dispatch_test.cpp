#include "src/node/fuse/dispatch.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/clock/clock.h"

namespace qel::node::fuse::dispatch {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<FuseDispatch> pool(std::size_t workers, std::uint64_t max_tasks) {
  auto p = FuseDispatch::create(workers, max_tasks);
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

// Records the order in which jobs start.
struct Log {
  std::mutex mu;
  std::vector<int> order;
  void add(int i) {
    std::lock_guard lock(mu);
    order.push_back(i);
  }
};

TEST(FuseDispatch, TaskBoundWaitsAndDeadlineRefuses) {
  auto p = pool(2, 1);
  std::shared_ptr<FuseCompletion> held;
  FuseJob deferred;
  deferred.kind = FuseJob::Kind::Deferred;
  deferred.deferred = [&](std::shared_ptr<FuseCompletion> c, int) { held = std::move(c); };
  ASSERT_FALSE(p->submit_job_until(1, FuseAccess::Read, std::move(deferred), std::nullopt));
  // The deferred read still holds the only slot.
  auto late = p->submit_job_until(2, FuseAccess::Exclusive, FuseJob::of([] {}),
                                  qel::clock::system_clock()->steady_now() + 50ms);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->err, ETIMEDOUT);
  EXPECT_TRUE(static_cast<bool>(late->job.run));  // handed back
  held.reset();
  auto past = p->submit_job_until(2, FuseAccess::Read, FuseJob::of([] {}),
                                  qel::clock::system_clock()->steady_now() - 1ms);
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(past->err, ETIMEDOUT);
  p->close_and_drain();
  auto closed = p->submit_job_until(2, FuseAccess::Exclusive, FuseJob::of([] {}), std::nullopt);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->err, EIO);
}

// Every change of the accepted-task count is reported, acceptance and
// finish alike, with the count before and after.
TEST(FuseDispatch, ReportsEveryChangeOfTheAcceptedTasks) {
  auto p = pool(2, 4);
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  p->set_task_activity([&](std::uint64_t before, std::uint64_t after) {
    std::lock_guard lock(mu);
    seen.emplace_back(before, after);
  });
  p->set_task_activity([](std::uint64_t, std::uint64_t) { ADD_FAILURE() << "replaced"; });
  std::vector<std::shared_ptr<FuseCompletion>> held;
  for (std::uint64_t key : {1, 2}) {
    FuseJob d;
    d.kind = FuseJob::Kind::Deferred;
    d.deferred = [&](std::shared_ptr<FuseCompletion> c, int) { held.push_back(std::move(c)); };
    ASSERT_FALSE(p->submit_job_until(key, FuseAccess::Read, std::move(d), std::nullopt));
  }
  held.clear();  // both finish
  EXPECT_TRUE(p->run_borrowed(3, [] {}));
  p->wait_all_idle();
  std::lock_guard lock(mu);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {{0, 1}, {1, 2}, {2, 1},
                                                                     {1, 0}, {0, 1}, {1, 0}};
  EXPECT_EQ(seen, want);
}

TEST(FuseDispatch, ReadsBatchAndExclusiveTasksKeepArrivalOrder) {
  auto p = pool(4, 64);
  Log log;
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  auto blocker = [&, opened](int i) {
    return FuseJob::of([&, opened, i] {
      log.add(i);
      opened.wait();
    });
  };
  // Two reads run together; an exclusive task waits; a later read queues
  // behind it.
  ASSERT_FALSE(p->submit_job_until(7, FuseAccess::Read, blocker(1), std::nullopt));
  ASSERT_FALSE(p->submit_job_until(7, FuseAccess::Read, blocker(2), std::nullopt));
  ASSERT_FALSE(p->submit_job_until(7, FuseAccess::Exclusive, FuseJob::of([&] { log.add(3); }),
                                   std::nullopt));
  ASSERT_FALSE(
      p->submit_job_until(7, FuseAccess::Read, FuseJob::of([&] { log.add(4); }), std::nullopt));
  for (int i = 0; i < 100; ++i) {
    std::lock_guard lock(log.mu);
    if (log.order.size() == 2) break;
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(log.mu);
    EXPECT_EQ(log.order.size(), 2u);
  }
  gate.set_value();
  p->wait_all_idle();
  ASSERT_EQ(log.order.size(), 4u);
  EXPECT_EQ(log.order[2], 3);
  EXPECT_EQ(log.order[3], 4);
}

// A read the calling thread runs itself takes its turn only when no wait is
// needed, joins a read batch, and keeps a later change waiting until it ends.
TEST(FuseDispatch, HeldReadTurnOnlyWhenFreeAndOrderedWithChanges) {
  auto p = pool(2, 3);
  auto first = p->try_read_turn(9);
  ASSERT_TRUE(first.has_value());
  auto second = p->try_read_turn(9);  // joins the batch
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(p->in_flight(), 2u);
  std::atomic<bool> changed{false};
  p->submit_job(9, FuseJob::of([&] { changed = true; }));
  // A change waits behind the batch, so a third read may not pass it; the
  // pool is full as well.
  EXPECT_FALSE(p->try_read_turn(9).has_value());
  EXPECT_FALSE(p->try_read_turn(10).has_value());
  first.reset();
  EXPECT_FALSE(changed.load());
  second.reset();  // the batch ends: the change runs
  p->wait_all_idle();
  EXPECT_TRUE(changed.load());
  // Held exclusively: refused; free again afterwards.
  std::promise<void> release;
  auto opened = release.get_future().share();
  std::promise<void> started;
  p->submit_job(9, FuseJob::of([&, opened] {
                  started.set_value();
                  opened.wait();
                }));
  started.get_future().wait();
  EXPECT_FALSE(p->try_read_turn(9).has_value());
  release.set_value();
  p->wait_all_idle();
  EXPECT_TRUE(p->try_read_turn(9).has_value());
  EXPECT_EQ(p->in_flight(), 0u);
  p->close_and_drain();
  EXPECT_FALSE(p->try_read_turn(9).has_value());
}

// Reads that run on their callers' threads and changes on the workers, on
// a few shared keys from many threads at once: a change never overlaps a
// read or another change of its key, the bound holds, every task finishes,
// and the reported changes of the task count add up to zero.
TEST(FuseDispatch, ConcurrentReadTurnsAndChangesKeepEachKeyExclusive) {
  constexpr std::uint64_t kMax = 6;
  auto p = pool(3, kMax);
  std::atomic<std::int64_t> reported{0};
  std::atomic<std::uint64_t> peak{0};
  p->set_task_activity([&](std::uint64_t before, std::uint64_t after) {
    reported += static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before);
  });
  // Per key: readers inside (>= 0) or -1 while a change runs.
  std::array<std::atomic<int>, 3> inside{};
  std::atomic<int> overlaps{0};
  std::atomic<int> changes{0};
  auto note_peak = [&] {
    auto n = p->in_flight();
    auto seen = peak.load();
    while (n > seen && !peak.compare_exchange_weak(seen, n)) {
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const std::uint64_t key = static_cast<std::uint64_t>((t + i) % 3);
        if (i % 8 == 0) {
          p->submit_job(key, FuseJob::of([&, key] {
                          if (inside[key].exchange(-1) != 0) ++overlaps;
                          std::this_thread::yield();
                          inside[key].store(0);
                          ++changes;
                        }));
          continue;
        }
        if (auto turn = p->try_read_turn(key)) {
          note_peak();
          if (inside[key].fetch_add(1) < 0) ++overlaps;
          std::this_thread::yield();
          inside[key].fetch_sub(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  p->wait_all_idle();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(changes.load(), 6 * 50);
  EXPECT_LE(peak.load(), kMax);
  EXPECT_EQ(p->in_flight(), 0u);
  EXPECT_EQ(reported.load(), 0);
}

TEST(FuseDispatch, FailingJobIsFinishedAndDrainRunsWaitingTasks) {
  auto p = pool(1, 64);
  std::atomic<int> ran{0};
  p->submit_job(3, FuseJob::of([] { throw std::runtime_error("boom"); }));
  for (int i = 0; i < 10; ++i) p->submit_job(3, FuseJob::of([&] { ran.fetch_add(1); }));
  p->close_and_drain();
  EXPECT_EQ(ran.load(), 10);
  EXPECT_EQ(p->in_flight(), 0u);
}

TEST(FuseDispatch, BorrowedTurnWaitsForTheKey) {
  auto p = pool(2, 64);
  std::promise<void> release;
  auto opened = release.get_future().share();
  std::atomic<bool> first_done{false};
  p->submit_job(5, FuseJob::of([&, opened] {
                  opened.wait();
                  first_done = true;
                }));
  auto borrowed = std::async(std::launch::async, [&] {
    bool saw = false;
    EXPECT_TRUE(p->run_borrowed(5, [&] { saw = first_done.load(); }));
    return saw;
  });
  EXPECT_EQ(borrowed.wait_for(30ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(borrowed.get());
}

TEST(FuseDispatch, PayloadCopiesAreBounded) {
  auto p = pool(1, 64);
  std::vector<std::uint8_t> mib(1048576, 1);
  EXPECT_EQ(p->copy_write_input(std::vector<std::uint8_t>(kWriteInputLimit + 1)).error(), E2BIG);
  std::vector<std::unique_ptr<FuseWriteInput>> held;
  for (int i = 0; i < 32; ++i) held.push_back(std::move(*p->copy_write_input(mib)));
  auto next = std::async(std::launch::async, [&] { return p->copy_write_input(mib).has_value(); });
  EXPECT_EQ(next.wait_for(30ms), std::future_status::timeout);
  held.pop_back();
  EXPECT_TRUE(next.get());
}

}  // namespace
}  // namespace qel::node::fuse::dispatch
