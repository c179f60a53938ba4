/*
 * Checks the budget's accounting at its exact limits: the total and resident counters, the
 * headroom and pin rules, and the charging, waiting and stopping of range work. Each test creates
 * its own budgets, so counters start at zero, and leases are dropped midway to show that their
 * bytes come back.
 */
#include "src/node/chunk/outboard_budget.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/clock/clock.h"

namespace ob = qel::node::chunk::outboard;
using namespace std::chrono_literals;

TEST(OutboardBudget, TotalAndResidentLimitsRefuseAndReleaseOnDrop) {
  auto b = ob::OutboardBudget::create(ob::kNodeOutboardLimit, 2ms);
  EXPECT_EQ(b->resident_limit(), 524288u);
  {
    auto all = b->try_reserve(1048576);
    ASSERT_TRUE(all);
    EXPECT_EQ(b->charged(), 1048576u);
    EXPECT_FALSE(b->try_reserve(1));
    EXPECT_EQ(b->events().reserve_total_failed.load(), 1u);
  }
  EXPECT_EQ(b->charged(), 0u);

  // Over the resident sublimit: refused, and its total charge returned.
  EXPECT_FALSE(b->try_reserve_resident(524289));
  // The total had room for 524,289 bytes, so only the resident counter records a failure.
  EXPECT_EQ(b->events().reserve_resident_failed.load(), 1u);
  EXPECT_EQ(b->charged(), 0u);

  auto r = b->try_reserve_resident(10000);
  ASSERT_TRUE(r);
  EXPECT_EQ(b->resident_charged(), 10000u);
  // Shrinking a resident lease reduces both charges; growing charges both.
  ASSERT_TRUE(r->retain_capacity(4000));
  EXPECT_EQ(b->charged(), 4000u);
  EXPECT_EQ(b->resident_charged(), 4000u);
  ASSERT_TRUE(r->retain_capacity(6000));
  EXPECT_EQ(b->resident_charged(), 6000u);
  // Growing by 594,000 fits the total but not the resident limit of 524,288, so this takes the
  // path that undoes the total charge.
  auto grow = r->retain_capacity(600000);
  ASSERT_FALSE(grow);
  EXPECT_EQ(grow.error().message(), "shared outboard metadata budget exhausted");
  EXPECT_EQ(b->charged(), 6000u);
  r.reset();
  EXPECT_EQ(b->charged(), 0u);
  EXPECT_EQ(b->resident_charged(), 0u);
}

TEST(OutboardBudget, SidecarHeadroomAndPinsExcludeResidency) {
  auto b = ob::OutboardBudget::create(ob::kNodeOutboardLimit, 2ms);
  // Leaves exactly 311,295 free: refused; 311,296: kept.
  EXPECT_FALSE(b->try_reserve_sidecar_control(1048576 - 311295));
  EXPECT_EQ(b->charged(), 0u);
  auto ctl = b->try_reserve_sidecar_control(1048576 - 311296);
  ASSERT_TRUE(ctl);
  // Must go before the pin below: with this lease held, another 1,000 bytes would leave 310,296
  // free, under the headroom try_pin() needs.
  ctl.reset();

  auto pinned = b->try_reserve(1000);
  ASSERT_TRUE(pinned->try_pin());
  EXPECT_FALSE(pinned->try_mark_resident());
  pinned->unpin();
  EXPECT_TRUE(pinned->try_mark_resident());
  EXPECT_FALSE(pinned->try_pin());
}

TEST(OutboardBudget, RangeWorkChargesWaitsAndStops) {
  const std::uint64_t body = 100000;
  struct Case {
    ob::ReadRange r;
    std::uint64_t charge;
  };
  const Case cases[] = {{{32768, 32768, 0}, 36864},
                        {{32769, 32768, 0}, 77824},
                        {{0, 0, 0}, 77824},
                        {{98304, 5000, 0}, 36864},  // ends at the body end
                        {{200000, 10, 0}, 77824}};
  // The empty range and the one past the body end deliver nothing, so both get the general charge
  // although offset 0 is aligned.
  for (const auto& c : cases) {
    EXPECT_EQ(ob::range_work_charge(std::span(&c.r, 1), body), c.charge) << c.r.offset;
  }
  const ob::ReadRange one{0, 32768, 0};

  // Wait 0: a full budget refuses at once.
  auto b0 = ob::OutboardBudget::create(100000, 0ms);
  auto hold0 = b0->try_reserve(100000);
  EXPECT_FALSE(b0->reserve_range_work(std::span(&one, 1), body));

  // Wait 50 ms: succeeds once another holder drops its lease.
  auto b = ob::OutboardBudget::create(100000, 50ms);
  auto hold = b->try_reserve(100000);
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    hold.reset();
  });
  auto work = b->reserve_range_work(std::span(&one, 1), body);
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // joinable thread terminates the process.
  t.join();
  ASSERT_TRUE(work);
  EXPECT_EQ(work->bytes(), 36864u);
  // Empties the budget, so the refusal below can only come from the stop.
  work.reset();

  b->stop_range_work();
  const auto start = qel::clock::system_clock()->steady_now();
  EXPECT_FALSE(b->reserve_range_work(std::span(&one, 1), body));
  // Staying under the 50 ms work wait shows that the stopped budget refused without waiting.
  EXPECT_LT(qel::clock::system_clock()->steady_now() - start, 40ms);
}
