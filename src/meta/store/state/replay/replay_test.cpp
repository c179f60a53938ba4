/*
 * Checks that changing a state live and replaying the records of those changes end in equal
 * states. Transactions and node registrations are prepared against a state; the decision each one
 * yields is wrapped as a log record, encoded, decoded and replayed, and the result is compared
 * with the prepared state. One long random run does this step by step for three states kept in
 * parallel: one prepared on copies, one prepared in place and one fed only by records. The
 * remaining tests pin down single rules: retries, refusals, event numbering, append detection,
 * node epochs and lease expiry.
 */
#include "src/meta/store/state/replay/replay.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "src/meta/store/codec/codec.h"
#include "src/meta/store/state/replay/test_fixtures.h"

namespace qel::meta::store::state {
namespace {

using namespace testing;
using replay::DecidedFacts;
using replay::PreparedTxn;
using txn::result::Empty;

// A record as the log carries it: encoded and decoded again.
records::Record through_log(records::Record record) {
  // The bound of 1 << 26 bytes (64 MiB) is far above kLimit, so a record accepted by a prepare
  // call in these tests is not refused here for its size.
  auto bytes = codec::encode_bounded(record, 1 << 26);
  EXPECT_TRUE(bytes) << bytes.error().message();
  codec::Reader reader(*bytes);
  auto back = records::Record::decode(reader);
  EXPECT_TRUE(back);
  EXPECT_TRUE(*back == record);
  return *back;
}

// Chooses the record form from the prepared result: LayoutAppend when a predecessor was found, a
// plain Decision otherwise. It dereferences `decision`, so it may only be called for a result that
// wrote something, never for a failed condition or a retry.
records::Record decision_record(const PreparedTxn& p) {
  if (p.append_predecessor) {
    return records::Record{
        records::Record::LayoutAppend{*p.decision, std::nullopt, *p.append_predecessor}};
  }
  return records::Record{records::Record::Decision{*p.decision, std::nullopt}};
}

// Returns the facts by value and needs a present decision, like decision_record.
DecidedFacts facts_of(const PreparedTxn& p) { return p.decision->facts().value(); }

constexpr std::uint64_t kLimit = 1 << 20;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Counts and ages are small enough for cleanup to find work during the random run, while the byte
// limits of 1 GiB stay out of reach. The run advances time by 9.5 ms a step on average, so a
// request outlives its 500 ms retention after roughly 53 steps and a watch event its 300 ms after
// roughly 32.
history::Limits small_limits() {
  history::Limits l;
  l.request_outcomes_max = 40;
  l.request_bytes_max = 1 << 30;
  l.watch_events_max = 60;
  l.watch_bytes_max = 1 << 30;
  l.cleanup_batch = 16;
  l.protect_max = 1088;
  l.request_retention = journal::Millis(500);
  l.watch_retention = journal::Millis(300);
  return l;
}

// Everything derived from authority and requests equals a rebuild, and the
// history index equals one rebuilt from the retained data.
void expect_derived_consistent(const State& s) {
  State derived = s.clone();
  derived.rebuild_derived_indexes();
  EXPECT_TRUE(derived.dentries_by_child == s.dentries_by_child);
  EXPECT_TRUE(derived.root_epochs == s.root_epochs);
  EXPECT_TRUE(derived.open_replication_tasks == s.open_replication_tasks);
  EXPECT_TRUE(derived.unhealthy_placements == s.unhealthy_placements);
  // The history part is checked on a second clone. Both flags are cleared first, so the rebuild
  // starts from a state that claims neither a ready index nor a known authority charge; the sums
  // it arrives at are then compared with those kept up step by step.
  State hist = s.clone();
  hist.history_ready = false;
  hist.authority_charge_known = false;
  ASSERT_TRUE(hist.rebuild_history_index());
  EXPECT_TRUE(hist.history == s.history);
  EXPECT_TRUE(hist.command_outcomes == s.command_outcomes);
  EXPECT_EQ(hist.command_outcome_charge, s.command_outcome_charge);
  EXPECT_EQ(hist.authority_charge, s.authority_charge);
}

// Random transactions, registrations and cleanups are prepared live; their
// records are replayed into a fresh state, which must equal the live one
// field by field at every step.
TEST(StateReplay, RandomTransactionsReplayToTheSameState) {
  // The fixed seed makes each run draw the same sequence, so a divergence reported at some step
  // can be reproduced.
  std::mt19937_64 rng(42);
  // Yields 0 to n - 1; n must not be zero.
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  State live;
  // Changed only through replay_record, never by a prepare call, so equality with `live` shows
  // that the records alone carry the whole change.
  State replayed;
  // Prepared in place (as the commit loop does) wherever `live` prepares a
  // transaction on a copy; it must stay equal to `live`.
  State working;
  std::uint64_t now = 1000;
  std::uint64_t clock = 1000;
  int request = 0;
  // The test's own picture of file "f": the number of its last version and the extents of that
  // version's layout. Both must advance together with the commits, because the next layout is
  // built by extending them.
  std::uint64_t file_version = 0;
  std::vector<qel::dfs::Extent> file_extents;
  int committed_count = 0;
  {
    // Capture the derived root epoch watermark, so that retention is not
    // held back by root epochs.
    auto t = make_txn(
        "capture", {put(MetaEntity(model::RootEpochWatermark{0}))}, Empty{},
        StoreOperation::CleanupRootGrants,
        {txn::cond::Absent{MetaKey::root_epoch_watermark()}, txn::cond::RootEpochWatermark{0}});
    auto p = replay::prepare_txn(live, std::move(t), now, kLimit, true);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(committed(*p));
    auto r = replay::replay_record(replayed, through_log(decision_record(*p)));
    ASSERT_TRUE(r);
    replayed = std::move(*r);
    live = std::move(p->state);
  }
  // Cloned only after the capture transaction, so that all three states enter the loop equal.
  working = live.clone();
  for (int step = 0; step < 1500; ++step) {
    now += pick(20);
    clock = now;
    records::Record record;
    // Of ten values, 0 to 5 prepare a transaction, 6 commits a file version, 7 registers a node,
    // and 8 and 9 run a history cleanup.
    const int action = static_cast<int>(pick(10));
    if (action <= 5) {
      std::vector<TxnMutation> muts;
      const int n = 1 + static_cast<int>(pick(4));
      for (int i = 0; i < n; ++i) {
        // Only twelve ids exist, so puts often overwrite earlier entities, and deletes meet both
        // present and absent keys, sometimes within one transaction.
        const std::string id = std::to_string(pick(12));
        switch (pick(9)) {
          case 0:
            muts.push_back(put(root_entity("r" + id, pick(4))));
            break;
          case 1:
            muts.push_back(
                put(dentry_entity("ns", "p" + std::to_string(pick(3)), qel::dfs::to_bytes("n" + id),
                                  "i" + std::to_string(pick(5)))));
            break;
          case 2:
            muts.push_back(
                put(task_entity("t" + id, static_cast<qel::dfs::ReplicationTaskState>(pick(5)))));
            break;
          case 3:
            muts.push_back(
                put(placement_entity("c" + id, static_cast<qel::dfs::PlacementHealth>(pick(3)))));
            break;
          case 4:
            muts.push_back(put(command_entity("cmd" + id, 1 + pick(3), pick(2))));
            break;
          case 5:
            muts.push_back(del(MetaKey::root("r" + id)));
            break;
          case 6:
            muts.push_back(del(MetaKey::dentry(qel::dfs::DentryKey{
                qel::dfs::NamespaceId("ns"), qel::dfs::InodeId("p" + std::to_string(pick(3))),
                qel::dfs::to_bytes("n" + id)})));
            break;
          case 7:
            muts.push_back(del(MetaKey{model::key::DfsPlacement{qel::dfs::ChunkId("c" + id)}}));
            break;
          // Value 8 adds no mutation. When every draw of a step lands here, the transaction has an
          // empty mutation list and leaves only its outcome behind.
          default:
            break;  // outcome only
        }
      }
      txn::OperationResult result = Empty{};
      // A third of the transactions return a root command, two ninths a root and the rest nothing.
      // The commands cmd0 to cmd3 recur, so several retained outcomes can refer to the same
      // command, which exercises the counts in command_outcomes.
      if (pick(3) == 0) {
        result = txn::result::RootCommand{
            *command_entity("cmd" + std::to_string(pick(4)), 2, 0).as<model::RootCommandRecord>()};
      } else if (pick(3) == 0) {
        result = txn::result::Root{*root_entity("rr", 1 + pick(3)).as<model::RootRecord>()};
      }
      // The counter gives every request a fresh key; a repeated key would be answered as a retry
      // and the committed check below would fail.
      auto t = make_txn("q" + std::to_string(request++), std::move(muts), result);
      bool changed = false;
      // The in-place call must come first, because it takes a copy of `t` while the call after it
      // moves `t` away.
      auto in_place = replay::prepare_txn_in_place(working, t, now, kLimit, true, changed);
      auto p = replay::prepare_txn(live, std::move(t), now, kLimit, true);
      ASSERT_TRUE(p) << p.error().message();
      ASSERT_TRUE(committed(*p));
      ASSERT_TRUE(in_place) << in_place.error().message();
      // Holds for a transaction without mutations too, since recording its outcome already alters
      // the state.
      EXPECT_TRUE(changed);
      EXPECT_TRUE(*in_place->decision == *p->decision);
      record = decision_record(*p);
      live = std::move(p->state);
    } else if (action == 6) {
      // A file-version commit that appends one extent to the previous layout.
      const std::uint64_t v = ++file_version;
      // The new extent begins where the last one ends, so the file has no gaps: if version 1
      // covers bytes 0 to 40, version 2 starts at offset 40. The length is at least 1, because an
      // empty extent would not count as an append.
      qel::dfs::Extent ext{
          file_extents.empty() ? 0 : file_extents.back().file_offset + file_extents.back().length,
          1 + pick(100), qel::dfs::ChunkId("fc" + std::to_string(v)), 0};
      std::vector<qel::dfs::Extent> extents = file_extents;
      extents.push_back(ext);
      const std::uint64_t length = ext.file_offset + ext.length;
      qel::dfs::LayoutRoot layout{qel::dfs::LayoutRootId("l" + std::to_string(v)), length, extents};
      qel::dfs::FileVersion version{
          qel::dfs::FileVersionId("v" + std::to_string(v)),
          qel::dfs::InodeId("f"),
          v == 1 ? std::nullopt
                 : std::optional(qel::dfs::FileVersionId("v" + std::to_string(v - 1))),
          length,
          layout.id,
          now};
      qel::dfs::InodeRecord inode;
      inode.namespace_id = qel::dfs::NamespaceId("ns");
      inode.inode_id = qel::dfs::InodeId("f");
      inode.head_version_id = version.id;
      auto t = make_txn(
          "q" + std::to_string(request++),
          {put(MetaEntity::layout_root(layout)), put(MetaEntity(version)), put(MetaEntity(inode))},
          Empty{}, StoreOperation::DfsCommitFileVersion);
      auto p = replay::prepare_txn(live, std::move(t), now, kLimit, true);
      ASSERT_TRUE(p) << p.error().message();
      ASSERT_TRUE(committed(*p));
      // Version 1 has no parent to continue. Each later version repeats its parent's extents and
      // adds one at the end, so it must be recognised as an append.
      EXPECT_EQ(p->append_predecessor.has_value(), v > 1);
      record = decision_record(*p);
      file_extents = extents;
      live = std::move(p->state);
    } else if (action == 7) {
      const std::string node = "node-" + std::to_string(pick(3));
      const std::string session = "s" + std::to_string(pick(2));
      // Three nodes with two session ids each and leases of 1 or 2 seconds give a mix of renewals,
      // replacements by the other session and attempts to renew after expiry.
      auto p = replay::prepare_node_record(
          live, RequestKey(node, "reg" + std::to_string(request++)),
          lease(node, session, 1 + pick(2)), now, kLimit, clock_at(clock));
      // Expiry is the one refusal expected here. It yields no record and leaves all three states
      // as they were, so the step is skipped without a comparison.
      if (!p) {
        EXPECT_EQ(p.error().message(),
                  "expired node session cannot be renewed; start a new session_id");
        continue;
      }
      record = decision_record(*p);
      live = std::move(p->state);
    } else {
      auto r = live.prepare_history(now, small_limits(), {});
      ASSERT_TRUE(r) << r.error().message();
      // An empty optional means the cleanup had nothing to do, so there is no record to replay.
      if (!*r) continue;
      record = records::Record{records::Record::Retention{(*r)->second}};
      live = std::move((*r)->first);
    }
    // A made-up position that differs at each step: the hash byte repeats after 256 steps, but the
    // sequence does not.
    const Tip position{{static_cast<std::uint8_t>(step)}, static_cast<std::uint64_t>(step), 0};
    // Preparing does not anchor the state at a log position, while replay does so with the
    // position it is given. The tip is therefore set by hand here, and on `working` below, or the
    // comparisons would fail.
    live.tip = position;
    auto next = replay::replay_record(replayed, through_log(record), position);
    ASSERT_TRUE(next) << "step " << step << ": " << next.error().message();
    replayed = std::move(*next);
    ASSERT_TRUE(replayed == live) << "diverged at step " << step;
    // Only transactions were also prepared in place. After any other step `working` has missed the
    // change and is taken afresh from `live`, so that the next in-place call starts from an equal
    // state.
    if (action <= 5) {
      working.tip = position;
      ASSERT_TRUE(working == live) << "in-place preparation diverged at step " << step;
    } else {
      working = live.clone();
    }
    ++committed_count;
    // Equality of the two states cannot reveal an index that both maintain wrongly in the same
    // way, so now and then the indexes are also compared with a full rebuild.
    if (step % 100 == 0) expect_derived_consistent(live);
  }
  expect_derived_consistent(live);
  // Guards against a run that passes by doing nothing: more than 1000 of the 1500 steps must have
  // produced a record, and cleanup must have moved both the watch floor and the event base off
  // zero.
  EXPECT_GT(committed_count, 1000);
  EXPECT_GT(live.watch_floor, 0u);
  EXPECT_GT(live.event_base, 0u);
}

TEST(PrepareTxn, RetriesConditionsAndValidationOrder) {
  State s;
  auto first = replay::prepare_txn(s, make_txn("a", {put(root_entity("r1", 3))}), 10, kLimit, true);
  ASSERT_TRUE(first);
  State after = first->state;
  // A retry under the same key answers the saved outcome even though its
  // condition (Absent r1) no longer holds; no record, same revision.
  auto retry = replay::prepare_txn(
      after,
      make_txn("a", {put(root_entity("r1", 4))}, Empty{}, StoreOperation::DfsCreate,
               {txn::cond::Absent{MetaKey::root("r1")}}),
      11, kLimit, true);
  ASSERT_TRUE(retry);
  // ConditionFailed has two meanings, told apart by its `outcome`: present, it is the saved answer
  // to a retry; absent, as for request "b" below, a condition really failed.
  auto* failed = std::get_if<txn::outcome::ConditionFailed>(&retry->outcome);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->outcome);
  EXPECT_EQ(failed->revision, 1u);
  // Without a decision there is nothing to log, so a retry must not be passed to decision_record.
  EXPECT_FALSE(retry->decision);
  // A retry that no longer validates is refused before the retry lookup.
  auto bad = make_txn("a", {});
  bad.conditions.clear();
  EXPECT_EQ(replay::prepare_txn(after, bad, 12, kLimit, true).error().message(),
            "transaction must include conditions");
  // A failing second condition: nothing applied, no outcome.
  auto cond = replay::prepare_txn(
      after,
      make_txn("b", {put(root_entity("r2", 1))}, Empty{}, StoreOperation::DfsCreate,
               {txn::cond::Absent{MetaKey::root("r1")}}),
      13, kLimit, true);
  ASSERT_TRUE(cond);
  auto* cf = std::get_if<txn::outcome::ConditionFailed>(&cond->outcome);
  ASSERT_TRUE(cf);
  EXPECT_FALSE(cf->outcome);
  EXPECT_FALSE(cond->state.authority.contains_key(MetaKey::root("r2")));
  EXPECT_EQ(cond->state.revision, 1u);
}

TEST(PrepareTxn, InPlaceRefusalsLeaveTheStateAsItWas) {
  State s;
  auto first = replay::prepare_txn(s, make_txn("a", {put(root_entity("r1", 3))}), 10, kLimit, true);
  ASSERT_TRUE(first);
  State working = first->state.clone();
  const State before = first->state;
  // Starts as true so that the checks for false show that the call itself resets the flag.
  bool changed = true;
  // A record over the limit is refused before anything is applied.
  auto big = replay::prepare_txn_in_place(working, make_txn("b", {put(root_entity("r2", 1))}), 11,
                                          8, true, changed);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "canonical entity exceeds byte limit");
  EXPECT_FALSE(changed);
  EXPECT_TRUE(working == before);
  // A failed condition answers without a change.
  auto cond = replay::prepare_txn_in_place(
      working,
      make_txn("c", {put(root_entity("r3", 1))}, Empty{}, StoreOperation::DfsCreate,
               {txn::cond::Absent{MetaKey::root("r1")}}),
      12, kLimit, true, changed);
  ASSERT_TRUE(cond);
  EXPECT_TRUE(std::holds_alternative<txn::outcome::ConditionFailed>(cond->outcome));
  EXPECT_FALSE(changed);
  EXPECT_TRUE(working == before);
  // A commit changes the working state itself; the state it came from,
  // which shares its unchanged parts, stays as it was.
  auto ok = replay::prepare_txn_in_place(working, make_txn("d", {put(root_entity("r4", 1))}), 13,
                                         kLimit, true, changed);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(changed);
  // The first commit made revision 1; the refused "b" and the failed "c" used up none, so "d" gets
  // revision 2.
  EXPECT_EQ(working.revision, 2u);
  EXPECT_TRUE(working.authority.contains_key(MetaKey::root("r4")));
  EXPECT_FALSE(before.authority.contains_key(MetaKey::root("r4")));
  EXPECT_TRUE(before == first->state);
}

