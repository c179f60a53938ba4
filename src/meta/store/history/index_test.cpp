/*
 * Exercises the retained-history index through three operations: recording a request, recording a
 * revision group of events, and applying a cleanup delta. The checks read the maps, order sets and
 * byte totals directly, so a map entry and its twin in the order set have to move together for a
 * test to pass. Refusals are matched by their exact message, and after them the index is compared
 * with a copy or with its old sizes to show that it did not change.
 */
#include "src/meta/store/history/index.h"

#include <gtest/gtest.h>

#include <limits>

namespace qel::meta::store::history {
namespace {

using model::RequestKey;

// Success is mapped to an empty string, so a table row whose call unexpectedly succeeds fails the
// message comparison.
std::string message(const qel_error::Status& s) { return s ? "" : s.error().message(); }

TEST(HistoryIndex, TrackRequestReplacesAndMovesInRetentionOrder) {
  Index idx;
  ASSERT_TRUE(idx.track_request(RequestKey("n1", "r1"), 100, 1, 50));
  ASSERT_TRUE(idx.track_request(RequestKey("n1", "r2"), 50, 2, 70));
  EXPECT_EQ(idx.request_bytes, 120u);
  // The order set sorts by completion time first, so r2 at 50 ms stands before r1 at 100 ms
  // although it was recorded later.
  EXPECT_EQ(idx.request_order.begin()->second.request_id, "r2");
  // Replacing r2 with a later completion moves it behind r1.
  ASSERT_TRUE(idx.track_request(RequestKey("n1", "r2"), 200, 3, 10));
  EXPECT_EQ(idx.request_meta.size(), 2u);
  EXPECT_EQ(idx.request_order.size(), 2u);
  // The old charge of r2 is given back before the new one counts: 120 - 70 + 10 = 60.
  EXPECT_EQ(idx.request_bytes, 60u);
  EXPECT_EQ(idx.request_order.begin()->second.request_id, "r1");
  EXPECT_EQ(idx.request_meta.get(RequestKey("n1", "r2"))->completion.revision, 3u);
}

TEST(HistoryIndex, TrackRefusalsChangeNothing) {
  Index idx;
  // The largest possible charge fills the request total to its limit, so the "byte overflow" row
  // below needs a charge of just 1.
  ASSERT_TRUE(
      idx.track_request(RequestKey("n", "r"), 0, 1, std::numeric_limits<std::uint64_t>::max()));
  ASSERT_TRUE(idx.track_events(4, 10, 2, 100));
  // Copied before the table is built, because the refused calls run while the table is being
  // initialised.
  const Index before = idx;
  struct Case {
    const char* name;
    qel_error::Status result;
    const char* message;
  };
  // The group at revision 4 already holds 2 events and 100 bytes, so adding the maximum to either
  // total overflows.
  Case cases[] = {
      {"empty caller", idx.track_request(RequestKey("", "r"), 0, 1, 1),
       "invalid retained request metadata"},
      {"empty request", idx.track_request(RequestKey("n", ""), 0, 1, 1),
       "invalid retained request metadata"},
      {"revision 0", idx.track_request(RequestKey("n", "x"), 0, 0, 1),
       "invalid retained request metadata"},
      {"charge 0", idx.track_request(RequestKey("n", "x"), 0, 1, 0),
       "invalid retained request metadata"},
      {"byte overflow", idx.track_request(RequestKey("n", "x"), 0, 1, 1),
       "request history byte overflow"},
      {"duplicate revision", idx.track_events(4, std::nullopt, 1, 1),
       "invalid or duplicate event revision metadata"},
      {"zero count", idx.track_events(5, std::nullopt, 0, 1),
       "invalid or duplicate event revision metadata"},
      {"zero bytes", idx.track_events(5, std::nullopt, 1, 0),
       "invalid or duplicate event revision metadata"},
      {"event byte overflow",
       idx.track_events(5, std::nullopt, 1, std::numeric_limits<std::uint64_t>::max()),
       "event history byte overflow"},
      {"event count overflow",
       idx.track_events(5, std::nullopt, std::numeric_limits<std::uint64_t>::max(), 1),
       "event history count overflow"},
  };
  for (const Case& tc : cases) EXPECT_EQ(message(tc.result), tc.message) << tc.name;
  EXPECT_TRUE(idx == before);
}

TEST(HistoryIndex, ApplyDropsRequestsAndGroupsUpToTheWatermark) {
  Index idx;
  ASSERT_TRUE(idx.track_request(RequestKey("a", "1"), 10, 2, 100));
  ASSERT_TRUE(idx.track_request(RequestKey("a", "2"), 20, 3, 200));
  ASSERT_TRUE(idx.track_events(2, 10, 1, 400));
  ASSERT_TRUE(idx.track_events(3, std::nullopt, 2, 800));
  ASSERT_TRUE(idx.track_events(5, 30, 1, 400));
  // Decided at revision 5 and floor 0, the delta drops request a/1 and the event groups up to
  // revision 3. Groups 2 and 3 go, which leaves group 5 with 1 event and 400 bytes.
  Delta d{5, 99, 0, 3, {{RequestKey("a", "1"), {10, 2}}}};
  auto next = idx.apply(d, 5, 0);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->request_meta.size(), 1u);
  EXPECT_EQ(next->request_order.size(), 1u);
  EXPECT_EQ(next->request_bytes, 200u);
  EXPECT_EQ(next->event_groups.size(), 1u);
  EXPECT_EQ(next->event_groups.begin()->first, 5u);
  EXPECT_EQ(next->event_times.size(), 1u);
  EXPECT_EQ(next->event_count, 1u);
  EXPECT_EQ(next->event_bytes, 400u);
  // The source index is untouched.
  EXPECT_EQ(idx.event_groups.size(), 3u);
  EXPECT_EQ(idx.request_meta.size(), 2u);

  struct Case {
    const char* name;
    Delta delta;
    model::StoreRevision revision;
    model::StoreRevision floor;
    const char* message;
  };
  // The stale row names a known key with revision 1 where the index holds 2. Boundary 4 falls
  // between groups 3 and 5, and the last row removes neither events nor requests.
  const Case cases[] = {
      {"other revision", d, 6, 0, "history cleanup does not follow current state"},
      {"other floor", {5, 99, 1, 3, {}}, 5, 0, "history cleanup does not follow current state"},
      {"stale completion",
       {5, 99, 0, 0, {{RequestKey("a", "1"), {10, 1}}}},
       5,
       0,
       "history cleanup request generation mismatch"},
      {"unknown request",
       {5, 99, 0, 0, {{RequestKey("b", "1"), {10, 1}}}},
       5,
       0,
       "history cleanup request generation mismatch"},
      {"boundary not a group", {5, 99, 0, 4, {}}, 5, 0, "history cleanup event boundary missing"},
      {"invalid delta", {5, 99, 0, 0, {}}, 5, 0, "invalid history cleanup revision/count"},
  };
  for (const Case& tc : cases) {
    auto r = idx.apply(tc.delta, tc.revision, tc.floor);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message(), tc.message) << tc.name;
  }
}

}  // namespace
}  // namespace qel::meta::store::history
