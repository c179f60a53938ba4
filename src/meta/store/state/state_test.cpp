/*
 * Tests the meta store state: the indexes and byte charges derived from stored entities,
 * recognition of append transactions, eviction and rebuild of history, and isolation of published
 * copies. Entities reach a State directly through put_authority, or through replay::prepare_txn,
 * which hands back a new state that replaces the old one. The history tests share with_history and
 * limits, so the times and counts expected there follow from those helpers.
 */
#include "src/meta/store/state/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "src/meta/store/state/replay/replay.h"
#include "src/meta/store/state/replay/test_fixtures.h"

namespace qel::meta::store::state {
namespace {

using namespace testing;
using txn::result::Empty;

constexpr std::uint64_t kLimit = 1 << 20;

// pin_charge refuses a state whose history index was not built, hence the rebuild. EXPECT is used
// because the fatal ASSERT macros cannot stand in a function that returns a value.
State ready() {
  State s;
  EXPECT_TRUE(s.rebuild_history_index());
  return s;
}

VersionedEntity at(MetaEntity e, StoreRevision r = 1) { return VersionedEntity{std::move(e), r}; }

TEST(EntityApplication, DerivedIndexesFollowPutsAndDeletes) {
  State s = ready();
  const auto key = [](const MetaEntity& e) { return model::entity_key(e); };
  // Re-putting an entry with another child moves it in dentries_by_child.
  MetaEntity d1 = dentry_entity("ns", "p", qel::dfs::to_bytes("a"), "c1");
  MetaEntity d2 = dentry_entity("ns", "p", qel::dfs::to_bytes("a"), "c2");
  ASSERT_TRUE(s.put_authority(key(d1), at(d1)));
  EXPECT_NE(s.dentry_of_child(qel::dfs::NamespaceId("ns"), qel::dfs::InodeId("c1")), nullptr);
  ASSERT_TRUE(s.put_authority(key(d2), at(d2)));
  // d1 and d2 share parent and name, so they have one key; a leftover c1 would lead to an entry
  // that now names c2.
  EXPECT_EQ(s.dentry_of_child(qel::dfs::NamespaceId("ns"), qel::dfs::InodeId("c1")), nullptr);
  EXPECT_NE(s.dentry_of_child(qel::dfs::NamespaceId("ns"), qel::dfs::InodeId("c2")), nullptr);
  EXPECT_EQ(s.dentry_of_child(qel::dfs::NamespaceId("other"), qel::dfs::InodeId("c2")), nullptr);
  // Two hard links: the smaller (parent, name) answers.
  MetaEntity link = dentry_entity("ns", "a-parent", qel::dfs::to_bytes("z"), "c2");
  ASSERT_TRUE(s.put_authority(key(link), at(link)));
  // a-parent sorts before p, so the link answers although its name z is greater than a: the parent
  // is compared first.
  EXPECT_EQ(s.dentry_of_child(qel::dfs::NamespaceId("ns"), qel::dfs::InodeId("c2"))->entity, link);

  // Putting the Satisfied record under the same key must take c out of the index again. Tasks
  // below work alike: Running is open, Completed is not.
  MetaEntity sick = placement_entity("c", qel::dfs::PlacementHealth::UnderReplicated);
  ASSERT_TRUE(s.put_authority(key(sick), at(sick)));
  EXPECT_TRUE(s.unhealthy_placements.contains(qel::dfs::ChunkId("c")));
  MetaEntity well = placement_entity("c", qel::dfs::PlacementHealth::Satisfied);
  ASSERT_TRUE(s.put_authority(key(well), at(well)));
  EXPECT_FALSE(s.unhealthy_placements.contains(qel::dfs::ChunkId("c")));
  MetaEntity open = task_entity("t", qel::dfs::ReplicationTaskState::Running);
  ASSERT_TRUE(s.put_authority(key(open), at(open)));
  EXPECT_TRUE(s.open_replication_tasks.contains(qel::dfs::ReplicationTaskId("t")));
  MetaEntity done = task_entity("t", qel::dfs::ReplicationTaskState::Completed);
  ASSERT_TRUE(s.put_authority(key(done), at(done)));
  EXPECT_TRUE(s.open_replication_tasks.empty());

  const std::uint64_t charge = s.authority_charge;
  // Deleting a key that was never stored succeeds and must refund nothing.
  ASSERT_TRUE(s.delete_authority(MetaKey::root("absent")));
  EXPECT_EQ(s.authority_charge, charge);

  // Root epochs are reference counted; epoch 0 counts nothing.
  ASSERT_TRUE(s.put_authority(MetaKey::root("r1"), at(root_entity("r1", 7))));
  ASSERT_TRUE(s.put_authority(MetaKey::root("r2"), at(root_entity("r2", 7))));
  ASSERT_TRUE(s.put_authority(MetaKey::root("r0"), at(root_entity("r0", 0))));
  EXPECT_EQ(*s.root_epochs.get(7u), 2u);
  EXPECT_EQ(s.root_epochs.size(), 1u);
  EXPECT_EQ(s.root_epoch_watermark(), 7u);
  ASSERT_TRUE(s.delete_authority(MetaKey::root("r1")));
  EXPECT_EQ(*s.root_epochs.get(7u), 1u);
  ASSERT_TRUE(s.delete_authority(MetaKey::root("r2")));
  EXPECT_FALSE(s.root_epochs.contains(7u));

  // Replacing a retained outcome: same epoch keeps the count, none lowers it.
  auto outcome = [](txn::OperationResult r) {
    return txn::RequestOutcome{RequestKey("c", "r"), txn::StoreOperation::DfsCreate, std::move(r)};
  };
  auto root_result = txn::result::Root{*root_entity("x", 3).as<model::RootRecord>()};
  s.record_request_outcome(outcome(root_result), {1, 1});
  s.record_request_outcome(outcome(root_result), {1, 1});
  // Both calls use request key (c, r), so the second replaces the first and releases its reference
  // to epoch 3, leaving 1 rather than 2.
  EXPECT_EQ(*s.root_epochs.get(3u), 1u);
  s.record_request_outcome(outcome(Empty{}), {1, 1});
  EXPECT_FALSE(s.root_epochs.contains(3u));

  const std::uint64_t before = s.authority_charge;
  ASSERT_TRUE(s.set_epoch("node", 1));
  // A new entry costs 1056 plus the 4 bytes of its name. Setting the same name again changes only
  // the value, so the charge stays.
  EXPECT_EQ(s.authority_charge, before + 1056 + 4);
  ASSERT_TRUE(s.set_epoch("node", 2));
  EXPECT_EQ(s.authority_charge, before + 1056 + 4);
}

TEST(EntityApplication, ChargesOfThePinnedState) {
  State empty;
  EXPECT_EQ(empty.pin_charge().error().message(), "Meta read capacity index is not ready");
  State s = ready();
  EXPECT_EQ(s.pin_charge().value(), 65944u);
  EXPECT_EQ(s.command_index_charge().value(), 0u);
  ASSERT_TRUE(account_command_result(
      s.command_outcomes, s.command_outcome_charge,
      txn::result::RootCommand{*command_entity("cmd", 1, 0).as<model::RootCommandRecord>()}, true));
  // The first command brings a fixed 4096 on top of its own 256 plus the 3 bytes of cmd, 4355 in
  // all; without commands the charge is 0.
  EXPECT_EQ(s.command_index_charge().value(), 4096u + 256 + 3);
  // An authority entry costs 1336 plus its owned bytes.
  ASSERT_TRUE(s.put_authority(MetaKey::root("r"), at(root_entity("r", 0))));
  EXPECT_EQ(s.authority_charge, 1336u + 1 + (1 + 6 + 2 + 4));
}

// A command id is charged with its first reference and refunded with its last: the count goes 1,
// 2, 1, 0 while the charge goes 259, 259, 259, 0. The digested result counts for the id inside it.
TEST(CommandOutcomeIndex, AddAndRemoveAreCounted) {
  pmap::Map<std::string, std::uint64_t> index;
  std::uint64_t charge = 0;
  model::RootCommandAck ack;
  ack.command_id = "abc";
  txn::OperationResult cmd = txn::result::RootCommandAck{ack};
  txn::OperationResult wrapped = txn::result::Digested{{}, txn::Box<txn::OperationResult>(cmd)};
  EXPECT_EQ(account_command_result(index, charge, cmd, false).error().message(),
            "missing command outcome reference");
  ASSERT_TRUE(account_command_result(index, charge, cmd, true));
  ASSERT_TRUE(account_command_result(index, charge, wrapped, true));
  EXPECT_EQ(charge, 259u);
  EXPECT_EQ(*index.get("abc"), 2u);
  ASSERT_TRUE(account_command_result(index, charge, cmd, false));
  EXPECT_EQ(charge, 259u);
  ASSERT_TRUE(account_command_result(index, charge, cmd, false));
  EXPECT_EQ(charge, 0u);
  EXPECT_TRUE(index.empty());
  // An Empty result names no command, so removing it succeeds even on an empty index.
  ASSERT_TRUE(account_command_result(index, charge, Empty{}, false));
}

// Breaks one rule at a time in an accepted event list, so each refusal has a single cause. In the
// accepted list the inode's head names version v, v names layout l, and both v and l carry 5; the
// extra root entity does no harm.
TEST(AppendEntities, RefusesAnythingButOneConsistentAppend) {
  qel::dfs::LayoutRoot l{qel::dfs::LayoutRootId("l"), 5, {}};
  qel::dfs::FileVersion v{
      qel::dfs::FileVersionId("v"), qel::dfs::InodeId("i"), std::nullopt, 5, l.id, 0};
  qel::dfs::InodeRecord i;
  i.inode_id = qel::dfs::InodeId("i");
  i.head_version_id = v.id;
  auto ev = [](MetaEntity e) { return WatchEvent{model::entity_key(e), std::move(e), 1, 0}; };
  std::vector<WatchEvent> good = {ev(MetaEntity::layout_root(l)), ev(MetaEntity(v)),
                                  ev(MetaEntity(i)), ev(root_entity("x", 1))};
  EXPECT_TRUE(append_entities(good));
  auto with_delete = good;
  with_delete.push_back(WatchEvent{MetaKey::root("x"), std::nullopt, 1, 4});
  EXPECT_FALSE(append_entities(with_delete));
  auto two_inodes = good;
  two_inodes.push_back(ev(MetaEntity(i)));
  EXPECT_FALSE(append_entities(two_inodes));
  std::vector<WatchEvent> no_layout(good.begin() + 1, good.end());
  EXPECT_FALSE(append_entities(no_layout));
  qel::dfs::InodeRecord headless = i;
  headless.head_version_id.reset();
  EXPECT_FALSE(
      append_entities(std::vector<WatchEvent>{good[0], good[1], ev(MetaEntity(headless))}));
  qel::dfs::FileVersion longer = v;
  // The version now says 6 while its layout root still says 5.
  longer.length = 6;
  EXPECT_FALSE(append_entities(std::vector<WatchEvent>{good[0], ev(MetaEntity(longer)), good[2]}));
}

// A history of `n` committed transactions at times 100, 200, ... with one
// event each, after a captured watermark.
State with_history(int n) {
  // The capture commits at time 0 as revision 1, so the i-th request after it commits at time 100
  // * i as revision i + 1. Its conditions require that no watermark is stored yet, which holds
  // because the state is new.
  State s;
  auto cap = replay::prepare_txn(
      s,
      make_txn(
          "capture", {put(MetaEntity(model::RootEpochWatermark{0}))}, Empty{},
          txn::StoreOperation::CleanupRootGrants,
          {txn::cond::Absent{MetaKey::root_epoch_watermark()}, txn::cond::RootEpochWatermark{0}}),
      0, kLimit, true);
  EXPECT_TRUE(cap);
  s = cap->state;
  for (int i = 1; i <= n; ++i) {
    auto p = replay::prepare_txn(
        s, make_txn("r" + std::to_string(i), {put(root_entity("root" + std::to_string(i), 0))}),
        100u * i, kLimit, true);
    EXPECT_TRUE(p);
    s = p->state;
  }
  return s;
}

// Only counts, ages and the batch size can bind here: both byte limits are 2^40, far above what
// these tests store.
history::Limits limits(std::uint64_t max_requests, std::uint64_t max_events,
                       std::uint64_t request_ms, std::uint64_t event_ms,
                       std::uint64_t batch = 4096) {
  history::Limits l;
  l.request_outcomes_max = max_requests;
  l.request_bytes_max = 1ull << 40;
  l.watch_events_max = max_events;
  l.watch_bytes_max = 1ull << 40;
  l.cleanup_batch = batch;
  l.protect_max = 1088;
  l.request_retention = journal::Millis(request_ms);
  l.watch_retention = journal::Millis(event_ms);
  return l;
}

TEST(HistoryRetention, PrepareHistoryCases) {
  const State s = with_history(4);  // 5 requests (capture at 0), revisions 1..5
  auto removed_ids = [](const history::Delta& d) {
    std::vector<std::string> ids;
    for (const auto& r : d.removed) ids.push_back(r.key.request_id);
    return ids;
  };
  {
    // Age equal to the retention expires; younger stays.
    auto r = s.prepare_history(300, limits(100, 100, 200, 1000000), {});
    // r tells whether the call worked, *r whether there was anything to evict.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(removed_ids((*r)->second), (std::vector<std::string>{"capture", "r1"}));
    EXPECT_EQ((*r)->second.watermark_after, 0u);
  }
  {
    // Count at the maximum fits; one above evicts the oldest, even unexpired.
    auto fits = s.prepare_history(500, limits(5, 100, 1000000, 1000000), {});
    ASSERT_TRUE(fits);
    EXPECT_FALSE(*fits);
    auto over = s.prepare_history(500, limits(4, 100, 1000000, 1000000), {});
    ASSERT_TRUE(over && *over);
    EXPECT_EQ(removed_ids((*over)->second), (std::vector<std::string>{"capture"}));
  }
  {
    // A protected request stays; the next one goes in its place.
    ProtectedKeys keep = {RequestKey("node-1", "capture")};
    auto r = s.prepare_history(500, limits(4, 100, 1000000, 1000000), keep);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(removed_ids((*r)->second), (std::vector<std::string>{"r1"}));
  }
  {
    // Requests use up the whole batch: no events dropped, floor stays.
    auto r = s.prepare_history(10000, limits(100, 0 + 1, 1, 1, 2), {});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->second.removed.size(), 2u);
    EXPECT_EQ((*r)->second.watermark_after, 0u);
  }
  {
    // The oldest timed group decides the time boundary; expired groups go.
    auto r = s.prepare_history(250, limits(100, 100, 1000000, 100), {});
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((*r)->second.removed.empty());
    EXPECT_EQ((*r)->second.watermark_after, 1u);
    const State& next = (*r)->first;
    EXPECT_EQ(next.watch_floor, 1u);
    EXPECT_EQ(next.event_base, 1u);
    EXPECT_EQ(next.events.len(), s.events.len() - 1);
    EXPECT_FALSE(next.revision_times.contains(1u));
    // The same delta no longer applies to the new state.
    EXPECT_EQ(next.apply_history((*r)->second).error().message(),
              "history cleanup does not follow published revision/watermark");
  }
  {
    // Nothing to evict answers none.
    auto r = s.prepare_history(500, limits(100, 100, 1000000, 1000000), {});
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(State().prepare_history(0, limits(1, 1, 1, 1), {}).value(), std::nullopt);
  }
  {
    // Too many protected keys.
    ProtectedKeys many;
    // 1089 keys are one more than protect_max allows, and the call fails as a whole instead of
    // evicting.
    for (int i = 0; i < 1089; ++i) many.insert(RequestKey("n", std::to_string(i)));
    auto r = s.prepare_history(500, limits(1, 1, 1, 1), many);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "in-flight history protection capacity exhausted");
    EXPECT_EQ(r.error().code(), qel_error::code::IO_UNAVAILABLE);
  }
  {
    // Root epochs without a stored watermark hold retention back.
    State held;
    // The request is 1000000 old against a retention of 1, but its root has epoch 5 and no
    // watermark was captured, so the call succeeds with nothing to evict.
    auto p = replay::prepare_txn(held, make_txn("a", {put(root_entity("r", 5))}), 0, kLimit, true);
    ASSERT_TRUE(p);
    auto r = p->state.prepare_history(1000000, limits(1, 1, 1, 1), {});
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  // A State just constructed does not fit. s holds five requests and five events, so 5 and 5 fit;
  // the retention of 1 plays no part, as the check is given no time.
  EXPECT_FALSE(State().history_fits(limits(1, 1, 1, 1)));
  EXPECT_TRUE(s.history_fits(limits(5, 5, 1, 1)));
  EXPECT_FALSE(s.history_fits(limits(4, 5, 1, 1)));
}

TEST(HistoryRebuild, RefusesInconsistentRetainedData) {
  // Each case corrupts its own clone, so s stays intact for the next one.
  const State s = with_history(2);
  // An outcome filed under a key other than its own.
  State misfiled = s.clone();
  const RetainedRequest* r1 = s.requests.find(RequestKey("node-1", "r1"));
  ASSERT_NE(r1, nullptr);
  misfiled.requests.insert_cell(RequestKey("node-1", "r0"), r1->outcome, r1->completion);
  misfiled.history_ready = false;
  EXPECT_EQ(misfiled.rebuild_history_index().error().message(),
            "history original request identity/revision invalid");
  State future = s.clone();
  // The requests were committed at revisions 1 to 3, so a state at revision 1 would hold outcomes
  // from its own future.
  future.revision = 1;
  future.history_ready = false;
  EXPECT_EQ(future.rebuild_history_index().error().message(),
            "history original request identity/revision invalid");
  State floor = s.clone();
  // A floor of 2 says that events up to revision 2 are gone, yet those of revisions 1 and 2 are
  // still held.
  floor.watch_floor = 2;
  floor.history_ready = false;
  EXPECT_EQ(floor.rebuild_history_index().error().message(),
            "history event revision order invalid");
}

// Readers keep reading published states while a writer clones, changes and
// publishes new ones: every published state reads back exactly as it was
// published.
TEST(StateClones, StayIsolatedWhileAWriterPublishes) {
  // Publication slot; GCC 12's std::atomic<std::shared_ptr> reads its pointer
  // under a lock released with relaxed order, which ThreadSanitizer reports.
  struct Slot {
    std::mutex mu;
    std::shared_ptr<const State> state = std::make_shared<const State>();
    // Hands out a copy of the pointer, so a reader's state stays alive after a later store
    // replaces it.
    std::shared_ptr<const State> load() {
      std::lock_guard lock(mu);
      return state;
    }
    void store(std::shared_ptr<const State> s) {
      std::lock_guard lock(mu);
      state = std::move(s);
    }
  } published;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_ptr<const State> s = published.load();
        // Revision r holds roots root1..root_r, each at epoch r.
        std::uint64_t n = 0;
        for (const auto& [key, cell] : s->authority) {
          const auto* root = cell->entity.as<model::RootRecord>();
          if (root == nullptr) continue;
          if (root->root_epoch != s->revision) ADD_FAILURE() << "torn state";
          ++n;
        }
        if (n != s->revision) ADD_FAILURE() << "wrong entity count";
        // Commit k writes k roots and so k events, and nothing evicts them here: revision 3 has 1
        // + 2 + 3 = 6.
        if (s->events.len() != s->revision * (s->revision + 1) / 2) ADD_FAILURE() << "events";
        reads.fetch_add(1);
      }
    });
  }
  State work;
  for (std::uint64_t r = 1; r <= 120; ++r) {
    std::vector<txn::TxnMutation> muts;
    // Every earlier root is put again with epoch r, so a reader that saw a mix of two commits
    // would find differing epochs.
    for (std::uint64_t i = 1; i <= r; ++i) {
      muts.push_back(put(root_entity("root" + std::to_string(i), r)));
    }
    auto p = replay::prepare_txn(work, make_txn("w" + std::to_string(r), std::move(muts)), r,
                                 kLimit, true);
    ASSERT_TRUE(p);
    work = std::move(p->state);
    published.store(std::make_shared<const State>(work.clone()));
  }
  stop.store(true);
  // The readers use published, stop and reads by reference, so they must end before these locals
  // do.
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace qel::meta::store::state