TEST(PrepareTxn, EventIndexesOutcomesOnlyAndSaturation) {
  State s;
  auto p =
      replay::prepare_txn(s,
                          make_txn("a", {put(root_entity("r1", 0)),
                                         txn::mutation::RecordOutcome{txn::RequestOutcome{
                                             RequestKey("x", "y"), StoreOperation::DfsCreate, {}}},
                                         del(MetaKey::root("r1"))}),
                          10, kLimit, true);
  ASSERT_TRUE(p);
  // Three mutations give two events: the put takes index 0, the recorded outcome takes none, and
  // the delete takes index 1, so the numbering has no hole.
  ASSERT_EQ(facts_of(*p).events.size(), 2u);
  EXPECT_EQ(facts_of(*p).events[0].index, 0u);
  EXPECT_EQ(facts_of(*p).events[1].index, 1u);
  // The outcome recorded for key (x, y) and the transaction's own outcome for "a".
  EXPECT_EQ(facts_of(*p).outcomes.size(), 2u);
  EXPECT_TRUE(p->state.revision_times.contains(1u));

  auto only = replay::prepare_txn(p->state, make_txn("b", {}), 11, kLimit, true);
  ASSERT_TRUE(only);
  EXPECT_TRUE(facts_of(*only).events.empty());
  // A revision without events gets neither a time entry nor an event group; only its outcome is
  // kept. Hence one group, from revision 1, but three request entries: (x, y), "a" and "b".
  EXPECT_FALSE(only->state.revision_times.contains(2u));
  EXPECT_EQ(only->state.history.event_groups.size(), 1u);
  EXPECT_EQ(only->state.history.request_meta.size(), 3u);

  State top = only->state;
  // One more than kMax would wrap to 0 in 64 bits, so no following revision exists.
  top.revision = kMax;
  top.history_ready = false;
  // At the last revision a commit cannot advance: the record is refused
  // rather than repeating a revision.
  auto sat = replay::prepare_txn(top, make_txn("c", {}), 12, kLimit, true);
  ASSERT_FALSE(sat);
  EXPECT_EQ(sat.error().code(), qel_error::code::META_CATALOG_INVALID_REQUEST);
}

