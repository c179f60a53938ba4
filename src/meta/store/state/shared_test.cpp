/*
 * Checks the persistent containers behind the state: the event sequence, the map with shared cells
 * and the request table. Besides plain results, the tests copy a container, change one side and
 * verify that the other keeps its content. The request table is also driven by random operations
 * next to two `std::map` models that must agree with it throughout.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "src/meta/store/state/request_table.h"
#include "src/meta/store/state/shared_events.h"
#include "src/meta/store/state/shared_map.h"

namespace qel::meta::store::state {
namespace {

// `revision` is the member `since_position` reads; `index` tells apart events of one revision.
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
  // With no events the start position 0 is already at the length, so `at` returns the end and the
  // range is empty.
  EXPECT_TRUE(revisions(ev.since(0)).empty());
  EXPECT_TRUE(revisions(ev.iter()).empty());
  ev.append({5, 0});
  ev.append({5, 1});
  ev.append({7, 0});
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(revisions(ev.since(4)), (V{5, 5, 7}));
  // Traced over 5, 5, 7: the middle is position 1, and 5 is not above 5, so the search moves to
  // position 2, where 7 is above 5. Both events of revision 5 are skipped.
  EXPECT_EQ(revisions(ev.since(5)), (V{7}));
  EXPECT_EQ(revisions(ev.since(7)), V{});
  EXPECT_EQ(revisions(ev.since(9)), V{});
  EXPECT_EQ(revisions(ev.since(0)), (V{5, 5, 7}));
  EXPECT_TRUE(ev.range_copy(1, 1).empty());
  // The upper bound is exclusive, so this copies positions 1 and 2; index 1 shows that it starts
  // at the second event of revision 5.
  EXPECT_EQ(ev.range_copy(1, 3), (std::vector<Ev>{{5, 1}, {7, 0}}));
}

TEST(SharedEvents, DropFrontKeepsPositionsAndClonesIsolated) {
  BasicSharedEvents<Ev> ev;
  for (std::uint64_t r = 11; r <= 14; ++r) ev.append({r, 0});
  auto snapshot = ev;
  ev.drop_front();
  ev.drop_front();
  // After two drops the first ordinal is 2 and two events remain, so this one gets ordinal 4.
  // Position 0 is now ordinal 2, which holds revision 13.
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
  // Taken while "a" holds "1"; the next insert puts a new cell into `m` only, so the clone keeps
  // the old value.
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

// The request table against the two ordered maps it replaces (outcomes and
// completions by request key): random saves, replacements and removals,
// with snapshots taken along the way that must keep what they held.
TEST(RequestTable, AnswersLikeSeparateOutcomeAndCompletionMaps) {
  using Outcomes = std::map<model::RequestKey, txn::RequestOutcome>;
  using Completions = std::map<model::RequestKey, history::RequestCompletion>;
  struct Snapshot {
    RequestTable table;
    Outcomes outcomes;
    Completions completions;
  };
  // Walks the table and the outcome model in step, so it checks key order as well as content. A
  // failed assertion leaves only this lambda, not the test.
  const auto same = [](const RequestTable& t, const Outcomes& o, const Completions& c) {
    ASSERT_EQ(t.len(), o.size());
    ASSERT_EQ(o.size(), c.size());
    auto oi = o.begin();
    for (const auto& [key, r] : t) {
      ASSERT_EQ(key, oi->first);
      ASSERT_EQ(*r.outcome, oi->second);
      ASSERT_EQ(r.completion, c.at(key));
      ++oi;
    }
  };
  // The fixed seed lets a failing run be repeated.
  std::mt19937 rng(7);
  RequestTable table;
  Outcomes outcomes;
  Completions completions;
  std::vector<Snapshot> snapshots;
  for (int step = 0; step < 3000; ++step) {
    // At most 600 distinct keys over 3000 steps, so replacements and removals of present keys do
    // occur.
    const model::RequestKey key("c" + std::to_string(rng() % 3), std::to_string(rng() % 200));
    const std::uint64_t rev = static_cast<std::uint64_t>(step) + 1;
    // Two of the four draws save, one removes and one looks up.
    switch (rng() % 4) {
      case 0:
      case 1: {
        txn::RequestOutcome o{key, txn::StoreOperation::DfsCreate, txn::OperationResult{}};
        if (rng() % 2 == 0) o.operation = txn::StoreOperation::DfsMkdir;
        auto replaced = table.insert(o, {rev * 10, rev});
        auto was = outcomes.find(key);
        ASSERT_EQ(replaced != nullptr, was != outcomes.end());
        if (replaced) {
          EXPECT_EQ(*replaced, was->second);
        }
        // The models change only after the comparison above, which needs the value they held
        // before this save.
        outcomes.insert_or_assign(key, o);
        completions.insert_or_assign(key, history::RequestCompletion{rev * 10, rev});
        break;
      }
      case 2: {
        auto removed = table.remove(key);
        // The erase inside the assertion also updates the model; it returns 1 only if the key was
        // there.
        ASSERT_EQ(removed != nullptr, outcomes.erase(key) == 1);
        completions.erase(key);
        break;
      }
      default: {
        const txn::RequestOutcome* got = table.get(key);
        const history::RequestCompletion* done = table.completion(key);
        auto o = outcomes.find(key);
        ASSERT_EQ(got != nullptr, o != outcomes.end());
        ASSERT_EQ(table.contains_key(key), o != outcomes.end());
        ASSERT_EQ(done != nullptr, o != outcomes.end());
        if (got != nullptr) {
          EXPECT_EQ(*got, o->second);
          EXPECT_EQ(*done, completions.at(key));
          EXPECT_EQ(table.get_shared(key).get(), got);
        }
      }
    }
    // Runs after the step's operation at steps 0, 500 and so on up to 2500, which makes six
    // snapshots.
    if (step % 500 == 0) snapshots.push_back({table, outcomes, completions});
  }
  same(table, outcomes, completions);
  for (const Snapshot& s : snapshots) same(s.table, s.outcomes, s.completions);
  // Equality looks at values, not at shared cells.
  RequestTable rebuilt;
  // Each insert allocates a new cell, so the equality below cannot be settled by comparing
  // pointers.
  for (const auto& [key, o] : outcomes) (void)rebuilt.insert(o, completions.at(key));
  EXPECT_TRUE(rebuilt == table);
  if (!outcomes.empty()) {
    const auto& [key, o] = *outcomes.begin();
    (void)rebuilt.insert(o, {0, 1});
    // Only the completion was changed. Saves in the loop used a first value of at least 10, so the
    // 0 cannot match by chance.
    EXPECT_FALSE(rebuilt == table);
  }
}

}  // namespace
}  // namespace qel::meta::store::state
