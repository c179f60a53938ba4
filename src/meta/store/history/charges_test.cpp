/*
 * Pins the request and event charges to literal totals and the cleanup period to its halved and
 * clamped values, so a changed constant in those charges fails here.
 */
#include "src/meta/store/history/charges.h"

#include <gtest/gtest.h>

namespace qel::meta::store::history {
namespace {

using namespace std::chrono_literals;

TEST(HistoryCharges, FixedRules) {
  txn::RequestOutcome empty{model::RequestKey("", ""), txn::StoreOperation::DfsCreate, {}};
  EXPECT_EQ(request_charge(empty).value(), 1640u);
  txn::RequestOutcome named{model::RequestKey("ab", "cde"), txn::StoreOperation::DfsCreate, {}};
  // The ids are 2 and 3 bytes long, and their sum of 5 is charged five times.
  EXPECT_EQ(request_charge(named).value(), 1640u + 5 * 5);

  std::vector<model::WatchEvent> events(3);
  for (auto& e : events) e.key = model::MetaKey::root_epoch_watermark();
  // The watermark key owns no bytes, so each event costs 320 + 64 = 384.
  EXPECT_EQ(group_charge(events).value(), 512u + 384 * 3);
  // A delete costs 320 + key bytes + 64.
  model::WatchEvent del{model::MetaKey::root("abcd"), std::nullopt, 1, 0};
  EXPECT_EQ(event_charge(del).value(), 320u + 4 + 64);
}

TEST(HistoryCharges, PollIsHalfTheShorterRetentionClamped) {
  auto limits = [](journal::Millis r, journal::Millis w) {
    Limits l;
    l.request_retention = r;
    l.watch_retention = w;
    return l;
  };
  EXPECT_EQ(poll(limits(journal::Millis(10000), journal::Millis(600))), 300ms);
  EXPECT_EQ(poll(limits(journal::Millis(3600000), journal::Millis(3600000))), 1s);
  // Half of 1 ms is below the floor and is raised to it; the next case halves 3 ms to 1500 us and
  // keeps the fraction.
  EXPECT_EQ(poll(limits(journal::Millis(1), journal::Millis(1))), 1ms);
  EXPECT_EQ(poll(limits(journal::Millis(3), journal::Millis(5))), 1500us);
}

}  // namespace
}  // namespace qel::meta::store::history