TEST(PrepareTxn, TwoOutcomesUnderOneKeyAreAccountedOnce) {
  State s;
  txn::RequestOutcome named{
      RequestKey("other", "k"), StoreOperation::AckRootCommand,
      txn::result::RootCommand{*command_entity("cmd", 1, 0).as<model::RootCommandRecord>()}};
  auto p = replay::prepare_txn(
      s, make_txn("a", {txn::mutation::RecordOutcome{named}, txn::mutation::RecordOutcome{named}}),
      10, kLimit, true);
  ASSERT_TRUE(p) << p.error().message();
  // Both mutations save the same outcome under the same key, so only one is retained and it must
  // count once for "cmd". A count of 2 would also disagree with the rebuild below, which sees just
  // the retained outcome.
  EXPECT_EQ(*p->state.command_outcomes.get("cmd"), 1u);
  expect_derived_consistent(p->state);
  auto back = replay::replay_record(State(), through_log(decision_record(*p)));
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == p->state);
}

TEST(PrepareTxn, AppendPredecessorOnlyForPureAppends) {
  // Version 1 of inode f with one extent, then candidate version 2 layouts.
  auto commit = [](const State& s, const std::string& v, std::optional<std::string> parent,
                   std::vector<qel::dfs::Extent> extents, std::uint64_t length, bool allow) {
    qel::dfs::LayoutRoot layout{qel::dfs::LayoutRootId("l" + v), length, std::move(extents)};
    qel::dfs::FileVersion version{
        qel::dfs::FileVersionId(v),
        qel::dfs::InodeId("f"),
        parent ? std::optional(qel::dfs::FileVersionId(*parent)) : std::nullopt,
        length,
        layout.id,
        0};
    qel::dfs::InodeRecord inode;
    inode.inode_id = qel::dfs::InodeId("f");
    inode.head_version_id = version.id;
    return replay::prepare_txn(s,
                               make_txn("commit-" + v,
                                        {put(MetaEntity::layout_root(layout)),
                                         put(MetaEntity(version)), put(MetaEntity(inode))},
                                        Empty{}, StoreOperation::DfsCommitFileVersion),
                               0, kLimit, allow);
  };
  auto ext = [](std::uint64_t off, std::uint64_t len, const char* chunk) {
    return qel::dfs::Extent{off, len, qel::dfs::ChunkId(chunk), 0};
  };
  auto v1 = commit(State(), "v1", std::nullopt, {ext(0, 10, "a")}, 10, true);
  ASSERT_TRUE(v1);
  EXPECT_FALSE(v1->append_predecessor);
  const State base = v1->state;
  // `allow` is passed on as allow_layout_append; `append` tells whether a predecessor is expected
  // in the result.
  struct Case {
    const char* name;
    std::vector<qel::dfs::Extent> extents;
    std::uint64_t length;
    bool allow;
    bool append;
  };
  // The parent layout is one extent of chunk "a" over bytes 0 to 10. An append must keep that
  // extent unchanged, continue at offset 10 with extents that are not empty, and end at the stated
  // length: 10 + 5 = 15 passes, while a stated 16 does not. Each case that breaks a rule still
  // commits, only without a predecessor.
  const Case cases[] = {
      {"append", {ext(0, 10, "a"), ext(10, 5, "b")}, 15, true, true},
      {"append not allowed", {ext(0, 10, "a"), ext(10, 5, "b")}, 15, false, false},
      {"rewrite in place", {ext(0, 10, "z"), ext(10, 5, "b")}, 15, true, false},
      {"gap", {ext(0, 10, "a"), ext(11, 5, "b")}, 16, true, false},
      {"zero length extent", {ext(0, 10, "a"), ext(10, 0, "b")}, 10, true, false},
      {"nothing appended", {ext(0, 10, "a")}, 10, true, false},
      {"length mismatch", {ext(0, 10, "a"), ext(10, 5, "b")}, 16, true, false},
  };
  for (const Case& tc : cases) {
    // Every case starts from the same unchanged `base`, which is why all of them can reuse the
    // version id "v2".
    auto v2 = commit(base, "v2", "v1", tc.extents, tc.length, tc.allow);
    ASSERT_TRUE(v2) << tc.name;
    EXPECT_EQ(v2->append_predecessor.has_value(), tc.append) << tc.name;
    if (tc.append) {
      // The predecessor describes the parent's layout, not the new one: length 10 and id "lv1".
      EXPECT_EQ(v2->append_predecessor->length, 10u);
      // Replay of the append form against a predecessor of another length.
      EXPECT_EQ(v2->append_predecessor->layout_root_id, "lv1");
      // Replayed where the predecessor layout is missing.
      EXPECT_EQ(replay::replay_record(State(), decision_record(*v2)).error().message(),
                "append replay predecessor mismatch");
      // `base` holds layout "lv1", so the full new layout can be restored from the append form.
      auto ok = replay::replay_record(base, through_log(decision_record(*v2)));
      ASSERT_TRUE(ok) << ok.error().message();
      EXPECT_TRUE(*ok == v2->state);
    }
  }
}

