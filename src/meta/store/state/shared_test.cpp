#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/meta/store/state/shared_events.h"
#include "src/meta/store/state/shared_map.h"

namespace qel::meta::store::state {
namespace {

struct Ev {
  std::uint64_t revision;
  std::uint32_t index;
  friend bool operator==(const Ev&, const Ev&) = default;
};

std::vector<std::uint64_t> revisions(const BasicSharedEvents<Ev>::Range& r) {
  std::vector<std::uint64_t> out;
  for (const Ev& e : r) out.push_back(e.revision);
  return out;
}

TEST(SharedEvents, SinceIsAnUpperBoundOverRevisions) {
  BasicSharedEvents<Ev> ev;
  EXPECT_TRUE(revisions(ev.since(0)).empty());
  EXPECT_TRUE(revisions(ev.iter()).empty());
  ev.append({5, 0});
  ev.append({5, 1});
  ev.append({7, 0});
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(revisions(ev.since(4)), (V{5, 5, 7}));
  EXPECT_EQ(revisions(ev.since(5)), (V{7}));
  EXPECT_EQ(revisions(ev.since(7)), V{});
  EXPECT_EQ(revisions(ev.since(9)), V{});
  EXPECT_EQ(revisions(ev.since(0)), (V{5, 5, 7}));
  EXPECT_TRUE(ev.range_copy(1, 1).empty());
  EXPECT_EQ(ev.range_copy(1, 3), (std::vector<Ev>{{5, 1}, {7, 0}}));
}

TEST(SharedEvents, DropFrontKeepsPositionsAndClonesIsolated) {
  BasicSharedEvents<Ev> ev;
  for (std::uint64_t r = 11; r <= 14; ++r) ev.append({r, 0});
  auto snapshot = ev;
  ev.drop_front();
  ev.drop_front();
  ev.append({15, 0});
  EXPECT_EQ(ev.len(), 3u);
  EXPECT_EQ(ev.get(0).revision, 13u);
  EXPECT_EQ(ev.get(2).revision, 15u);
  EXPECT_EQ(revisions(ev.since(3)), (std::vector<std::uint64_t>{13, 14, 15}));
  EXPECT_EQ(snapshot.len(), 4u);
  EXPECT_EQ(snapshot.get(0).revision, 11u);
  EXPECT_FALSE(snapshot == ev);
}

TEST(SharedMap, InsertReturnsThePreviousCellAndCountsOnlyNewKeys) {
  SharedMap<std::string, std::string> m;
  EXPECT_EQ(m.get("a"), nullptr);
  EXPECT_FALSE(m.insert("a", "1"));
  EXPECT_EQ(m.len(), 1u);
  auto clone = m;
  auto previous = m.insert("a", "2");
  ASSERT_TRUE(previous);
  EXPECT_EQ(*previous, "1");
  EXPECT_EQ(m.len(), 1u);
  EXPECT_EQ(*m.get("a"), "2");
  EXPECT_EQ(*clone.get("a"), "1");
  EXPECT_FALSE(m.remove("zz"));
  EXPECT_EQ(*m.remove("a"), "2");
  EXPECT_EQ(m.len(), 0u);
  EXPECT_TRUE(clone.contains_key("a"));
}

}  // namespace
}  // namespace qel::meta::store::state
