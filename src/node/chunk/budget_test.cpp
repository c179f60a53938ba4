// The dirty-byte budget under concurrent writers, and the write-buffer pool:
// reuse within a factor of two, one copy per written byte, lease hand-over.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/metrics/metrics.h"
#include "src/node/chunk/payload_live.h"
#include "src/node/chunk/test_support.h"
#include "src/node/chunk/write_buffer.h"

namespace qel::node::chunk {
namespace {

using namespace std::chrono_literals;
using payload_live::Busy;
using payload_live::DirtyBudget;
using payload_live::DirtyLease;
using write_buffer::ChunkBuilder;
using write_buffer::WriteBufferPool;

using testing::MiB;

// Only for reservations expected to be granted: a Busy answer makes std::get throw
// std::bad_variant_access.
DirtyLease lease_of(qel_error::Result<DirtyBudget::Reservation> r) {
  return std::get<DirtyLease>(std::move(*r));
}

TEST(DirtyBudget, BusyRefusalsAndWakeups) {
  auto budget = DirtyBudget::create(64 * MiB, qel::clock::system_clock());
  auto big = lease_of(budget->try_reserve_for(nullptr, 56 * MiB, 64 * MiB));
  auto four = lease_of(budget->try_reserve_for(nullptr, 4 * MiB, 64 * MiB));
  // 56 + 4 MiB are taken, so 8 more would make 68 of 64. That is Busy and not an error, because it
  // can fit once a lease is dropped.
  auto busy = budget->try_reserve_for(nullptr, 8 * MiB, 64 * MiB);
  ASSERT_TRUE(busy);
  ASSERT_TRUE(std::holds_alternative<Busy>(*busy));
  const std::uint64_t seen = std::get<Busy>(*busy).generation;

  // One byte above the whole budget can never fit, so this is an error; Busy would invite the
  // caller to wait for nothing.
  auto too_big = budget->try_reserve_for(nullptr, 64 * MiB + 1, 128 * MiB);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "native allocation exceeds live admission limit");
  EXPECT_EQ(budget->wait_for_change(seen - 1, 10s).generation, seen);  // stale: at once
  EXPECT_EQ(budget->wait_for_change(seen, 0ns).generation, seen);

  std::thread waker([&] {
    std::this_thread::sleep_for(30ms);
    // Moving the lease into a local ends it with the lambda, which frees 4 MiB and advances the
    // generation the main thread waits on.
    DirtyLease gone = std::move(four);
  });
  const auto snap = budget->wait_for_change(seen, 10s);
  waker.join();
  EXPECT_GT(snap.generation, seen);
  // 56 + 8 MiB fill the budget exactly. `retry` keeps its lease to the end of the test, so the
  // checks below run against a full budget.
  auto retry = budget->try_reserve_for(nullptr, 8 * MiB, 64 * MiB);
  ASSERT_TRUE(std::holds_alternative<DirtyLease>(*retry));

  // Exactly the remaining bytes fit; one more does not.
  auto exact = lease_of(budget->try_reserve_for(nullptr, 0, 64 * MiB));
  EXPECT_TRUE(*exact.try_grow_to(0));
  EXPECT_TRUE(std::holds_alternative<Busy>(*budget->try_reserve_for(nullptr, 1, 64 * MiB)));
  EXPECT_FALSE(*exact.try_grow_to(1));
  const std::uint64_t gen = budget->snapshot().generation;
  // Shrinking to the size already held frees nothing, so the generation must stay as it is and
  // waiters are not woken for no gain.
  big.shrink_to(big.granted());
  EXPECT_EQ(budget->snapshot().generation, gen);