TEST(ReplayFacts, RefusalsTable) {
  State s;
  auto p = replay::prepare_txn(s, make_txn("a", {put(root_entity("r", 1))}), 10, kLimit, true);
  ASSERT_TRUE(p);
  const DecidedFacts facts = facts_of(*p);
  // Takes the facts by value, so each case can alter its own copy of the good facts.
  auto expect_refused = [&](const State& base, DecidedFacts f, const char* message) {
    auto r = replay::replay_facts(base, std::move(f));
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().message(), message);
  };
  // The state is at revision 0, so facts decided on revision 5 do not follow it.
  DecidedFacts wrong_base = facts;
  wrong_base.base_revision = 5;
  expect_refused(s, wrong_base, "canonical replay revision does not follow current state");
  DecidedFacts shifted = facts;
  shifted.events[0].index = 3;
  expect_refused(s, shifted, "canonical replay event base mismatch");
  // The revisions are moved from 0 and 1 to 1 and 2 so that they follow the new state; the refusal
  // then comes from request "a", whose outcome that state still retains.
  DecidedFacts again = facts;
  again.base_revision = 1;
  again.revision = 2;
  expect_refused(p->state, again, "canonical replay replaces a retained request");

  // Node epochs: equal is accepted, lower refused.
  auto reg = replay::prepare_node_record(State(), RequestKey("n", "r1"), lease("n", "s1"), 10,
                                         kLimit, clock_at(10));
  ASSERT_TRUE(reg);
  // A second registration is made by hand from the facts of the first. It needs the next revision
  // on the facts and on each event, and a new request key in both the request and its outcome, or
  // an earlier check would refuse it before the epoch is looked at.
  DecidedFacts epoch = facts_of(*reg);
  State later = reg->state;
  epoch.base_revision = later.revision;
  epoch.revision = later.revision + 1;
  epoch.request = RequestKey("n", "r2");
  epoch.outcomes[0].key = epoch.request;
  for (auto& e : epoch.events) e.revision = epoch.revision;
  // The state already retains two events, so a count over all events would give 2 and 3 here.
  // Replay also accepts numbering from zero within the revision.
  epoch.events[0].index = 0;
  epoch.events[1].index = 1;
  EXPECT_TRUE(replay::replay_facts(later, epoch));
  // The facts carry epoch 1, which equals the stored epoch above and is accepted; against a stored
  // 5 it would go backwards.
  later.node_epochs.insert_or_assign(std::string("n"), 5);
  expect_refused(later, epoch, "canonical replay node epoch regresses");
}

