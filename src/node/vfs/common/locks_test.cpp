/*
 * Exercises LockTable through its public calls: conflict rules, splitting and merging, limits, and
 * the life of a blocking request. Each table gets its own small limits for locks, waiters and
 * remembered ids, so a limit of 1 is reached within a call or two. Blocking requests run in
 * std::async threads; the test thread polls the table, then ends the wait by a release, a cancel
 * or an invalidation and reads the result from the future. Within a test the order of calls
 * matters, since stored outcomes decide later answers.
 */
#include "src/node/vfs/common/locks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <limits>
#include <thread>

namespace qel::node::vfs::locks {
namespace {

using types::FileLockOwner;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

FileLockOwner owner(std::uint64_t n, std::string key = "s") { return {std::move(key), n}; }
LockRequest req(FileLockOwner o, std::uint64_t start, std::uint64_t end, LockType type,
                LockKind kind = LockKind::Posix) {
  return LockRequest{std::move(o), start, end, 7, kind, type};
}
LockWaiterId wid(std::uint64_t n, std::string s = "s") { return {std::move(s), n}; }

TEST(LockTable, ConflictRules) {
  struct Case {
    const char* name;
    LockRequest held;
    LockRequest asked;
    bool conflicts;
  };
  const Case cases[] = {
      {"read/read", req(owner(1), 0, 9, LockType::ReadLock),
       req(owner(2), 0, 9, LockType::ReadLock), false},
      {"read/write", req(owner(1), 0, 9, LockType::ReadLock),
       req(owner(2), 5, 5, LockType::WriteLock), true},
      {"write/read", req(owner(1), 0, 9, LockType::WriteLock),
       req(owner(2), 9, 20, LockType::ReadLock), true},
      {"disjoint", req(owner(1), 0, 9, LockType::WriteLock),
       req(owner(2), 10, 20, LockType::WriteLock), false},
      {"own lock", req(owner(1), 0, 9, LockType::WriteLock),
       req(owner(1), 0, 9, LockType::WriteLock), false},
      {"other kind", req(owner(1), 0, 9, LockType::WriteLock),
       req(owner(2), 0, 9, LockType::WriteLock, LockKind::Flock), false},
      {"other session", req(owner(1, "a"), 0, 9, LockType::WriteLock),
       req(owner(1, "b"), 0, 9, LockType::WriteLock), true},
      {"unlock", req(owner(1), 0, 9, LockType::WriteLock), req(owner(2), 0, 9, LockType::Unlock),
       false},
      {"to the end", req(owner(1), 100, kMax, LockType::WriteLock),
       req(owner(2), kMax, kMax, LockType::ReadLock), true},
  };
  // A fresh table keeps the locks of one case out of the next. getlk is asked before the set
  // because it changes nothing, whereas a granted set would alter the table, and both must reach
  // the same verdict.
  for (const auto& c : cases) {
    LockTable t(16, 4, 16);
    ASSERT_TRUE(t.setlk_nonblocking(c.held).has_value()) << c.name;
    auto got = t.getlk(c.asked);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->has_value(), c.conflicts) << c.name;
    auto set = t.setlk_nonblocking(c.asked);
    EXPECT_EQ(set.has_value(), !c.conflicts) << c.name;
    if (c.conflicts) {
      EXPECT_EQ(set.error(), LockError::WouldBlock) << c.name;
    }
  }
}

// Owners 2 and 3 both start at 10, below the 50 of owner 1, so the sequence decides between them,
// and owner 2 locked first.
TEST(LockTable, GetlkReportsLowestStartThenOldest) {
  LockTable t(16, 4, 16);
  ASSERT_TRUE(t.setlk_nonblocking(req(owner(1), 50, 60, LockType::ReadLock)).has_value());
  ASSERT_TRUE(t.setlk_nonblocking(req(owner(2), 10, 60, LockType::ReadLock)).has_value());
  ASSERT_TRUE(t.setlk_nonblocking(req(owner(3), 10, 20, LockType::ReadLock)).has_value());
  auto c = t.getlk(req(owner(4), 0, 100, LockType::WriteLock));
  ASSERT_TRUE(c.has_value() && c->has_value());
  EXPECT_EQ((*c)->owner, owner(2));
  // The start 9 lies above the end 0, which is refused before any lock is looked at.
  EXPECT_EQ(t.getlk(req(owner(4), 9, 0, LockType::ReadLock)).error(), LockError::InvalidRange);
}

TEST(LockTable, SplitsAndMerges) {
  LockTable t(16, 4, 16);
  ASSERT_TRUE(t.setlk_nonblocking(req(owner(1), 0, 99, LockType::ReadLock)).has_value());
  // The write lock replaces the middle of the owner's own read lock, which leaves 0-39 and 60-99
  // around it.
  ASSERT_TRUE(t.setlk_nonblocking(req(owner(1), 40, 59, LockType::WriteLock)).has_value());
  auto h = t.held();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].type, LockType::ReadLock);
  EXPECT_EQ(h[0].start, 0u);
  EXPECT_EQ(h[0].end, 39u);
  EXPECT_EQ(h[1].start, 60u);  // read parts sort before the write lock
  // Both read parts come from one lock and keep its sequence.
  EXPECT_EQ(h[1].sequence, h[0].sequence);
  EXPECT_EQ(h[2].type, LockType::WriteLock);

  // The write locks 0-9 and 10-19 touch and become 0-19. The read lock 20-29 touches them too but
  // has another type, so it stays apart and sorts first, which puts the merged lock at index 1.
  LockTable m(16, 4, 16);
  ASSERT_TRUE(m.setlk_nonblocking(req(owner(1), 0, 9, LockType::WriteLock)).has_value());
  ASSERT_TRUE(m.setlk_nonblocking(req(owner(1), 10, 19, LockType::WriteLock)).has_value());
  ASSERT_TRUE(m.setlk_nonblocking(req(owner(1), 20, 29, LockType::ReadLock)).has_value());
  h = m.held();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].start, 0u);
  EXPECT_EQ(h[1].end, 19u);
}

