/*
 * Exercises the buffer pool, the reply budget, the key gates and the read scope through their
 * public calls, mostly by comparing exact byte counts and error messages. Destructors drive much
 * of it: inner blocks and resets return buffers, permits and gates at known points, so declaration
 * order matters. Timed cases use the system clock with short deadlines, and one has a second
 * thread release a buffer.
 */
#include "src/node/read/buffer.h"

#include <gtest/gtest.h>

#include <thread>

#include "src/node/read/admission.h"

namespace {

using qel::node::read::buffer::ReadBuffer;
using qel::node::read::buffer::ReadBufferPool;
using namespace std::chrono_literals;
constexpr std::uint64_t MiB = 1048576;

// Unwraps both layers of try_take, the error and the empty result, so it suits only requests the
// pool can meet at once.
ReadBuffer take(ReadBufferPool& pool, std::uint64_t len) {
  auto r = pool.try_take(len);
  EXPECT_TRUE(r && *r) << (r ? "" : r.error().message());
  return std::move(**r);
}

// Reuse is best fit by capacity under the ceiling, the latest return wins
// ties, reused storage keeps its bytes, fresh storage is zero.
TEST(ReadBufferPool, ReusesBestFitAndKeepsOldBytes) {
  auto pool = ReadBufferPool::create("reply");
  // The limit lets all three buffers stay idle; an unlimited pool would free the 2 MiB one.
  ASSERT_TRUE(pool->configure_byte_limit(64 * MiB));
  {
    auto a = take(*pool, 8192);
    auto b = take(*pool, 8192);
    auto big = take(*pool, 2 * MiB);
    a.write_view()[0] = 0xaa;
    b.write_view()[0] = 0xbb;
  }  // returned in order big, b, a
  EXPECT_EQ(pool->stats().idle_buffers, 3u);
  auto r = take(*pool, 4096);
  EXPECT_EQ(r.size(), 4096u);
  EXPECT_EQ(r.read_view()[0], 0xaa);  // equal capacities: the later return
  auto r2 = take(*pool, 4096);
  EXPECT_EQ(r2.read_view()[0], 0xbb);
  auto r3 = take(*pool, 4096);  // 2 MiB idle is above the 1 MiB ceiling
  EXPECT_EQ(r3.read_view()[0], 0);
  // The three opening takes and r3 were allocated; r, r2 and later r4 are reuses.
  EXPECT_EQ(pool->stats().allocations, 4u);
  auto r4 = take(*pool, 2 * MiB);  // but fits a 2 MiB request
  EXPECT_EQ(pool->stats().reuses, 3u);
}

TEST(ReadBufferPool, UnlimitedPoolKeepsTwoSmallIdleBuffers) {
  auto pool = ReadBufferPool::create("serve");
  {
    auto a = take(*pool, 1000);
    auto b = take(*pool, 1000);
    auto c = take(*pool, 1000);
    auto big = take(*pool, 2 * MiB);
  }
  // Destruction ran big, c, b, a: big is above the 1 MiB ceiling, c and b fill the two idle slots
  // and a is freed, leaving 2 x 1000 bytes.
  const auto s = pool->stats();
  EXPECT_EQ(s.idle_buffers, 2u);
  EXPECT_EQ(s.accounted, 2000u);
  EXPECT_EQ(s.peak, 3000u + 2 * MiB);
}

TEST(ReadBufferPool, LimitRefusesWaitsAndEvicts) {
  auto pool = ReadBufferPool::create("reply");
  ASSERT_TRUE(pool->configure_byte_limit(2 * MiB));
  auto over = pool->try_take(2 * MiB + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "read buffer exceeds pool byte limit");
  EXPECT_EQ(over.error().code(), qel_error::code::IO_CAPACITY);

  auto held = take(*pool, 2 * MiB);
  // An empty result, not an error: one byte is within the limit, but all 2 MiB are lent out now.
  auto none = pool->try_take(1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto lowered = pool->configure_byte_limit(MiB);
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error().message(), "active buffers exceed configured limit");
  EXPECT_EQ(pool->stats().limit, 2 * MiB);

  // A waiting take wakes when the held buffer comes back; the idle 2 MiB
  // storage is evicted to make room.
  const auto& clock = *qel::clock::system_clock();
  // Assigning an empty buffer makes the move assignment return the old storage to the pool.
  std::thread releaser([b = std::move(held)]() mutable {
    std::this_thread::sleep_for(20ms);
    b = ReadBuffer();
  });
  auto waited = pool->take_until(4096, clock.steady_now() + 5s, clock);
  // Joined before the assertion, as leaving the test with a joinable thread would terminate the
  // process.
  releaser.join();
  ASSERT_TRUE(waited);
  // 2 MiB is above the reuse ceiling for a 4096-byte request, so only the 4096 fresh bytes are
  // accounted after the eviction.
  EXPECT_EQ(pool->stats().accounted, 4096u);

  // The request equals the limit, but waited still holds 4096 bytes and nothing is idle, so it can
  // only time out.
  auto late = pool->take_until(2 * MiB, clock.steady_now() + 30ms, clock);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "read buffer deadline exceeded");
}