TEST(NodeRegistration, SessionRules) {
  std::uint64_t clock = 1000;
  auto reg = [&](const State& s, const std::string& req, model::NodeSessionLease l) {
    // The key is built in its own statement because it reads the node id from `l`, which the call
    // below moves away.
    RequestKey key(l.node_id, req);
    return replay::prepare_node_record(s, std::move(key), std::move(l), clock, kLimit,
                                       clock_at(clock));
  };
  auto first = reg(State(), "1", lease("n", "a", 10));
  ASSERT_TRUE(first) << first.error().message();
  const DecidedFacts f = facts_of(*first);
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].key, MetaKey::node_session("n", "a"));
  EXPECT_EQ(f.events[1].key, MetaKey::current_node_session("n"));
  EXPECT_EQ(f.events[0].index + 1, f.events[1].index);
  EXPECT_EQ(f.node_epochs, (std::vector<replay::NodeEpoch>{{"n", 1}}));
  auto session = [](const PreparedTxn& p) {
    return std::get<txn::result::NodeSession>(committed(p)->outcome.result.value).session;
  };
  EXPECT_EQ(session(*first).lease_epoch, 1u);
  // 1000 ms plus a ttl of 10 seconds, counted from the clock at the call.
  EXPECT_EQ(session(*first).expires_at_unix_ms, 11000u);

  clock = 5000;
  auto renew = reg(first->state, "2", lease("n", "a", 10));
  ASSERT_TRUE(renew);
  // Renewing the same session keeps its epoch and only moves the expiry, to 5000 + 10000. The
  // node's epoch does not change, so the record carries no node epoch.
  EXPECT_EQ(session(*renew).lease_epoch, 1u);
  EXPECT_EQ(session(*renew).expires_at_unix_ms, 15000u);
  EXPECT_TRUE(renew->decision->node_epochs.empty());

  auto replace = reg(renew->state, "3", lease("n", "b", 10));
  ASSERT_TRUE(replace);
  // A different session id takes over the node even though the old lease has not run out, and
  // raises the epoch by one.
  EXPECT_EQ(session(*replace).lease_epoch, 2u);

  // A retry returns the first outcome even after its session expired.
  clock = 20000;
  auto retry = reg(replace->state, "1", lease("n", "a", 10));
  ASSERT_TRUE(retry);
  EXPECT_TRUE(std::holds_alternative<txn::outcome::ConditionFailed>(retry->outcome));
  // Renewal at exactly the expiry is refused.
  clock = 15000;
  EXPECT_EQ(reg(replace->state, "4", lease("n", "a", 10)).error().message(),
            "expired node session cannot be renewed; start a new session_id");
  // Sub-millisecond ttl rounds down to the clock; a huge ttl saturates.
  model::NodeSessionLease tiny = lease("m", "x", 0);
  // Half a millisecond is a positive ttl and is accepted, but in whole milliseconds it adds 0. A
  // ttl of zero is refused at the end of this test.
  tiny.lease_ttl_nanos = 500000;
  auto t = reg(State(), "5", tiny);
  ASSERT_TRUE(t);
  EXPECT_EQ(session(*t).expires_at_unix_ms, clock);
  auto huge = reg(State(), "6", lease("m", "y", kMax / 10));
  ASSERT_TRUE(huge);
  EXPECT_EQ(session(*huge).expires_at_unix_ms, kMax);
  EXPECT_EQ(reg(State(), "7", lease("m", "z", 0)).error().message(),
            "node_id, session_id and positive lease_ttl are required");
}

