/*
 * Tests the checkpoint policy and the history limits at their edges. The first two tests start
 * from a valid value, break one field at a time and expect validate() to refuse it with a fixed
 * code and message. The last test goes through the configured_ functions and checks their fixed
 * values and the change of error code.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "src/meta/store/policy/history_limits.h"
#include "src/meta/store/policy/maintenance_policy.h"

namespace qel::meta::store {
namespace {

using journal::Millis;

// Values follow the member order of MaintenancePolicy; reordering members of the same type there
// would silently change this policy.
journal::MaintenancePolicy good_policy() {
  return {134217728, 1000000, Millis(60000), Millis(1000), Millis(30000), Millis(5000)};
}

TEST(MaintenancePolicy, RefusesZeroesAndUnusableDurations) {
  EXPECT_TRUE(good_policy().validate());
  EXPECT_EQ(journal::invalid_log("x").message(), "Meta operation log: x");
  // Each entry breaks one rule. Polling at 60001 ms exceeds the 60000 ms interval, while 5001 ms
  // is within the interval but above the 5000 ms capacity wait. The deadline of
  // 9223372036854775807 ms still fits the signed range and fails on conversion to nanoseconds.
  std::vector<std::function<void(journal::MaintenancePolicy&)>> faults = {
      [](auto& p) { p.checkpoint_wal_bytes = 0; },
      [](auto& p) { p.checkpoint_wal_records = 0; },
      [](auto& p) { p.checkpoint_interval = Millis(0); },
      [](auto& p) { p.polling_period = Millis(0); },
      [](auto& p) { p.polling_period = Millis(60001); },
      [](auto& p) { p.polling_period = Millis(5001); },
      [](auto& p) { p.checkpoint_deadline = Millis(0); },
      // Whole milliseconds beyond the signed 64-bit range, or past the clock.
      [](auto& p) { p.checkpoint_interval = Millis(~0ULL); },
      [](auto& p) { p.checkpoint_deadline = Millis(9223372036854775807ULL); },
  };
  for (std::size_t i = 0; i < faults.size(); ++i) {
    // A fresh copy each round keeps one fault from hiding the next.
    auto p = good_policy();
    faults[i](p);
    auto r = p.validate();
    // ASSERT stops the test here, since error() may only be read from a failed result; the index
    // tells which fault was accepted.
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().code(), qel_error::code::CONFIG_INVALID);
    EXPECT_EQ(r.error().message(),
              "Meta operation log: invalid finite checkpoint schedule/wait policy");
  }
}

TEST(HistoryLimits, RefusesZeroesAndOutOfRangeBatchAndProtectLimits) {
  // The largest 64-bit retention is valid here because validate() only refuses zero and does no
  // conversion to nanoseconds.
  const history::Limits good{1, 1, 1, 1, 4096, 1088, Millis(1), Millis(~0ULL)};
  EXPECT_TRUE(good.validate());
  std::vector<std::function<void(history::Limits&)>> faults = {
      [](auto& l) { l.request_outcomes_max = 0; }, [](auto& l) { l.watch_bytes_max = 0; },
      [](auto& l) { l.cleanup_batch = 0; },        [](auto& l) { l.cleanup_batch = 65537; },
      [](auto& l) { l.protect_max = 0; },          [](auto& l) { l.watch_retention = Millis(0); },
  };
  for (auto& f : faults) {
    auto l = good;
    f(l);
    auto r = l.validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), qel_error::code::META_CATALOG_INVALID_REQUEST);
    EXPECT_EQ(r.error().message(), "invalid finite history retention limits");
  }
}

TEST(ConfiguredPolicies, FixedValuesAndConfigErrors) {
  auto policy = journal::configured_policy(134217728, 1000000, 60000);
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy, good_policy());
  // The poll step is the smaller of 500 ms and 1000 ms.
  EXPECT_EQ(journal::configured_policy(1, 1, 500)->polling_period.count(), 500u);
  // The last case gives an interval beyond the signed range; polling is capped at 1000 ms, so the
  // interval alone causes the refusal.
  for (auto bad : {journal::configured_policy(0, 1, 1), journal::configured_policy(1, 0, 1),
                   journal::configured_policy(1, 1, 0),
                   journal::configured_policy(1, 1, 18446744073709551615ULL)}) {
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), qel_error::code::CONFIG_INVALID);
    // The message holds the inner error's whole display form, with its code and category before
    // the text.
    EXPECT_EQ(bad.error().message(),
              "0x04010001 InvalidArgument: Meta operation log: invalid finite checkpoint "
              "schedule/wait policy");
  }
  auto limits =
      history::configured_limits(1000000, 268435456, 1000000, 67108864, 86400000, 3600000);
  ASSERT_TRUE(limits);
  EXPECT_EQ(*limits, (history::Limits{1000000, 268435456, 1000000, 67108864, 4096, 1088,
                                      Millis(86400000), Millis(3600000)}));
  // The same number that is refused as a checkpoint interval is accepted as a watch retention.
  EXPECT_TRUE(history::configured_limits(1, 1, 1, 1, 1, 18446744073709551615ULL));
  for (auto bad : {history::configured_limits(0, 1, 1, 1, 1, 1),
                   history::configured_limits(1, 1, 1, 1, 1, 0)}) {
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), qel_error::code::CONFIG_INVALID);
    EXPECT_EQ(bad.error().message(),
              "0x03010001 InvalidArgument: invalid finite history retention limits");
  }
}

}  // namespace
}  // namespace qel::meta::store
