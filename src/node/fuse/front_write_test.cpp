#include "src/node/fuse/front_write.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace qel::node::fuse::front_write {
namespace {

using namespace std::chrono_literals;

// A queue whose writes wait on a switch and fail on demand.
struct Bench {
  std::shared_ptr<Gates> gates = std::make_shared<Gates>();
  std::unique_ptr<FrontWriteQueue> q;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int running = 0;  // writes that have started
  int fail_err = 0;
  std::vector<std::uint64_t> written;

  explicit Bench(std::uint64_t admitted) {
    q = FrontWriteQueue::create(admitted, *total_limit_for(admitted), gates);
  }
  WriteJob job(std::uint64_t tag) {
    return [this, tag](const std::vector<std::uint8_t>&) {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      if (fail_err) return fail_err;
      written.push_back(tag);
      return 0;
    };
  }
  // Waits until `n` writes have started; false after `within`.
  bool wait_running(int n, std::chrono::milliseconds within) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, within, [&] { return running >= n; });
  }
  void set_hold(bool h) {
    std::lock_guard lock(mu);
    hold = h;
    cv.notify_all();
  }
  void set_fail(int e) {
    std::lock_guard lock(mu);
    fail_err = e;
  }
  // Admits `len` bytes for `ino`; the future answers the acknowledgement.
  std::future<int> admit(std::uint64_t ino, std::size_t len, std::uint64_t tag = 0) {
    auto p = std::make_shared<std::promise<int>>();
    auto f = p->get_future();
    std::vector<std::uint8_t> data(len);
    q->admit(ino, ino * 10, data, job(tag), [p](int err) { p->set_value(err); });
    return f;
  }
};

bool ready(std::future<int>& f) { return f.wait_for(50ms) == std::future_status::ready; }

TEST(FrontWriteQueue, Limits) {
  EXPECT_FALSE(total_limit_for(0).has_value());
  EXPECT_EQ(*total_limit_for(8388608), 9437184u);
  EXPECT_EQ(*total_limit_for(1073741824), 1073741824u + 33554432u);
  EXPECT_FALSE(total_limit_for(UINT64_MAX).has_value());
}

