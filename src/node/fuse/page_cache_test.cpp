#include "src/node/fuse/page_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qel::node::fuse::page_cache {
namespace {

using vfs::PageCacheIdentity;
using namespace std::chrono_literals;

PageCacheIdentity id(std::string text, std::uint64_t n) { return {std::move(text), n}; }

TEST(PageCacheTables, KeepOnlyWhileTheIdentityStaysTheSame) {
  ActiveCachedViews views;
  PageCacheIdentities ids;
  // First open: admitted, nothing to keep; second with the same identity keeps.
  ASSERT_TRUE(views.admit(7, 1, id("v", 1)));
  EXPECT_FALSE(ids.observe(7, id("v", 1)));
  ASSERT_TRUE(views.admit(7, 2, id("v", 1)));
  EXPECT_TRUE(ids.observe(7, id("v", 1)));
  // A different identity while handles of the old view are open: refused,
  // and the record goes.
  EXPECT_FALSE(views.admit(7, 3, id("v", 2)));
  EXPECT_FALSE(ids.observe(7, std::nullopt));
  views.release(7, 1);
  views.release(7, 2);
  ASSERT_TRUE(views.admit(7, 3, id("v", 2)));
  EXPECT_FALSE(ids.observe(7, id("v", 2)));
  EXPECT_TRUE(ids.observe(7, id("v", 2)));
}

TEST(PageCacheTables, RecordableIdentitiesAndBounds) {
  PageCacheIdentities ids;
  EXPECT_FALSE(ids.observe(1, PageCacheIdentity{std::nullopt, 0}));
  EXPECT_TRUE(ids.observe(1, PageCacheIdentity{std::nullopt, 0}));
  EXPECT_FALSE(ids.observe(1, PageCacheIdentity{std::nullopt, 7}));  // not recordable
  EXPECT_FALSE(ids.observe(1, PageCacheIdentity{std::nullopt, 7}));
  EXPECT_FALSE(ids.observe(2, id(std::string(kMaxTextBytes, 'x'), 1)));
  EXPECT_TRUE(ids.observe(2, id(std::string(kMaxTextBytes, 'x'), 1)));
  EXPECT_FALSE(ids.observe(3, id(std::string(kMaxTextBytes + 1, 'x'), 1)));
  // A new text evicts the oldest text record to stay within the byte bound.
  EXPECT_FALSE(ids.observe(4, id("y", 1)));
  EXPECT_FALSE(ids.observe(2, id(std::string(kMaxTextBytes, 'x'), 1)));

  ActiveCachedViews views;
  EXPECT_FALSE(views.admit(1, 1, PageCacheIdentity{std::nullopt, 3}));
  for (std::uint64_t h = 0; h < kMaxMembers; ++h) ASSERT_TRUE(views.admit(h % 8, h, id("", 0)));
  EXPECT_FALSE(views.admit(9, 1u << 30, id("", 0)));
}

TEST(PageCacheTables, GatesOrderWritersBeforeLaterReadersAndLeaveWhenIdle) {
  InodeCacheGates gates;
  auto a = gates.acquire(3);
  a->lock().lock_shared();
  auto w = gates.acquire(3);
  auto writer = std::async(std::launch::async, [&] {
    w->lock().lock();
    w->lock().unlock();
  });
  // Once the writer is queued: a reader arriving later must wait behind it.
  const bool queued = w->lock().wait_queued(1, 60s);
  if (!queued) a->lock().unlock_shared();
  ASSERT_TRUE(queued);
  auto r = gates.acquire(3);
  EXPECT_FALSE(r->lock().try_lock_shared());  // a writer waits first
  a->lock().unlock_shared();
  writer.get();
  EXPECT_TRUE(r->lock().try_lock_shared());
  r->lock().unlock_shared();
  EXPECT_EQ(gates.tracked(), 1u);
  a.reset();
  w.reset();
  r.reset();
  EXPECT_EQ(gates.tracked(), 0u);
}

// Readers queued behind a writer are let in by the writer's unlock itself,
// all together: none has to wake to admit the next, so a later reader finds
// no queue.
TEST(PageCacheTables, ReadersWaitingBehindAWriterAreAdmittedTogetherByItsUnlock) {
  GateLock lock;
  lock.lock();
  std::vector<std::thread> readers;
  std::atomic<int> inside{0};
  std::promise<void> leave_now;
  std::shared_future<void> leave = leave_now.get_future().share();
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      lock.lock_shared();
      ++inside;
      leave.wait();
      lock.unlock_shared();
    });
  }
  ASSERT_TRUE(lock.wait_queued(8, 60s));  // all eight wait behind the writer
  EXPECT_EQ(inside.load(), 0);
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
  leave_now.set_value();
  for (auto& t : readers) t.join();
  EXPECT_EQ(inside.load(), 8);
  // And a writer still waits for every reader to leave.
  lock.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    lock.lock();
    wrote = true;
    lock.unlock();
  });
  ASSERT_TRUE(lock.wait_queued(1, 60s));
  EXPECT_FALSE(wrote.load());
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());
}

}  // namespace
}  // namespace qel::node::fuse::page_cache