  budget->stop();
  EXPECT_EQ(budget->wait_for_change(budget->snapshot().generation, 10s).stopped, true);
  EXPECT_EQ(budget->try_reserve_for(nullptr, 1, 1).error().message(),
            "native write admission is stopped");
}

TEST(DirtyBudget, ConcurrentWritersNeverExceedTheLimit) {
  constexpr std::uint64_t kLimit = 4 * MiB;
  auto budget = DirtyBudget::create(kLimit, qel::clock::system_clock());
  auto account = std::make_shared<payload_live::DirtyAccount>();
  std::atomic<std::uint64_t> granted{0}, waits{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Sizes run from 64 KiB to 64 + 31 * 16 = 560 KiB; t = 3, i = 20 gives 23 % 17 = 6 and so
        // 250 KiB. Eight of the largest need 4480 KiB, more than the limit of 4096, so writers can
        // meet a full budget.
        const std::uint64_t want = (64 + 31 * ((t + i) % 17)) * 1024;
        for (;;) {
          auto r = budget->try_reserve_for(t % 2 ? account : nullptr, want, kLimit);
          ASSERT_TRUE(r) << r.error().message();
          if (auto* b = std::get_if<Busy>(&*r)) {
            ++waits;
            // Waiting on the generation from the refusal closes the gap between the two calls: a
            // lease dropped in between has already moved it on, and the wait returns at once.
            budget->wait_for_change(b->generation, 1s);
            continue;
          }
          auto lease = std::get<DirtyLease>(std::move(*r));
          EXPECT_LE(budget->snapshot().live_bytes, kLimit);
          granted += lease.granted();
          break;  // the lease is dropped here
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  const auto snap = budget->snapshot();
  EXPECT_EQ(snap.live_bytes, 0u);
  EXPECT_EQ(snap.leases, 0u);
  EXPECT_LE(snap.peak_bytes, kLimit);
  EXPECT_EQ(account->used, 0u);
  // 1600 reservations of at least 64 KiB come to 100 MiB or more, which a 4 MiB budget can only
  // grant by reusing released bytes.
  EXPECT_GT(granted.load(), kLimit);
}

TEST(WriteBufferPool, ReuseWithinAFactorOfTwo) {
  auto pool = WriteBufferPool::create(128 * MiB);
  {
    std::vector<ChunkBuilder> held;
    for (std::uint64_t mib : {6, 5, 9})
      held.push_back(*ChunkBuilder::with_native_lease(pool, mib * MiB, {}));
  }
  // The builders died with the block above, and their three buffers went back to the pool.
  EXPECT_EQ(pool->snapshot().idle_allocations, 3u);
  // A buffer may be at most twice the request, here 8 MiB: 5 and 6 qualify, 9 does not, and the
  // closer fit is taken.
  auto four = ChunkBuilder::with_native_lease(pool, 4 * MiB, {});
  EXPECT_EQ(four->capacity(), 5 * MiB);
  EXPECT_EQ(pool->snapshot().reuses, 1u);
  // The idle buffers left hold 6 and 9 MiB, both above twice the request, so a fourth allocation
  // is made.
  auto two = ChunkBuilder::with_native_lease(pool, 2 * MiB, {});
  EXPECT_EQ(two->capacity(), 2 * MiB);
  EXPECT_EQ(pool->snapshot().allocations, 4u);
  // A write beyond the requested capacity is refused even in a larger buffer.
  std::vector<std::uint8_t> one(1, 7);
  EXPECT_FALSE(four->write_at(4 * MiB, one));
  pool->stop();
  const auto s = pool->snapshot();
  EXPECT_EQ(s.idle_bytes, 0u);
  // Stopping releases the two idle buffers; those of `four` and `two` are still in use and not
  // counted.
  EXPECT_EQ(s.released_allocations, 2u);
}

TEST(WriteBufferPool, EachWrittenByteIsCopiedOnceAndTheLeaseTravelsWithTheBody) {
  auto pool = WriteBufferPool::create(64 * MiB);
  auto budget = DirtyBudget::create(8 * MiB, qel::clock::system_clock());
  auto lease = lease_of(budget->try_reserve_for(nullptr, 1 * MiB, 8 * MiB));
  auto b = ChunkBuilder::with_native_lease(pool, 1 * MiB, std::move(lease));
  ASSERT_TRUE(b);
  std::vector<std::uint8_t> data(1000, 0xab);
  ASSERT_TRUE(b->write_at(100, data));  // gap of zeros, one copy
  // Bytes 600 to 1099 overwrite and 1100 to 1599 append, 500 each. With the first write that makes
  // three copies and 2000 bytes; the 100 zeros of the gap are not input and do not count.
  ASSERT_TRUE(b->write_at(600, data));  // overlaps the end: two copies
  EXPECT_EQ(b->len(), 1600u);
  const auto s = pool->snapshot();
  EXPECT_EQ(s.input_copy_bytes, 2000u);
  EXPECT_EQ(s.input_copies, 3u);
  auto body = std::move(*b).freeze();
  EXPECT_EQ(body.bytes()[99], 0);
  EXPECT_EQ(body.bytes()[100], 0xab);
  auto view = *body.slice(10, 20);
  // The body is 1600 bytes long, so a slice reaching to 2000 is refused.
  EXPECT_FALSE(body.slice(10, 2000));
  EXPECT_EQ(budget->snapshot().live_bytes, 1 * MiB);
  { auto drop = std::move(body); }
  EXPECT_EQ(budget->snapshot().live_bytes, 1 * MiB);  // the narrowed view still holds it
  { auto drop = std::move(view); }
  EXPECT_EQ(budget->snapshot().live_bytes, 0u);
  // The buffer returns to the pool only with the last view, at the same point as the lease.
  EXPECT_EQ(pool->snapshot().idle_allocations, 1u);
}

TEST(WriteBufferPool, MetricsFollowTheCounters) {
  auto pool = WriteBufferPool::create(64 * MiB);
  qel_metrics::Registry registry;
  ASSERT_TRUE(pool->register_metrics(registry));
  {
    auto b = ChunkBuilder::with_native_lease(pool, MiB, {});
    std::vector<std::uint8_t> data(4096, 1);
    ASSERT_TRUE(b->write_at(0, data));
  }
  // Takes back the buffer the first builder returned, hence one allocation and one reuse. It stays
  // alive while the text is encoded, so the 1 MiB counts as live and nothing as idle.
  auto again = ChunkBuilder::with_native_lease(pool, MiB, {});
  const std::string text = *qel_metrics::encode_text(registry);
  for (const char* line :
       {"qel_dfs_write_buffer_live_bytes 1048576\n", "qel_dfs_write_buffer_idle_bytes 0\n",
        "qel_dfs_write_buffer_allocations_total 1\n", "qel_dfs_write_buffer_reuses_total 1\n",
        "qel_dfs_write_buffer_input_copy_bytes_total 4096\n"}) {
    // The newline at the end of each expected string pins the whole number: "1" would otherwise
    // also match "10".
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // The same names again are refused and leave the installed ones.
  EXPECT_FALSE(WriteBufferPool::create(1)->register_metrics(registry));
}

}  // namespace
}  // namespace qel::node::chunk