TEST(FrontWriteQueue, AdmissionOutcomes) {
  Bench b(800);  // 900 bytes in all
  b.set_hold(true);
  auto too_large = b.admit(1, 801);
  EXPECT_EQ(too_large.get(), E2BIG);
  auto a = b.admit(1, 800, 1);
  EXPECT_EQ(a.get(), 0);  // acknowledged before it is written
  auto waits = b.admit(1, 100, 2);
  EXPECT_FALSE(ready(waits));
  auto total = b.admit(2, 100);
  EXPECT_EQ(total.get(), EAGAIN);
  EXPECT_EQ(b.q->outcome_count(Outcome::RejectedTotalBytes), 1u);
  b.set_hold(false);
  EXPECT_EQ(waits.get(), 0);
  EXPECT_EQ(b.q->wait(std::nullopt), 0);
  EXPECT_EQ(b.written, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(b.q->outcome_count(Outcome::Admitted), 1u);
  EXPECT_EQ(b.q->outcome_count(Outcome::Waited), 1u);
  EXPECT_EQ(b.q->outcome_count(Outcome::RejectedTooLarge), 1u);
  EXPECT_EQ(b.q->close(), 0);
  EXPECT_EQ(b.admit(1, 1).get(), EIO);
  EXPECT_EQ(b.q->outcome_count(Outcome::RejectedClosing), 1u);
}

TEST(FrontWriteQueue, KeptFailureRefusesTheFileAndBlocksWaitingWrites) {
  Bench b(800);
  b.set_fail(ENOSPC);
  EXPECT_EQ(b.admit(1, 700, 1).get(), 0);
  EXPECT_EQ(b.q->wait(1), ENOSPC);
  EXPECT_EQ(b.admit(1, 10).get(), ENOSPC);
  EXPECT_EQ(b.q->outcome_count(Outcome::RejectedFileError), 1u);
  // Other files go on; one that must wait behind the written-off bytes is refused.
  b.set_fail(0);
  EXPECT_EQ(b.admit(2, 50, 2).get(), 0);
  EXPECT_EQ(b.admit(3, 150).get(), EAGAIN);
  EXPECT_EQ(b.q->outcome_count(Outcome::RejectedRetainedFailure), 1u);
  EXPECT_EQ(b.q->wait(std::nullopt), 0);  // the failed file holds nothing up

  // Recovery clears the failure; the kept write is tried again first.
  auto p = std::make_shared<std::promise<std::pair<bool, int>>>();
  b.q->recover(1, b.q->take_control_lease(true), [p](CallbackGuard g, bool failed, int err) {
    EXPECT_TRUE(g.held());
    p->set_value({failed, err});
  });
  auto outcome = p->get_future().get();
  EXPECT_FALSE(outcome.first);
  EXPECT_EQ(b.written, (std::vector<std::uint64_t>{2, 1}));

  // A failure still kept at close is its result; the file's entries are dropped.
  b.set_fail(EIO);
  EXPECT_EQ(b.admit(4, 10).get(), 0);
  EXPECT_EQ(b.q->wait(4), EIO);
  EXPECT_EQ(b.q->close(), EIO);
}

TEST(FrontWriteQueue, AWaitCoversItsInodesRunningQueuedAndFailedWrites) {
  Bench b(800);
  b.set_hold(true);
  EXPECT_EQ(b.admit(1, 100, 1).get(), 0);
  ASSERT_TRUE(b.wait_running(1, 60s));  // running, no longer queued
  EXPECT_EQ(b.admit(1, 100, 2).get(), 0);
  auto running = std::async(std::launch::async, [&] { return b.q->wait(1); });
  auto mount = std::async(std::launch::async, [&] { return b.q->wait(std::nullopt); });
  EXPECT_EQ(b.q->wait(2), 0);  // another inode has nothing to wait for
  EXPECT_EQ(running.wait_for(30ms), std::future_status::timeout);
  EXPECT_EQ(mount.wait_for(0ms), std::future_status::timeout);
  b.set_fail(EIO);
  b.set_hold(false);
  EXPECT_EQ(running.get(), EIO);
  EXPECT_EQ(b.q->wait(1), EIO);  // kept, with nothing left running
  b.set_fail(0);
  auto p = std::make_shared<std::promise<bool>>();
  b.q->recover(1, b.q->take_control_lease(true),
               [p](CallbackGuard, bool failed, int) { p->set_value(failed); });
  EXPECT_FALSE(p->get_future().get());
  EXPECT_EQ(b.q->wait(1), 0);
  EXPECT_EQ(mount.get(), 0);
  EXPECT_EQ(b.written, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(b.q->close(), 0);
}

TEST(FrontWriteQueue, ReleaseDropsEntriesAndAnswersWaitingOnes) {
  Bench b(800);
  b.set_hold(true);
  EXPECT_EQ(b.admit(1, 800).get(), 0);  // executing, held
  ASSERT_TRUE(b.wait_running(1, 60s));
  auto queued = b.admit(1, 50);
  EXPECT_FALSE(ready(queued));
  b.q->remove_for_release(1, 10, true);
  EXPECT_EQ(queued.get(), EIO);
  b.set_hold(false);
  EXPECT_EQ(b.q->close(), 0);
}

TEST(FrontWriteQueue, ControlLeasesAreBoundedForFlushAndFsyncOnly) {
  Bench b(100);
  std::vector<std::unique_ptr<ControlLease>> leases;
  for (std::uint64_t i = 0; i < kControlLeaseLimit; ++i)
    leases.push_back(b.q->take_control_lease(true));
  EXPECT_EQ(b.q->take_control_lease(true), nullptr);
  EXPECT_NE(b.q->take_control_lease(false), nullptr);  // release is never refused
  EXPECT_EQ(b.q->outcome_count(Outcome::RejectedControl), 1u);
  leases.pop_back();
  EXPECT_NE(b.q->take_control_lease(true), nullptr);
}

TEST(Gates, RecoverAndExclusiveOrdering) {
  Gates g;
  auto shared = g.acquire({5}, false);
  std::atomic<bool> recovered{false};
  g.recover(5, [&](CallbackGuard guard) {
    recovered = true;
    (void)guard;
  });
  EXPECT_FALSE(recovered.load());  // behind the shared holder
  // A shared request on the inode waits behind the queued recovery.
  auto later = std::async(std::launch::async, [&] { return g.acquire({5}, false); });
  ASSERT_TRUE(g.wait_blocked(1, 60s));
  EXPECT_EQ(later.wait_for(30ms), std::future_status::timeout);
  // A whole-mount exclusive request does not hold the recovery back.
  auto mount = std::async(std::launch::async, [&] { return g.acquire({}, true); });
  ASSERT_TRUE(g.wait_blocked(2, 60s));
  shared.release();
  EXPECT_TRUE(recovered.load());
  auto mount_guard = mount.get();
  EXPECT_EQ(later.wait_for(30ms), std::future_status::timeout);
  mount_guard.release();
  EXPECT_TRUE(later.get().held());
}

TEST(Gates, LockFreeSharedHoldsHoldBackEveryKindOfWriter) {
  Gates g;
  auto reader = g.acquire({7}, false);
  auto writer = std::async(std::launch::async, [&] { return g.acquire({7}, true); });
  ASSERT_TRUE(g.wait_blocked(1, 60s));
  EXPECT_EQ(writer.wait_for(30ms), std::future_status::timeout);
  std::atomic<bool> recovered{false};
  g.recover(7, [&](CallbackGuard guard) {
    recovered = true;
    (void)guard;
  });
  EXPECT_FALSE(recovered.load());
  auto mount = std::async(std::launch::async, [&] { return g.acquire({}, true); });
  ASSERT_TRUE(g.wait_blocked(2, 60s));
  // While a whole-mount request waits, readers of other inodes wait too.
  auto other = std::async(std::launch::async, [&] { return g.acquire({8}, false); });
  ASSERT_TRUE(g.wait_blocked(3, 60s));
  EXPECT_FALSE(recovered.load());
  EXPECT_EQ(mount.wait_for(30ms), std::future_status::timeout);
  reader.release();
  EXPECT_TRUE(recovered.load());  // the mount request does not hold a recovery back
  auto mount_guard = mount.get();
  EXPECT_EQ(writer.wait_for(30ms), std::future_status::timeout);
  EXPECT_EQ(other.wait_for(0ms), std::future_status::timeout);
  mount_guard.release();
  EXPECT_TRUE(writer.get().held());
  EXPECT_TRUE(other.get().held());
}

// Threads take every kind of hold on a few inodes at once; each hold checks
// that nothing it excludes is held beside it.
TEST(Gates, HoldsExcludeWhatTheyMustUnderContention) {
  Gates g;
  constexpr std::uint64_t kInodes = 3;
  std::array<std::atomic<int>, kInodes> shared{}, exclusive{};
  std::atomic<int> mount_shared{0}, mount_exclusive{0}, faults{0};
  auto check = [&](bool bad) {
    if (bad) faults.fetch_add(1);
  };
  // Each hold lasts a few turns of the scheduler, so that holds overlap.
  auto linger = [] {
    for (int k = 0; k < 3; ++k) std::this_thread::yield();
  };
  auto worker = [&](unsigned seed) {
    std::uint64_t x = seed * 2654435761u + 1;
    for (int i = 0; i < 3000; ++i) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      std::uint64_t ino = (x >> 33) % kInodes + 1;
      switch ((x >> 40) % 16) {
        case 0: {  // the whole mount, exclusive
          auto guard = g.acquire({}, true);
          check(mount_exclusive.fetch_add(1) != 0 || mount_shared.load() != 0);
          linger();
          for (std::uint64_t k = 0; k < kInodes; ++k) {
            check(shared[k].load() != 0 || exclusive[k].load() != 0);
          }
          mount_exclusive.fetch_sub(1);
          break;
        }
        case 1: {  // the whole mount, shared
          auto guard = g.acquire({}, false);
          mount_shared.fetch_add(1);
          linger();
          check(mount_exclusive.load() != 0);
          mount_shared.fetch_sub(1);
          break;
        }
        case 2:
        case 3: {  // one inode, exclusive
          auto guard = g.acquire({ino}, true);
          check(exclusive[ino - 1].fetch_add(1) != 0 || mount_exclusive.load() != 0);
          linger();
          check(shared[ino - 1].load() != 0);
          exclusive[ino - 1].fetch_sub(1);
          break;
        }
        case 4: {  // two inodes, exclusive
          std::uint64_t other = ino % kInodes + 1;
          auto guard = g.acquire({ino, other}, true);
          for (auto k : {ino, other}) {
            check(exclusive[k - 1].fetch_add(1) != 0 || shared[k - 1].load() != 0);
          }
          for (auto k : {ino, other}) exclusive[k - 1].fetch_sub(1);
          break;
        }
        default: {  // one inode, shared
          auto guard = g.acquire({ino}, false);
          shared[ino - 1].fetch_add(1);
          linger();
          check(exclusive[ino - 1].load() != 0 || mount_exclusive.load() != 0);
          shared[ino - 1].fetch_sub(1);
          break;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 6; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace qel::node::fuse::front_write
