/*
 * Checks condition_matches and has_pending_root_command against small hand-built states, with the
 * clock pinned to one constant so that expiry can be tested to the millisecond. The helpers put
 * entities straight into a state's authority data, without running a transaction, and the tests
 * then ask whether a condition holds. The tested calls only read, so one state serves many
 * assertions, and a variant is made by copying a state and changing the copy.
 */
#include "src/meta/store/state/conditions/conditions.h"

#include <gtest/gtest.h>

#include "src/meta/store/state/replay/test_fixtures.h"

namespace qel::meta::store::state::conditions {
namespace {

using namespace state::testing;
using model::MetaEntity;
using model::MetaKey;
using model::StoreRevision;
using model::WatchEvent;
using state::State;
using state::VersionedEntity;
namespace cond = txn::cond;

constexpr std::uint64_t kNow = 1000;

// Stores each entity under the key derived from it, all at one revision that also becomes the
// state's own, so EntityRevision and Revision can be tested with the same number.
State with(std::initializer_list<MetaEntity> entities, StoreRevision revision = 1) {
  State s;
  for (const MetaEntity& e : entities) {
    EXPECT_TRUE(s.put_authority(model::entity_key(e), VersionedEntity{e, revision}));
  }
  s.revision = revision;
  return s;
}

MetaEntity session(const std::string& node, const std::string& id, std::uint64_t expires) {
  model::NodeSession n;
  n.node_id = node;
  n.session_id = id;
  n.expires_at_unix_ms = expires;
  return MetaEntity(n);
}

// Files the session under the node's current-session key instead of a key derived from the entity,
// because that slot decides which session is current. The state's own revision is left at its
// default, so a test that needs one sets it afterwards.
State with_current(const std::string& node, const std::string& id, std::uint64_t expires) {
  State s;
  MetaEntity e = session(node, id, expires);
  EXPECT_TRUE(s.put_authority(MetaKey::current_node_session(node), VersionedEntity{e, 1}));
  return s;
}

bool holds(const State& s, txn::TxnCondition c) { return condition_matches(s, c, kNow); }

TEST(Conditions, EntityAndSessionConditions) {
  State s = with({root_entity("r", 4)}, 3);
  EXPECT_FALSE(holds(s, cond::EntityRevision{MetaKey::root("missing"), 3}));
  EXPECT_TRUE(holds(s, cond::EntityRevision{MetaKey::root("r"), 3}));
  // Equal in value, whatever revision stored it.
  EXPECT_TRUE(holds(s, cond::EntityEquals{root_entity("r", 4)}));
  EXPECT_FALSE(holds(s, cond::EntityEquals{root_entity("r", 5)}));
  EXPECT_TRUE(holds(s, cond::RootEpoch{"r", 4}));
  EXPECT_TRUE(holds(s, cond::Revision{3}));
  // A state with no roots answers a watermark of 0, while the single root at epoch 4 raises it to
  // 4.
  EXPECT_TRUE(holds(State(), cond::RootEpochWatermark{0}));
  EXPECT_TRUE(holds(s, cond::RootEpochWatermark{4}));

  // Expiry is exclusive: a session that expires at 1000 is no longer live at 1000, while one that
  // expires at 1001 still is.
  EXPECT_FALSE(holds(with_current("n", "a", kNow), cond::NodeSessionCurrent{"n", "a"}));
  EXPECT_TRUE(holds(with_current("n", "a", kNow + 1), cond::NodeSessionCurrent{"n", "a"}));
  EXPECT_FALSE(holds(with_current("n", "a", kNow + 1), cond::NodeSessionCurrent{"n", "b"}));
  // The negative condition holds both when the node has no session and when the named one has
  // expired.
  EXPECT_TRUE(holds(State(), cond::NodeSessionNotCurrent{"n", "a"}));
  EXPECT_TRUE(holds(with_current("n", "a", kNow), cond::NodeSessionNotCurrent{"n", "a"}));
}

TEST(Conditions, DirectoriesAndAncestry) {
  State s = with({dentry_entity("ns2", "p", qel::dfs::to_bytes("x"), "c")});
  // The only neighbour belongs to the same parent id in another namespace.
  EXPECT_TRUE(holds(s, cond::DirectoryEmpty{"ns1", "p"}));
  EXPECT_FALSE(holds(s, cond::DirectoryEmpty{"ns2", "p"}));
  // Tree: 1 -> 2 -> 3 -> 4 in namespace n.
  State t = with({dentry_entity("n", "1", qel::dfs::to_bytes("a"), "2"),
                  dentry_entity("n", "2", qel::dfs::to_bytes("b"), "3"),
                  dentry_entity("n", "3", qel::dfs::to_bytes("c"), "4")});
  // A node counts as its own ancestor, even one that has no entry in the tree.
  EXPECT_FALSE(holds(t, cond::NotAncestor{"n", "5", "5"}));
  EXPECT_FALSE(holds(t, cond::NotAncestor{"n", "1", "4"}));
  EXPECT_FALSE(holds(t, cond::NotAncestor{"n", "2", "4"}));
  // The walk climbs from the last argument: from 2 it reaches 1 and ends without meeting 4. An id
  // with no parent entry, such as the orphan below, ends the walk at once.
  EXPECT_TRUE(holds(t, cond::NotAncestor{"n", "4", "2"}));
  EXPECT_TRUE(holds(t, cond::NotAncestor{"n", "2", "orphan"}));
  // A loop that never meets the ancestor.
  State loop = with({dentry_entity("n", "b", qel::dfs::to_bytes("x"), "a"),
                     dentry_entity("n", "a", qel::dfs::to_bytes("y"), "b")});
  // Climbing from a gives b, then a again. The walk can't show that z is absent above it, so the
  // condition is refused.
  EXPECT_FALSE(holds(loop, cond::NotAncestor{"n", "z", "a"}));
}

TEST(Conditions, RootCommands) {
  // The record is copied out within this statement because as() points into a temporary entity.
  model::RootCommandRecord cmd = *command_entity("c", 2, 7).as<model::RootCommandRecord>();
  model::RootCommandAck ack{"c", "home-1", "hs", cmd.root_id, 2, 7, true, "ok"};
  State s = with({MetaEntity(cmd), MetaEntity(ack)});
  EXPECT_TRUE(holds(s, cond::RootCommandPresent{cmd}));
  EXPECT_TRUE(holds(s, cond::RootCommandAckSucceeded{"c", "home-1", "hs"}));
  EXPECT_TRUE(holds(s, cond::RootCommandAcknowledged{cmd}));
  model::RootCommandRecord other = cmd;
  // Only the generation differs from the stored record, 8 against 7, so a match on the command id
  // alone is not enough.
  other.access_generation = 8;
  EXPECT_FALSE(holds(s, cond::RootCommandPresent{other}));
  EXPECT_FALSE(holds(s, cond::RootCommandAcknowledged{other}));
  EXPECT_TRUE(has_pending_root_command(s, cmd.root_id, 2, 7));
  EXPECT_FALSE(has_pending_root_command(s, cmd.root_id, 2, 8));
}

TEST(Conditions, GcPlanGuard) {
  State s = with_current("n", "a", kNow + 10);
  s.revision = 5;
  auto guard = std::make_shared<txn::GcPlanGuard>();
  // The guard and the state start at the same revision, so there are no later events to compare
  // and only the session list matters.
  guard->revision = 5;
  guard->live_sessions = {{"n", "a"}};
  guard->keys = {MetaKey::root("guarded")};
  guard->write_generations = {""};
  EXPECT_TRUE(holds(s, cond::GcPlanCurrent{guard}));
  // A session expired since the plan, with no event at all.
  EXPECT_FALSE(condition_matches(s, cond::GcPlanCurrent{guard}, kNow + 10));
  // The history floor passed the guard's revision.
  State floored = s;
  // With the floor above revision 5, events after the guard's revision may already be gone, so
  // their absence proves nothing.
  floored.watch_floor = 6;
  EXPECT_FALSE(holds(floored, cond::GcPlanCurrent{guard}));
  // Events after the guard's revision.
  State changed = s;
  // A later event on a key the guard doesn't list is tolerated; the next one, on a listed key, is
  // not.
  changed.events.append(WatchEvent{MetaKey::root("other"), std::nullopt, 6, 0});
  EXPECT_TRUE(holds(changed, cond::GcPlanCurrent{guard}));
  changed.events.append(WatchEvent{MetaKey::root("guarded"), std::nullopt, 6, 1});
  EXPECT_FALSE(holds(changed, cond::GcPlanCurrent{guard}));
  // A reference whose id is exactly "write:" compares the empty generation.
  State ref = s;
  qel::dfs::gc::GcReference r;
  r.node_id = "n";
  r.session_id = "a";
  r.reference_id = "write:";
  r.publication = true;
  // This event's key is not among the guarded keys, so the refusal has to come from the reference
  // itself: what follows "write:" is empty and equals the guard's one empty generation.
  ref.events.append(WatchEvent{model::entity_key(MetaEntity(r)), MetaEntity(r), 6, 0});
  EXPECT_FALSE(holds(ref, cond::GcPlanCurrent{guard}));
}

}  // namespace
}  // namespace qel::meta::store::state::conditions
