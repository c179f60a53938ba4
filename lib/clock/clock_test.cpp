/*
 * Checks the time conversions, the request identities and ManualClock. Conversion cases are tables
 * of offsets from the Unix epoch, which a helper turns into time points. Apart from one section
 * that reads the real system clock, the tests set their own time, so the expected values are
 * exact.
 */
#include "lib/clock/clock.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono;
using qel::clock::ManualClock;

// The explicit cast is needed where the system clock ticks more coarsely than a nanosecond, as the
// conversion is then not implicit. On such a clock the sub-tick part of a case would be lost.
system_clock::time_point at(nanoseconds since_epoch) {
  return system_clock::time_point{duration_cast<system_clock::duration>(since_epoch)};
}

TEST(Clock, UnixMillisecondsTruncateAndFloorAtTheEpoch) {
  const struct {
    nanoseconds since_epoch;
    std::uint64_t ms;
  } cases[] = {
      {nanoseconds(1'999'900'000), 1999},  // 1.9999 s
      {nanoseconds(0), 0},
      {nanoseconds(999'999), 0},
      {nanoseconds(-1), 0},
      {-hours(24 * 365), 0},  // set before 1970
      {seconds(1'700'000'000) + milliseconds(123) + nanoseconds(999'999), 1'700'000'000'123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since_epoch.count());
    EXPECT_EQ(qel::clock::unix_ms(at(c.since_epoch)), c.ms);
    // The same value must come out through a Clock, which covers the path that reads wall_now
    // first.
    ManualClock clock(at(c.since_epoch));
    EXPECT_EQ(qel::clock::now_unix_ms(clock), c.ms);
  }
}

TEST(Clock, UnixTimeSplitsLikeTheRealtimeClock) {
  const struct {
    nanoseconds since_epoch;
    std::int64_t seconds;
    std::uint32_t nanos;
  } cases[] = {
      {nanoseconds(0), 0, 0},
      {seconds(1'700'000'000) + nanoseconds(123'456'789), 1'700'000'000, 123'456'789},
      {nanoseconds(-1), -1, 999'999'999},  // before 1970 the seconds floor
      {-seconds(2), -2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since_epoch.count());
    const auto t = qel::clock::unix_time(at(c.since_epoch));
    EXPECT_EQ(t.seconds, c.seconds);
    EXPECT_EQ(t.nanos, c.nanos);
  }
}

TEST(Clock, RequestIdsCarryTheTimeAndThePart) {
  ManualClock clock(at(seconds(2) + milliseconds(5)));
  EXPECT_EQ(qel::clock::timed_request_id(clock, "n1-create-7"), "qel1-2005-n1-create-7");
  EXPECT_EQ(qel::clock::timed_request_id(clock, ""), "qel1-2005-");
  // A wall time before the epoch is stamped as 0, so the identity never holds a minus sign from
  // the time.
  clock.set_wall(at(-seconds(10)));
  EXPECT_EQ(qel::clock::timed_request_id(clock, "p"), "qel1-0-p");

  // The system clock form: "qel1-<now>-part" with a present-day time.
  const std::uint64_t before = qel::clock::now_unix_ms();
  // Reading the clock before and after brackets the stamp, so the test needs no exact time. It
  // relies on the wall clock not being set back between the three reads.
  const std::string id = qel::clock::timed_request_id("x");
  const std::uint64_t after = qel::clock::now_unix_ms();
  ASSERT_EQ(id.rfind("qel1-", 0), 0u);
  ASSERT_EQ(id.substr(id.size() - 2), "-x");
  // The digits start after the 5 characters of "qel1-" and end before the 2 of "-x", so their
  // length is the size minus 7.
  const std::uint64_t stamped = std::stoull(id.substr(5, id.size() - 7));
  EXPECT_LE(before, stamped);
  EXPECT_LE(stamped, after);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(at(seconds(100)));
  const auto steady0 = clock.steady_now();
  EXPECT_EQ(clock.steady_now(), steady0);
  clock.advance(milliseconds(1500));
  EXPECT_EQ(qel::clock::now_unix_ms(clock), 101'500u);
  EXPECT_EQ(clock.steady_now() - steady0, milliseconds(1500));
  clock.set_wall(at(seconds(5)));  // wall jumps back, monotonic does not
  EXPECT_EQ(qel::clock::now_unix_ms(clock), 5'000u);
  EXPECT_EQ(clock.steady_now() - steady0, milliseconds(1500));
  // A negative step is ignored as a whole, so the monotonic reading keeps the 1500 ms from the
  // earlier advance.
  clock.advance(-seconds(1));
  EXPECT_EQ(clock.steady_now() - steady0, milliseconds(1500));
}

}  // namespace