TEST(NativeReadAllocation, ChargesAtLeastOneMebibyteAndReleasesOnDrop) {
  namespace ad = qel::node::read::admission;
  const auto& clock = *qel::clock::system_clock();
  auto pool = ReadBufferPool::create("reply");
  // Twice the budget, so that the budget and not the pool is what runs out.
  ASSERT_TRUE(pool->configure_byte_limit(8 * MiB));
  auto budget = ad::ReplyBudget::create(4 * MiB);
  {
    auto small =
        ad::NativeReadAllocation{pool, budget, 4096}.allocate(clock.steady_now() + 1s, clock);
    ASSERT_TRUE(small);
    EXPECT_EQ(budget->available(), 3 * MiB);
    auto big =
        ad::NativeReadAllocation{pool, budget, 3 * MiB}.allocate(clock.steady_now() + 1s, clock);
    ASSERT_TRUE(big);
    EXPECT_EQ(budget->available(), 0u);
    // Even one byte needs 1 MiB of permits, and none are left.
    auto starved =
        ad::NativeReadAllocation{pool, budget, 1}.allocate(clock.steady_now() + 20ms, clock);
    ASSERT_FALSE(starved);
    EXPECT_EQ(starved.error().message(), "reply capacity wait expired");
  }
  EXPECT_EQ(budget->available(), 4 * MiB);
  auto huge = ad::NativeReadAllocation{pool, budget, std::uint64_t{1} << 32}.allocate(
      clock.steady_now() + 1s, clock);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "reply capacity conversion overflow");
}

TEST(ReadKeyGates, BoundedTableEvictsOnlyIdleGates) {
  namespace ad = qel::node::read::admission;
  const auto& clock = *qel::clock::system_clock();
  ad::ReadKeyGates gates;
  // The returned pointer dies with the statement, which leaves this gate idle in the table.
  ASSERT_TRUE(gates.entry(std::string(4096, 'k')));
  auto long_key = gates.entry(std::string(4097, 'k'));
  ASSERT_FALSE(long_key);
  EXPECT_EQ(long_key.error().message(), "read coordination key exceeds bound");

  std::vector<std::shared_ptr<ad::Gate>> held;
  for (int i = 0; held.size() < ad::ReadKeyGates::kMaxKeys; ++i) {
    held.push_back(*gates.entry("key-" + std::to_string(i)));
  }
  // 128 keys, all referenced: the first key (idle) was evicted to make room.
  auto busy = gates.entry("one-more");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "read coordination keys busy");
  // Drops the last outside reference to the gate of key-127, so that one can now be evicted.
  held.pop_back();
  EXPECT_TRUE(gates.entry("one-more"));

  // One holder at a time; a second waiter times out.
  auto g = *gates.entry("one-more");
  auto first = ad::Gate::lock_until(g, clock.steady_now() + 1s, clock);
  ASSERT_TRUE(first);
  EXPECT_FALSE(ad::Gate::lock_until(g, clock.steady_now() + 20ms, clock));
  first.reset();
  EXPECT_TRUE(ad::Gate::lock_until(g, clock.steady_now() + 20ms, clock));
}

TEST(RemainingReadBudget, CapsAndRefusesWhenNothingIsLeft) {
  namespace ad = qel::node::read::admission;
  qel::clock::ManualClock clock;
  const auto now = clock.steady_now();
  auto capped = ad::remaining_read_budget(now + 10s, 2s, clock);
  ASSERT_TRUE(capped);
  EXPECT_EQ(*capped, 2s);
  // A deadline equal to the current time already counts as passed.
  auto past = ad::remaining_read_budget(now, 2s, clock);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "native read deadline exceeded before RPC");
  EXPECT_EQ(past.error().kind(), qel_error::ErrorKind::DeadlineExceeded);
}

}  // namespace

TEST(ReadScope, InstalledForACallAndRestoredAfterIt) {
  namespace adm = qel::node::read::admission;
  EXPECT_FALSE(adm::current_read_scope());
  // A fixed point one hour after the clock's epoch; it is only compared, never waited for.
  const auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto owner = std::make_shared<int>(1);
  adm::in_read_scope(adm::ReadScope{owner, now}, [&] {
    ASSERT_TRUE(adm::current_read_scope());
    EXPECT_EQ(adm::current_read_scope()->deadline, now);
    EXPECT_EQ(owner.use_count(), 2);  // the installed scope keeps the owner alive
    // A nested scope replaces the outer one as a whole, so its null owner is seen rather than the
    // outer owner.
    adm::in_read_scope(adm::ReadScope{nullptr, now - std::chrono::seconds(1)},
                       [] { EXPECT_EQ(adm::current_read_scope()->owner, nullptr); });
    EXPECT_EQ(adm::current_read_scope()->owner, owner);
    // Other threads see no scope.
    std::thread([] { EXPECT_FALSE(adm::current_read_scope()); }).join();
  });
  EXPECT_FALSE(adm::current_read_scope());
  // Putting back the empty scope destroyed the installed one together with its reference.
  EXPECT_EQ(owner.use_count(), 1);
}