TEST(LockTable, LimitsRefuseWithoutChange) {
  LockTable t(1, 1, 1);
  ASSERT_TRUE(t.setlk_nonblocking(req(owner(1), 0, 99, LockType::WriteLock)).has_value());
  // An unlock that splits the one lock in two would exceed the limit.
  EXPECT_EQ(t.setlk_nonblocking(req(owner(1), 40, 59, LockType::Unlock)).error(),
            LockError::NoLocks);
  ASSERT_EQ(t.held().size(), 1u);
  EXPECT_EQ(t.held()[0].end, 99u);
  // A lock of another owner cannot merge with the held one, so it would be a second entry.
  EXPECT_EQ(t.setlk_nonblocking(req(owner(2), 200, 300, LockType::ReadLock)).error(),
            LockError::NoLocks);
  // Remembered outcomes are bounded too.
  ASSERT_TRUE(t.cancel_waiter_with_outcome(wid(1)).has_value());
  // The first cancel stored its id although nothing was waiting, and that took the only place.
  EXPECT_EQ(t.cancel_waiter_with_outcome(wid(2)).error(), LockError::NoLocks);
}

TEST(LockTable, BlockingWaitDeadlockAndWake) {
  LockTable t(16, 4, 16);
  ASSERT_TRUE(t.setlk_nonblocking(req(owner(1), 0, 9, LockType::WriteLock)).has_value());
  ASSERT_TRUE(t.setlk_nonblocking(req(owner(2), 10, 19, LockType::WriteLock)).has_value());
  // Owner 1 asks for the range that owner 2 holds and has to sleep, which forms the first half of
  // the cycle.
  auto a = std::async(std::launch::async, [&] {
    return t.setlk_blocking(req(owner(1), 10, 19, LockType::WriteLock), wid(1));
  });
  while (!t.has_owner_activity(owner(1), LockKind::Posix).value() ||
         a.wait_for(std::chrono::milliseconds(20)) != std::future_status::timeout) {
  }
  // B waiting for A's lock would close the cycle.
  EXPECT_EQ(t.setlk_blocking(req(owner(2), 0, 9, LockType::WriteLock), wid(2)).error(),
            LockError::Deadlock);
  // A request that does not wait cannot close a cycle, so the same range gives WouldBlock here.
  EXPECT_EQ(t.setlk_nonblocking(req(owner(2), 0, 9, LockType::WriteLock)).error(),
            LockError::WouldBlock);
  // Dropping the locks of owner 2 wakes the sleeper, which finds no conflict on its next pass and
  // is granted.
  ASSERT_TRUE(t.release_posix_owner(owner(2)).has_value());
  EXPECT_TRUE(a.get().has_value());
  // The granted outcome is still stored, so using the id again counts as a duplicate. Once
  // acknowledged, the id is refused with Interrupted instead, and a cancel finds nothing waiting.
  EXPECT_EQ(t.setlk_blocking(req(owner(1), 10, 19, LockType::WriteLock), wid(1)).error(),
            LockError::DuplicateWaiter);
  EXPECT_EQ(t.acknowledge_waiter(wid(1)).value(), WaitOutcome::WaitGranted);
  EXPECT_EQ(t.setlk_blocking(req(owner(1), 10, 19, LockType::WriteLock), wid(1)).error(),
            LockError::Interrupted);
  EXPECT_EQ(t.cancel_waiter_with_outcome(wid(1)).value(), WaitOutcome::NotWaiting);
}

