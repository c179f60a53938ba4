/*
 * Runs both cleanup calls on small in-memory states and checks which records go, where the cursor
 * ends and what holds a record back. The build helper stores everything at revision 1, so the
 * command test decides whether history still retains a record by setting watch_floor alone.
 * Results are read from the events of the prepared decision, where an event without an entity is a
 * delete.
 */
#include "src/meta/store/state/cleanup/cleanup.h"

#include <gtest/gtest.h>

#include "src/meta/store/state/replay/test_fixtures.h"

namespace qel::meta::store::state::cleanup {
namespace {

using namespace state::testing;
using model::MetaEntity;
using model::MetaKey;

// Also used as a session expiry below, to hit the boundary where a session ending exactly now is
// already expired.
constexpr std::uint64_t kNow = 1000;
constexpr std::uint64_t kLimit = 1 << 20;

// Epoch and home are fixed, so tests on one root differ only in holder, session and generation.
model::RootAccessGrant grant(const std::string& root, const std::string& holder,
                             const std::string& session, std::uint64_t generation) {
  model::RootAccessGrant g;
  g.root_id = root;
  g.root_epoch = 1;
  g.home_node_id = "home-1";
  g.home_session_id = "hs";
  g.holder_node_id = holder;
  g.session_id = session;
  g.access_generation = generation;
  return g;
}

model::NodeSession node(const std::string& id, const std::string& session, std::uint64_t exp) {
  model::NodeSession n;
  n.node_id = id;
  n.session_id = session;
  n.expires_at_unix_ms = exp;
  return n;
}

// Stores each entity under its own key, but files the sessions in current under the
// current-session key, which is where the staleness check looks them up. State revision 1 is what
// later yields the request id "after-1".
State build(const std::vector<MetaEntity>& entities,
            const std::vector<model::NodeSession>& current = {}) {
  State s;
  EXPECT_TRUE(s.rebuild_history_index());
  for (const auto& e : entities) {
    EXPECT_TRUE(s.put_authority(model::entity_key(e), VersionedEntity{e, 1}));
  }
  for (const auto& n : current) {
    EXPECT_TRUE(s.put_authority(MetaKey::current_node_session(n.node_id),
                                VersionedEntity{MetaEntity(n), 1}));
  }
  s.revision = 1;
  return s;
}

std::vector<model::WatchEvent> events(const PreparedCleanup& p) {
  return p.decision.facts().value().events;
}

std::size_t deletes(const PreparedCleanup& p) {
  std::size_t n = 0;
  for (const auto& e : events(p)) n += e.entity ? 0 : 1;
  return n;
}

TEST(GrantCleanup, StalenessRulesAndWatermarkCapture) {
  std::optional<MetaKey> cursor;
  // No roots: no grant, no watermark, nothing to do.
  auto none = prepare_root_grant_cleanup(State(), cursor, kNow, kLimit, 10);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // No watermark record is stored, so this run is also expected to write one beside the two
  // deletes.
  State s = build({root_entity("r", 1), MetaEntity(grant("r", "home-1", "hs", 1)),
                   MetaEntity(grant("r", "a", "sa", 1)), MetaEntity(grant("r", "b", "old", 1)),
                   MetaEntity(grant("r", "c", "sc", 1)), MetaEntity(grant("r", "d", "sd", 1))},
                  {node("home-1", "hs", 5000), node("a", "sa", 5000), node("b", "new", 5000),
                   node("c", "sc", kNow)});
  // home: kept; a: live, kept; b: other session, stale; c: expired at now,
  // stale; d: no current session, kept (home grant has the same generation).
  cursor.reset();
  auto r = prepare_root_grant_cleanup(s, cursor, kNow, kLimit, 10);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  std::vector<MetaKey> deleted;
  bool wrote_watermark = false;
  for (const auto& e : events(**r)) {
    if (!e.entity) deleted.push_back(e.key);
    if (e.entity && e.entity->as<model::RootEpochWatermark>()) wrote_watermark = true;
  }
  EXPECT_EQ(deleted, (std::vector<MetaKey>{MetaKey::root_grant("r", "b", "old"),
                                           MetaKey::root_grant("r", "c", "sc")}));
  EXPECT_TRUE(wrote_watermark);
  // All five grants fit within the budget of 10 and the examine cap, so the scan reaches the end
  // of the family and clears the cursor.
  EXPECT_FALSE(cursor);
  EXPECT_EQ((*r)->decision.request.request_id, "after-1");

  // A newer home generation makes the session-less holder's grant stale.
  State newer = s;
  // Overwrites only the home grant, raising its generation to 2 while the other grants stay at 1.
  ASSERT_TRUE(newer.put_authority(MetaKey::root_grant("r", "home-1", "hs"),
                                  VersionedEntity{MetaEntity(grant("r", "home-1", "hs", 2)), 1}));
  auto n = prepare_root_grant_cleanup(newer, cursor, kNow, kLimit, 10);
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(deletes(**n), 4u);  // a (live, but an older generation), b, c and d
}

TEST(GrantCleanup, BatchesWithCursorAndHalvesOversizedRecords) {
  std::vector<MetaEntity> entities;
  // With a watermark record already stored, cleanup adds no put of its own and the batches hold
  // only grant deletes.
  entities.push_back(MetaEntity(model::RootEpochWatermark{0}));
  for (int i = 0; i < 200; ++i) {
    char id[8];
    // Zero padding makes key order follow numeric order, so the cursor checks can name the exact
    // grant, such as "031" after 32 deletes.
    std::snprintf(id, sizeof id, "%03d", i);
    entities.push_back(MetaEntity(grant("gone", "h", id, 1)));  // no root: stale
  }
  State s = build(entities);
  std::optional<MetaKey> cursor;
  auto first = prepare_root_grant_cleanup(s, cursor, kNow, kLimit, 100);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(deletes(**first), 32u);
  EXPECT_EQ(cursor, MetaKey::root_grant("gone", "h", "031"));
  std::size_t total = 32;
  State cur = (*first)->state;
  int calls = 1;
  // Each round runs on the state the previous one produced. Six batches of 32 make 192, and a
  // seventh takes the last 8, reaches the end and clears the cursor.
  while (cursor) {
    auto next = prepare_root_grant_cleanup(cur, cursor, kNow, kLimit, 100);
    ASSERT_TRUE(next && *next);
    total += deletes(**next);
    cur = (*next)->state;
    ++calls;
  }
  EXPECT_EQ(total, 200u);
  EXPECT_EQ(calls, 7);

  // 1000 bytes per delete against a 20000-byte record: 32 -> 16.
  FrameSize frame = [](const records::RecordDecision& d) -> qel_error::Result<std::uint64_t> {
    return 1000 * d.changes.size();
  };
  cursor.reset();
  auto halved = prepare_root_grant_cleanup(s, cursor, kNow, 20000, 100, frame);
  ASSERT_TRUE(halved && *halved);
  EXPECT_EQ(deletes(**halved), 16u);
  // The cursor falls back from "031" to "015", the last grant that stayed in the halved batch.
  EXPECT_EQ(cursor, MetaKey::root_grant("gone", "h", "015"));
  cursor.reset();
  // One delete already costs 1000 bytes against a limit of 500, so the batch shrinks from 32 down
  // to 1 and the error is returned.
  auto too_big = prepare_root_grant_cleanup(s, cursor, kNow, 500, 100, frame);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "grant cleanup exceeds framed byte limit");
  EXPECT_EQ(too_big.error().code(), qel_error::code::IO_CAPACITY);
}

// The command's root is never stored, so the missing root alone justifies removal, and each case
// below changes one thing that should hold the pair back.
TEST(CommandCleanup, DeletesAcknowledgedCommandsOfGoneRoots) {
  model::RootCommandRecord cmd = *command_entity("c", 1, 1).as<model::RootCommandRecord>();
  model::RootCommandAck ack{"c", "home-1", "hs", cmd.root_id, 1, 1, true, ""};
  std::optional<MetaKey> cursor;
  // Without a stored watermark nothing happens.
  State no_wm = build({MetaEntity(cmd), MetaEntity(ack)});
  // Raising the floor here leaves the absent watermark as the reason nothing is removed.
  no_wm.watch_floor = 1;
  EXPECT_FALSE(*prepare_root_command_cleanup(no_wm, cursor, kNow, kLimit, 10));
  State s = build({MetaEntity(cmd), MetaEntity(ack), MetaEntity(model::RootEpochWatermark{1})});
  // Still within the retained history: kept.
  EXPECT_FALSE(*prepare_root_command_cleanup(s, cursor, kNow, kLimit, 10));
  s.watch_floor = 1;
  auto r = prepare_root_command_cleanup(s, cursor, kNow, kLimit, 10);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  // One delete is for the command and one for its acknowledgement.
  EXPECT_EQ(deletes(**r), 2u);
  // A failed acknowledgement keeps the command.
  model::RootCommandAck failed = ack;
  failed.success = false;
  State f = build({MetaEntity(cmd), MetaEntity(failed), MetaEntity(model::RootEpochWatermark{1})});
  f.watch_floor = 1;
  EXPECT_FALSE(*prepare_root_command_cleanup(f, cursor, kNow, kLimit, 10));
  // A retained outcome that names the command keeps it.
  State named = s;
  // Starts from a copy of the state that was cleaned successfully above, so the added outcome
  // entry is the only difference.
  ASSERT_TRUE(account_command_result(named.command_outcomes, named.command_outcome_charge,
                                     txn::result::RootCommand{cmd}, true));
  EXPECT_FALSE(*prepare_root_command_cleanup(named, cursor, kNow, kLimit, 10));
}

}  // namespace
}  // namespace qel::meta::store::state::cleanup
