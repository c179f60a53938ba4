/*
 * Drives the record table with a clock moved by hand. One test fills all the slots, goes past the
 * end and finishes a few records; the other starts the clock below its epoch.
 */
#include "src/node/fuse/read_diagnostics.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel::node::fuse::read_diagnostics {
namespace {

TEST(ReadDiagnostics, RecordsTakeSlotsInOrderAndOverflowPastTheTable) {
  auto clock = std::make_shared<qel::clock::ManualClock>();
  ReadDiagnostics d(clock);
  clock->advance(std::chrono::nanoseconds(1000));
  std::vector<ReadDiagnosticSpan> spans;
  for (std::size_t i = 0; i < kRecords; ++i) spans.push_back(d.begin());
  for (const auto& s : spans) EXPECT_TRUE(s.active());
  // All 256 slots are gone, so both calls return an inactive span and raise the overflow count.
  EXPECT_FALSE(d.begin().active());
  EXPECT_FALSE(d.begin().active());
  EXPECT_EQ(d.overflows(), 2u);

  clock->advance(std::chrono::nanoseconds(500));
  spans[0].finish(true);
  spans[1].finish(false);
  spans[1].finish(true);            // a record is finished once
  // Assigning an empty span lets go of the owner without touching the record, which stays Open
  // with end time 0.
  spans[2] = ReadDiagnosticSpan();  // dropped unfinished
  auto a = d.record(0), b = d.record(1), c = d.record(2);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->state, State::Succeeded);
  EXPECT_EQ(b->state, State::Failed);
  EXPECT_EQ(c->state, State::Open);
  // All records began before the 500 ns step, so the difference holds whatever time the clock
  // started from.
  EXPECT_EQ(a->end_ns - a->start_ns, 500u);
  EXPECT_EQ(c->end_ns, 0u);
  EXPECT_FALSE(d.record(kRecords).has_value());
  EXPECT_EQ(d.clock_failures(), 0u);
}

TEST(ReadDiagnostics, AClockBeforeItsEpochCountsAFailureAndStoresZero) {
  auto clock = std::make_shared<qel::clock::ManualClock>(
      std::chrono::system_clock::time_point{},
      std::chrono::steady_clock::time_point(std::chrono::nanoseconds(-10)));
  ReadDiagnostics d(clock);
  auto s = d.begin();
  ASSERT_TRUE(s.active());
  EXPECT_EQ(d.clock_failures(), 1u);
  EXPECT_EQ(d.record(0)->start_ns, 0u);
}

}  // namespace
}  // namespace qel::node::fuse::read_diagnostics