TEST(LockTable, CancellationSessionsAndInvalidation) {
  LockTable t(16, 4, 16);
  // A cancel that arrives before its request.
  EXPECT_EQ(t.cancel_waiter_with_outcome(wid(9)).value(), WaitOutcome::NotWaiting);
  // The stored cancellation is met before any conflict check, so the request fails even on an
  // empty table. That does not use it up: the next cancel still reports it.
  EXPECT_EQ(t.setlk_blocking(req(owner(1), 0, 0, LockType::ReadLock), wid(9)).error(),
            LockError::Interrupted);
  EXPECT_EQ(t.cancel_waiter_with_outcome(wid(9)).value(), WaitOutcome::WaitCancelled);

  ASSERT_TRUE(t.setlk_nonblocking(req(owner(1), 0, 9, LockType::WriteLock)).has_value());
  // Owner 2 holds no lock, so any activity of it can only be this queued request. That makes the
  // polling below a sure sign that the cancel will find a waiter.
  auto queued = std::async(std::launch::async, [&] {
    return t.setlk_blocking(req(owner(2), 0, 9, LockType::WriteLock), wid(3));
  });
  while (!t.has_owner_activity(owner(2), std::nullopt).value()) std::this_thread::yield();
  EXPECT_EQ(t.cancel_waiter_with_outcome(wid(3)).value(), WaitOutcome::WaitCancelled);
  EXPECT_EQ(queued.get().error(), LockError::Interrupted);

  // A released session still refuses new locks of its owners; unlocks apply.
  ASSERT_TRUE(t.release_session("gone").has_value());
  EXPECT_EQ(t.setlk_nonblocking(req(owner(5, "gone"), 50, 60, LockType::ReadLock)).error(),
            LockError::Interrupted);
  EXPECT_TRUE(t.setlk_nonblocking(req(owner(5, "gone"), 50, 60, LockType::Unlock)).has_value());

  // A new waiter id is needed, because the cancelled outcome of the last one is still stored and
  // would refuse the request at once.
  auto blocked = std::async(std::launch::async, [&] {
    return t.setlk_blocking(req(owner(2), 0, 9, LockType::ReadLock), wid(4));
  });
  while (!t.has_owner_activity(owner(2), std::nullopt).value()) std::this_thread::yield();
  // Clears the queue and the outcomes as well, so the sleeper ends with Interrupted, the table is
  // idle and there is nothing left to acknowledge.
  ASSERT_TRUE(t.invalidate().has_value());
  EXPECT_EQ(blocked.get().error(), LockError::Interrupted);
  EXPECT_TRUE(t.is_idle().value());
  EXPECT_EQ(t.acknowledge_waiter(wid(4)).value(), WaitOutcome::NotRemembered);
  EXPECT_EQ(lock_errno(LockError::Deadlock), EDEADLK);
  EXPECT_EQ(lock_errno(LockError::NoLocks), ENOLCK);
}

// With room for one remembered session, releasing "a" fills the list and releasing "b" overflows
// it. From then on even "c", which was never released, is refused new locks, while its unlocks
// still apply.
TEST(LockTable, OverflowedSessionsRefuseNewLocks) {
  LockTable t(16, 4, 1);
  ASSERT_TRUE(t.release_session("a").has_value());
  ASSERT_TRUE(t.release_session("b").has_value());
  EXPECT_EQ(t.setlk_nonblocking(req(owner(1, "c"), 0, 1, LockType::ReadLock)).error(),
            LockError::NoLocks);
  EXPECT_TRUE(t.setlk_nonblocking(req(owner(1, "c"), 0, 1, LockType::Unlock)).has_value());
  // No lock or waiter exists here; the overflow alone keeps the table from being idle.
  EXPECT_FALSE(t.is_idle().value());
}

}  // namespace
}  // namespace qel::node::vfs::locks