TEST(NodeRegistration, KeepsWorkingPastTheThirtyTwoBitEventOrdinal) {
  struct Case {
    std::uint64_t ordinal;  // event_base + retained events before the registration
    // True when the events are numbered by their overall ordinal, false when they are numbered
    // from zero within the revision.
    bool by_ordinal;
  };
  // A registration writes two events, and both indexes must fit in 32 bits. From 2^32 - 2 the
  // second is 2^32 - 1, the largest that fits; from 2^32 - 1 it would be 2^32, so both are
  // numbered from zero instead.
  const Case cases[] = {{(1ull << 32) - 3, true},
                        {(1ull << 32) - 2, true},
                        {(1ull << 32) - 1, false},
                        {1ull << 40, false}};
  for (const Case& tc : cases) {
    State s;
    s.event_base = tc.ordinal;
    auto p = replay::prepare_node_record(s, RequestKey("n", "r"), lease("n", "a"), 1, kLimit,
                                         clock_at(1));
    ASSERT_TRUE(p) << tc.ordinal << ": " << p.error().message();
    // Binding the reference to a member of the returned temporary keeps that temporary alive until
    // the end of the loop body, so `ev` stays valid below.
    const auto& ev = facts_of(*p).events;
    if (tc.by_ordinal) {
      EXPECT_EQ(ev[0].index, tc.ordinal);
      EXPECT_EQ(ev[1].index, tc.ordinal + 1);
    } else {
      EXPECT_EQ(ev[0].index, 0u);
      EXPECT_EQ(ev[1].index, 1u);
    }
    // Replay must accept both ways of numbering against the same event base and reach the prepared
    // state.
    auto back = replay::replay_record(s, through_log(decision_record(*p)));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == p->state);
    // The order check on a watch batch must also hold for either numbering.
    model::WatchBatch batch{model::WatchEvents{ev, 0, 2}};
    EXPECT_TRUE(batch.validate_order());
  }
}

}  // namespace
}  // namespace qel::meta::store::state
