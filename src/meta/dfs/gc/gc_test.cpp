// DFS garbage collection on the metadata server: reachability of the
// collection plan, the plan guard against changes after the snapshot, the
// deleter watch, the metric families, reference admission and release, and
// collection passes driven by simulated node callers on a manual clock.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "lib/testing/log_capture.h"
#include "src/meta/dfs/gc/plan.h"
#include "src/meta/dfs/gc/test_fixture.h"

namespace qel::meta::dfs::gc {
namespace {

using namespace testing;
namespace code = qel_error::code;
namespace key = store::model::key;
using qel::dfs::gc::GcReference;
using qel::dfs::gc::GcState;

// A fixed present for the plan tests. It is large enough that times reaching back 120,000 ms stay
// positive: kNow - 120000 is 880000, so the unsigned subtraction cannot wrap.
constexpr std::uint64_t kNow = 1'000'000;

// A short name for a dead key, to compare plans with tables.
std::string name_of(const MetaKey& k) {
  // Each `as` gives null unless the key holds that kind, so a single branch matches. A kind
  // without a branch becomes "other", which no expected table contains, so an unexpected dead key
  // still fails the comparison. A write lease is named by its inode: the lease on inode u is
  // "lease:u".
  if (auto* i = k.as<key::DfsInode>()) return "inode:" + i->id.str();
  if (auto* v = k.as<key::DfsFileVersion>()) return "version:" + v->id.str();
  if (auto* l = k.as<key::DfsLayoutRoot>()) return "layout:" + l->id.str();
  if (auto* c = k.as<key::DfsChunk>()) return "chunk:" + c->id.str();
  if (auto* p = k.as<key::DfsPlacement>()) return "placement:" + p->id.str();
  if (auto* c = k.as<key::DfsCopy>()) return "copy:" + c->id.str();
  if (auto* t = k.as<key::DfsReplicationTask>()) return "task:" + t->id.str();
  if (auto* w = k.as<key::DfsWriteLease>()) return "lease:" + w->id.str();
  if (auto* r = k.as<key::DfsReference>()) return "ref:" + r->reference_id;
  return "other";
}

// Builds a reference held by node "n" in session "s". Leaving `retired` empty makes it live;
// leaving `version` empty makes it hold the inode without pinning a version.
GcReference reference(const std::string& id, std::optional<std::string> inode,
                      std::optional<std::string> version = std::nullopt, bool publication = false,
                      std::optional<std::uint64_t> retired = std::nullopt) {
  GcReference r;
  r.node_id = "n";
  r.session_id = "s";
  r.reference_id = id;
  if (inode) r.inode_id = qel::dfs::InodeId(*inode);
  if (version) r.version_id = qel::dfs::FileVersionId(*version);
  r.publication = publication;
  r.retired_at_unix_ms = retired;
  return r;
}

// Joins entity groups into one snapshot in the order given. The parameter is taken by value so
// that its entities can be moved out while the caller's vectors stay usable; `unlinked` is passed
// in many times below.
std::vector<MetaEntity> concat(std::vector<std::vector<MetaEntity>> parts) {
  std::vector<MetaEntity> out;
  for (auto& p : parts) {
    for (auto& e : p) out.push_back(std::move(e));
  }
  return out;
}

// An older version of inode `inode` that is not its head.
std::vector<MetaEntity> old_version(const std::string& inode, const std::string& version,
                                    const std::string& chunk) {
  // file() puts the inode record first, and dropping it leaves version, layout and chunk. The link
  // count of 1 goes away with that record, so it has no effect. Keeping the record would put a
  // second, conflicting record for the inode in the snapshot beside the one that names the real
  // head.
  auto f = file(inode, 1, version, {chunk});
  f.erase(f.begin());  // no inode record of its own
  return f;
}

// Plans over the snapshot at kNow and returns the dead keys by name. The references handed to the
// planner are pointers into `snapshot`, so the snapshot must outlive the call to plan_bounded. The
// returned set drops order, which is why the order is checked here on the vector itself.
std::set<std::string> dead_names(const std::vector<MetaEntity>& snapshot,
                                 std::size_t limit = 1024) {
  std::vector<const GcReference*> refs;
  for (const MetaEntity& e : snapshot) {
    if (auto* r = e.as<GcReference>()) refs.push_back(r);
  }
  GcPlan plan = plan_bounded(snapshot, refs, kNow, kRetirementGraceMs, limit);
  std::set<std::string> out;
  for (const MetaKey& k : plan.dead_keys) out.insert(name_of(k));
  // Chunk-level keys come first.
  for (std::size_t i = 0; i < plan.dead_keys.size(); ++i) {
    // `chunk_level` in the plan is the length of the leading run of chunk, placement, copy and
    // task keys. Comparing the kind with `i < plan.chunk_level` checks both directions at once: no
    // such key after the boundary, and no inode, version, layout, lease or reference key before
    // it.
    const bool chunk_level =
        plan.dead_keys[i].as<key::DfsChunk>() || plan.dead_keys[i].as<key::DfsPlacement>() ||
        plan.dead_keys[i].as<key::DfsCopy>() || plan.dead_keys[i].as<key::DfsReplicationTask>();
    EXPECT_EQ(chunk_level, i < plan.chunk_level) << name_of(plan.dead_keys[i]);
  }
  return out;
}

TEST(GcPlan, ReachabilityOverSnapshots) {
  // The chunk and the generation id come from the same operation identity, "qel1-5-w". That shared
  // origin is what lets a reference named "write:" plus the generation id protect a chunk that no
  // layout names yet.
  const std::string gen = qel::dfs::ChunkObject::generation_id("qel1-5-w");
  const qel::dfs::ChunkObject fenced = canonical_chunk("qel1-5-w", 7);
  const std::string fenced_id = fenced.id.str();
  // The two leases differ by one millisecond to fix the boundary: an expiry of kNow + 1 still
  // protects, while an expiry equal to kNow already counts as expired.
  qel::dfs::WriteLease lease{qel::dfs::InodeId("u"), "n", "s", 1, kNow + 1};
  qel::dfs::WriteLease expired{qel::dfs::InodeId("u"), "n", "s", 1, kNow};
  qel::dfs::ReplicationTask task;
  task.id = qel::dfs::ReplicationTaskId("repair:c");
  task.chunk_id = qel::dfs::ChunkId("c");
  task.claim.emplace();
  // Repair claims use the same boundary as leases: kNow + 1 holds the chunk and kNow does not.
  // `stale` is copied from `task`, so the expiry is the sole difference between the two cases that
  // use them.
  task.claim->expires_at_unix_ms = kNow + 1;
  qel::dfs::ReplicationTask stale = task;
  stale.claim->expires_at_unix_ms = kNow;
  qel::dfs::CopyRecord cache;
  cache.id = qel::dfs::CopyId("cache-c");
  cache.chunk_id = qel::dfs::ChunkId("c");
  cache.role = qel::dfs::CopyRole::VerifiedCache;
  qel::dfs::PlacementRecord placement;
  placement.chunk_id = qel::dfs::ChunkId("c");
  // No version or layout in the snapshot names this chunk, so a repair claim is the one thing that
  // can keep it.
  qel::dfs::ChunkObject loose;
  loose.id = qel::dfs::ChunkId("c");
  const std::vector<MetaEntity> unlinked = file("u", 0, "v", {"c"});
  const std::set<std::string> all_of_u = {"inode:u", "version:v", "layout:layout-v", "chunk:c"};

  // The expected set is compared exactly, so a key wrongly kept and a key wrongly swept both fail.
  // Retirement has two separate limits: past the grace a reference stops protecting, but its
  // record is not yet dead, which is why "ref:open:1" is missing from the case just past the
  // grace. The record itself dies at 120,000 ms.
  struct Case {
    const char* name;
    std::vector<MetaEntity> snapshot;
    std::set<std::string> dead;
  } cases[] = {
      {"linked head version lives", file("i", 1, "v", {"c"}), {}},
      {"unlinked inode without protection is swept", unlinked, all_of_u},
      {"live reference keeps an unlinked inode and its chunks",
       concat({unlinked, {reference("open:1", "u")}}),
       {}},
      {"retired reference protects within its grace",
       concat({unlinked, {reference("open:1", "u", {}, false, kNow - kRetirementGraceMs + 1)}}),
       {}},
      {"retired reference past its grace protects nothing",
       concat({unlinked, {reference("open:1", "u", {}, false, kNow - kRetirementGraceMs)}}),
       all_of_u},
      {"retired record is deleted after 120 s",
       concat({file("i", 1, "v", {"c"}), {reference("open:1", "i", {}, false, kNow - 120000)}}),
       {"ref:open:1"}},
      {"a version that is not the head is dead even for a linked inode",
       concat({file("i", 1, "v2", {"c2"}), old_version("i", "v1", "c1")}),
       {"version:v1", "layout:layout-v1", "chunk:c1"}},
      {"a pinned old version stays",
       concat({file("i", 1, "v2", {"c2"}),
               old_version("i", "v1", "c1"),
               {reference("open:1", "i", "v1")}}),
       {}},
      {"a pin names the version with its inode",
       concat({file("i", 1, "v2", {"c2"}),
               old_version("i", "v1", "c1"),
               {reference("open:1", "other", "v1")}}),
       {"version:v1", "layout:layout-v1", "chunk:c1"}},
      {"unexpired write lease protects an unlinked inode", concat({unlinked, {lease}}), {}},
      {"expired write lease is dead and protects nothing",
       concat({unlinked, {expired}}),
       {"inode:u", "version:v", "layout:layout-v", "chunk:c", "lease:u"}},
      {"fenced writer's publication reference keeps its generation's chunks",
       {fenced, reference("write:" + gen, "i", {}, true)},
       {}},
      {"a non-publication write reference does not",
       {fenced, reference("write:" + gen, "i", {}, false)},
       {"chunk:" + fenced_id}},
      {"a repair with an unexpired claim keeps its chunk", {loose, task, placement}, {}},
      {"an expired claim does not; its task and placement go with the chunk",
       {loose, stale, placement},
       {"chunk:c", "task:repair:c", "placement:c"}},
      {"read-cache copy of a live chunk stays", concat({file("i", 1, "v", {"c"}), {cache}}), {}},
      {"read-cache copy of a dead chunk goes with it",
       concat({unlinked, {cache}}),
       {"inode:u", "version:v", "layout:layout-v", "chunk:c", "copy:cache-c"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dead_names(c.snapshot), c.dead);
  }
}

// The limit counts dead chunks, not keys, and picks by id rather than by snapshot order. The
// chunks go in from c02999 down to c00000, so a planner that took the first 512 it met would
// return the wrong end.
TEST(GcPlan, DeadChunkLimitSelectsTheSmallestIds) {
  std::vector<MetaEntity> snapshot;
  for (int i = 2999; i >= 0; --i) {
    qel::dfs::ChunkObject c;
    // Zero padding makes string order agree with number order; without it "c10" would sort before
    // "c2" and the expected first and last ids would not hold.
    c.id = qel::dfs::ChunkId(fmt::format("c{:05}", i));
    snapshot.emplace_back(c);
    qel::dfs::PlacementRecord p;
    p.chunk_id = c.id;
    snapshot.emplace_back(p);
  }
  GcPlan plan = plan_bounded(snapshot, {}, kNow, kRetirementGraceMs, 512);
  ASSERT_EQ(plan.chunk_ids.size(), 512u);
  EXPECT_EQ(plan.chunk_ids.front().str(), "c00000");
  EXPECT_EQ(plan.chunk_ids.back().str(), "c00511");
  // 512 chosen chunks with one placement apiece give 1024 chunk-level keys. The total is the same
  // number, so the placements of the 2488 chunks left for later are not in the plan.
  EXPECT_EQ(plan.chunk_level, 1024u);
  EXPECT_EQ(plan.dead_keys.size(), 1024u);
}

// Walks one DeleterWatch through a whole handover on a manual clock. The steps depend on each
// other: the watch remembers when it first saw the waiting node and which node was displaced, so
// moving or dropping a call changes the later results.
TEST(GcDeleter, ChooseFinishAndHandOver) {
  auto clk = std::make_shared<clock::ManualClock>();
  deleter::DeleterWatch w(clk);
  const std::set<std::string> abc = {"a", "b", "c"};
  // With nobody displaced, the smallest participant id is chosen; with no participants there is no
  // choice.
  EXPECT_EQ(w.choose(abc), "a");
  EXPECT_EQ(w.choose({}), std::nullopt);

  // Generation 7 has one chunk to delete and waits for a alone.
  GcState s{7, {qel::dfs::ChunkId("x")}, {"a"}};
  EXPECT_FALSE(w.hand_over(s, "b", abc));  // first sight of a in generation 7
  clk->advance(119s);
  EXPECT_FALSE(w.hand_over(s, "b", abc));
  clk->advance(1s);
  // 120 s have now passed, so these two refusals come from who is asking and not from the time.
  // Neither refusal restarts the count, since b succeeds just below without a further advance.
  EXPECT_FALSE(w.hand_over(s, "a", abc));  // the deleter itself never hands over
  EXPECT_FALSE(w.hand_over(s, "z", abc));  // nor to a non-participant
  // Drops events logged earlier, so that the count of one below covers this handover alone.
  qel_testing::clear_log_events();
  // A successful handover also rewrites the state passed in: b replaces a as the waiting node, and
  // the caller is left holding a state that must be stored for the change to last.
  EXPECT_TRUE(w.hand_over(s, "b", abc));
  EXPECT_EQ(s.waiting_nodes, std::vector<std::string>{"b"});
  auto logged = qel_testing::log_events_named("dfs.gc_deleter_handoff");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("from"), "a");
  EXPECT_EQ(logged[0].field("to"), "b");
  EXPECT_EQ(logged[0].field("generation"), "7");
  EXPECT_EQ(logged[0].field("held_seconds"), "120");

  // a is displaced: avoided until it reports generation 7.
  EXPECT_EQ(w.choose(abc), "b");
  // Displacement is a preference and not a ban: when a is the sole participant it is chosen again,
  // so there is still a deleter.
  EXPECT_EQ(w.choose({"a"}), "a");
  // Reporting generation 6 does not clear the mark, because a was displaced while it owed
  // generation 7. The report of 7 clears it, and a is the smallest id again.
  w.finished("a", 6);
  EXPECT_EQ(w.choose(abc), "b");
  w.finished("a", 7);
  EXPECT_EQ(w.choose(abc), "a");

  // A new generation with another single waiting node restarts the count.
  GcState next{8, {qel::dfs::ChunkId("y")}, {"c"}};
  // The first look at c comes after this advance, and the count starts at that look. At the second
  // call 238 s have passed since the last handover but 119 s since c was first seen, so it is
  // still refused; one more second makes 120 and it passes.
  clk->advance(119s);
  EXPECT_FALSE(w.hand_over(next, "a", abc));
  clk->advance(119s);
  EXPECT_FALSE(w.hand_over(next, "a", abc));
  clk->advance(1s);
  EXPECT_TRUE(w.hand_over(next, "a", abc));
}

// Pins the exported metric names, which dashboards and alerts can refer to, together with their
// order and lack of labels. A renamed, removed or reordered family fails here; a new family also
// needs its name added to the list to be covered.
TEST(GcMetricsFamilies, NamesOrderAndNoLabels) {
  auto clk = std::make_shared<clock::ManualClock>();
  metrics::GcMetrics m(clk);
  qel_metrics::Registry registry;
  ASSERT_TRUE(m.register_in(registry).has_value());
  const std::string text = qel_metrics::encode_text(registry).value();
  const std::vector<std::string> names = {
      "qel_meta_dfs_gc_generation",
      "qel_meta_dfs_gc_waiting_nodes",
      "qel_meta_dfs_gc_pending_chunks",
      "qel_meta_dfs_gc_generation_age_seconds",
      "qel_meta_dfs_gc_dropped_nodes_total",
      "qel_meta_dfs_gc_retired_references_total",
      "qel_meta_dfs_gc_passes_total",
      "qel_meta_dfs_gc_attempts_total",
      "qel_meta_dfs_gc_conflicts_total",
      "qel_meta_dfs_gc_exhausted_passes_total",
      "qel_meta_dfs_gc_pass_duration_seconds",
      "qel_meta_dfs_gc_generation_duration_seconds",
      "qel_meta_dfs_gc_live_references",
      "qel_meta_dfs_gc_retired_reference_records",
      "qel_meta_dfs_gc_planned_entities",
      "qel_meta_dfs_repair_placements_checked_total",
      "qel_meta_dfs_gc_dead_keys",
      "qel_meta_dfs_gc_stalled_seconds",
      "qel_meta_dfs_gc_rejected_batches_total",
  };
  // The search resumes from the previous match, so a family printed out of order is not found. The
  // space after the name stops "qel_meta_dfs_gc_generation" from matching the help line of
  // "qel_meta_dfs_gc_generation_age_seconds".
  std::size_t at = 0;
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    // Families print in registration order.
    const auto found = text.find("# HELP " + n + " ", at);
    ASSERT_NE(found, std::string::npos);
    at = found;
  }
  // No family carries a label, buckets aside.
  std::istringstream lines(text);
  // Comment lines are skipped; on a sample line a brace means labels. The one accepted form is a
  // histogram bucket whose first label is `le`.
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.find('{') != std::string::npos) {
      EXPECT_NE(line.find("_bucket{le=\""), std::string::npos) << line;
    }
  }
  EXPECT_NE(text.find("qel_meta_dfs_gc_pass_duration_seconds_bucket{le=\"1800\"}"),
            std::string::npos);
  // A registry refuses the same families twice.
  EXPECT_FALSE(m.register_in(registry).has_value());
}

TEST(GcMetricsFamilies, GenerationClockAndStallWarning) {
  auto clk = std::make_shared<clock::ManualClock>();
  metrics::GcMetrics m(clk);
  // The generation is an unsigned 64-bit number but the gauge is signed, so the largest value is
  // clamped to the signed maximum instead of turning negative.
  m.observe(GcState{std::numeric_limits<std::uint64_t>::max(), {}, {"a"}});
  EXPECT_EQ(m.generation.get(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(m.generation_age_seconds.get(), 0);
  clk->advance(5s);
  // Seeing the same generation again advances its age and does not count as finishing it.
  m.observe(GcState{std::numeric_limits<std::uint64_t>::max(), {}, {"a"}});
  EXPECT_EQ(m.generation_age_seconds.get(), 5);
  EXPECT_EQ(m.generation_duration_seconds.count(), 0u);
  // Moving to another generation while the old one still has a waiting node closes the old one's
  // duration at 5 s and starts the age from zero.
  m.observe(GcState{9, {}, {"a"}});  // a new generation while nodes wait
  EXPECT_EQ(m.generation_duration_seconds.count(), 1u);
  EXPECT_EQ(m.generation_age_seconds.get(), 0);
  clk->advance(2s);
  // The last waiting node leaving closes generation 9 after 2 s, which brings the sum to 5 + 2 =
  // 7. Observing the same empty state again must not record a second duration, so the count stays
  // at 2.
  m.observe(GcState{9, {}, {}});
  EXPECT_EQ(m.generation_duration_seconds.count(), 2u);
  EXPECT_DOUBLE_EQ(m.generation_duration_seconds.sum(), 7.0);
  m.observe(GcState{9, {}, {}});
  EXPECT_EQ(m.generation_duration_seconds.count(), 2u);

  // No dead keys: the gauge is left alone but the clock starts.
  EXPECT_FALSE(m.observe_stall());
  // The stall clock started at the call just above, so the gauge reads 59 after this advance. The
  // warning comes at 60 s and is not repeated at 61 s, which keeps frequent passes from flooding
  // the log.
  m.dead_keys.set(3);
  clk->advance(59s);
  EXPECT_FALSE(m.observe_stall());
  EXPECT_EQ(m.stalled_seconds.get(), 59);
  clk->advance(1s);
  EXPECT_TRUE(m.observe_stall());
  clk->advance(1s);
  EXPECT_FALSE(m.observe_stall());
  // Progress sets the gauge to zero and restarts the clock, so a further 60 s without progress
  // warns again.
  m.observe_collected();
  EXPECT_EQ(m.stalled_seconds.get(), 0);
  clk->advance(60s);
  EXPECT_TRUE(m.observe_stall());
}

// The timestamp needs the "qel1-" prefix, at least one digit and a closing dash. A leading plus is
// accepted and the text after the dash may be empty, as "qel1-+5-" shows. The twenty nines exceed
// the 64-bit maximum of 18446744073709551615 and give no value rather than a wrapped one.
TEST(GcNames, WriteGenerationTimestamps) {
  struct Case {
    const char* id;
    std::optional<std::uint64_t> t;
  } cases[] = {
      {"qel1-123-x", 123},          {"qel1-+5-", 5},
      {"qel1--x", std::nullopt},    {"qel1-+-x", std::nullopt},
      {"qel1-12a-x", std::nullopt}, {"qel1-123", std::nullopt},
      {"qel2-1-x", std::nullopt},   {"qel1-99999999999999999999-x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(operation_timestamp(c.id), c.t) << c.id;
}

// ---- Reference admission and release through the store ----

class GcReferences : public ::testing::Test {
 protected:
  // The store starts with linked file i at head v, plus a version w that belongs to inode "other",
  // which has no inode record. That second version is what lets a request name an existing version
  // under the wrong inode.
  void SetUp() override {
    fx.register_node("n", "s");
    fx.write(concat({file("i", 1, "v", {"c"}), old_version("other", "w", "d")}));
  }
  // Builds a request that would be admitted as it stands, with a deadline 10 s ahead. Each test
  // then alters what it wants refused, so a refusal can be traced to that alteration.
  UpdateGcReference req(std::string id, std::optional<std::string> version = std::nullopt) {
    UpdateGcReference r;
    r.node_id = "n";
    r.session_id = "s";
    r.reference_id = std::move(id);
    r.inode_id = qel::dfs::InodeId("i");
    if (version) r.version_id = qel::dfs::FileVersionId(*version);
    r.admission_deadline_unix_ms = fx.now() + 10000;
    r.publication = true;
    return r;
  }
  GcFixture fx;
};

TEST_F(GcReferences, AdmissionRefusals) {
  // The clock is manual and is not advanced in this test, so `now` stays equal to the service's
  // time and the limits can be tested to the millisecond.
  const std::uint64_t now = fx.now();
  const std::string stamped = "write:qel1-" + std::to_string(now) + "-op";
  // `change` spoils an otherwise valid request in one respect. Both the code and the text are
  // compared, because several refusals share a code and only the message tells which check fired.
  struct Case {
    const char* name;
    std::function<void(UpdateGcReference&)> change;
    qel_error::ErrorCode code;
    std::string message;
  } cases[] = {
      {"deadline equal to now", [&](auto& r) { r.admission_deadline_unix_ms = now; },
       code::META_DFS_REFERENCE_ADMISSION_EXPIRED, "reference admission deadline expired"},
      {"deadline past the cleanup fence",
       [&](auto& r) { r.admission_deadline_unix_ms = now + 60001; },
       code::META_CATALOG_INVALID_REQUEST, "reference admission exceeds the 60s cleanup fence"},
      {"write generation without a timestamp", [&](auto& r) { r.reference_id = "write:op-1"; },
       code::META_CATALOG_INVALID_REQUEST,
       "write generation requires a timestamped operation identity"},
      {"write generation from the future",
       [&](auto& r) { r.reference_id = "write:qel1-" + std::to_string(now + 60001) + "-op"; },
       code::META_DFS_REFERENCE_ADMISSION_EXPIRED,
       "write generation admission deadline cannot be refreshed"},
      {"deadline beyond the generation's minute",
       [&](auto& r) {
         // The generation was stamped 50 s ago, so its deadline may reach stamp + 60000, which is
         // now + 10000. The request asks for now + 10001. That is well inside the general 60 s
         // limit, so it is the generation's own limit that refuses it.
         r.reference_id = "write:qel1-" + std::to_string(now - 50000) + "-op";
         r.admission_deadline_unix_ms = now - 50000 + 60001;
       },
       code::META_DFS_REFERENCE_ADMISSION_EXPIRED,
       "write generation admission deadline cannot be refreshed"},
      {"no inode", [&](auto& r) { r.inode_id.reset(); }, code::META_DFS_CONFLICT,
       "publication reference was already retired"},
      {"collected inode", [&](auto& r) { r.inode_id = qel::dfs::InodeId("gone"); },
       code::IO_NOT_FOUND, "cannot retain a collected inode"},
      {"version of another inode", [&](auto& r) { r.version_id = qel::dfs::FileVersionId("w"); },
       code::IO_NOT_FOUND, "open version was collected before reference admission"},
      {"old session", [&](auto& r) { r.session_id = "old"; }, code::IO_PERMISSION_DENIED,
       "GC requires the current live Node session"},
      {"empty session", [&](auto& r) { r.session_id.clear(); }, code::META_CATALOG_INVALID_REQUEST,
       "session_id is required"},
  };
  // Taken before the refused calls and compared after them, so a partial write by any of the cases
  // would show as a changed revision.
  const std::uint64_t before = fx.revision();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateGcReference r = req("open:" + std::string(c.name));
    c.change(r);
    auto out = fx.admit(r);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code(), c.code);
    EXPECT_EQ(out.error().message(), c.message);
  }
  EXPECT_EQ(fx.revision(), before);  // a failed admission writes nothing

  // The boundaries that pass.
  UpdateGcReference edge = req("open:edge");
  // Exactly 60000 ms ahead is admitted, where the table above refuses 60001.
  edge.admission_deadline_unix_ms = now + 60000;
  EXPECT_TRUE(fx.admit(edge).has_value());
  UpdateGcReference w = req(stamped);
  // This generation is stamped `now`, so the general limit and the generation's own limit fall on
  // the same millisecond, and the deadline meets both.
  w.admission_deadline_unix_ms = now + 60000;
  ASSERT_TRUE(fx.admit(w).has_value());
  // A write reference is not stored under the text the node sent: the operation identity is
  // replaced by its generation id. Lookups must therefore go through stored_reference_id, or they
  // miss the record.
  auto stored = fx.get(ref_key("n", "s", qel::dfs::gc::stored_reference_id(stamped)));
  ASSERT_TRUE(stored && stored->as<GcReference>());
  EXPECT_EQ(stored->as<GcReference>()->reference_id,
            "write:" + qel::dfs::ChunkObject::generation_id("qel1-" + std::to_string(now) + "-op"));
}

// Follows reference identities through admission, confirmation, release and attempted reuse. The
// sections build on one another, since "open:1" and "open:never" keep their stored state from one
// to the next.
TEST_F(GcReferences, ConfirmationReuseAndRelease) {
  ASSERT_TRUE(fx.admit(req("open:1", "v")).has_value());
  // A confirmation needs no deadline and may omit the inode.
  UpdateGcReference again = req("open:1", "v");
  // A deadline of 0 and a missing inode would both refuse a new admission. They pass here because
  // the record already exists, so a node that lost the first reply can safely repeat its request.
  again.admission_deadline_unix_ms = 0;
  again.inode_id.reset();
  EXPECT_TRUE(fx.admit(again).has_value());
  // An existing identity must name the same access. Another inode is refused here, and so is
  // leaving out the version pin below, since a reference without it protects something different.
  UpdateGcReference other = req("open:1", "v");
  other.inode_id = qel::dfs::InodeId("other");
  auto reused = fx.admit(other);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().message(), "reference identity was reused for another access");
  UpdateGcReference unpinned = req("open:1");
  EXPECT_EQ(fx.admit(unpinned).error().message(),
            "reference identity was reused for another access");

  // Release: three copies of one identity and one never admitted.
  fx.clock().advance(5ms);
  // Repeated ids in one batch are treated as one. An id that was never admitted still leaves a
  // retired record behind, so an admission that arrives after its own release cannot bring the
  // reference to life.
  ASSERT_TRUE(fx.release("n", "s", {"open:1", "open:1", "open:1", "open:never"}).has_value());
  const std::uint64_t retired_at = fx.now();
  const GcReference r1 = *fx.get(ref_key("n", "s", "open:1"))->as<GcReference>();
  // Retiring sets the time and leaves the rest of the record alone, so the version pin can still
  // be read. The tombstone below has no inode, as the release carried nothing but the id.
  EXPECT_EQ(r1.retired_at_unix_ms, retired_at);
  EXPECT_EQ(r1.version_id, qel::dfs::FileVersionId("v"));
  auto tomb = fx.get(ref_key("n", "s", "open:never"));
  ASSERT_TRUE(tomb);
  EXPECT_FALSE(tomb->as<GcReference>()->inode_id);
  EXPECT_EQ(fx.admit(req("open:never")).error().message(), "retired reference cannot be reused");
  EXPECT_EQ(fx.admit(req("open:1", "v")).error().message(), "retired reference cannot be reused");

  // Releasing again commits nothing and keeps the retirement time.
  fx.clock().advance(5ms);
  // An unchanged revision shows that the repeated release made no commit. If it renewed the
  // retirement time instead, a node that kept retrying would extend the reference's protection
  // indefinitely.
  const std::uint64_t before = fx.revision();
  ASSERT_TRUE(fx.release("n", "s", {"open:1", "open:never"}).has_value());
  EXPECT_EQ(fx.revision(), before);
  EXPECT_EQ(fx.get(ref_key("n", "s", "open:1"))->as<GcReference>()->retired_at_unix_ms, retired_at);

  // Release by the write-generation text retires the admitted write reference.
  const std::string w = "write:qel1-" + std::to_string(fx.now()) + "-op";
  // The node releases with the same "write:" text it used for admission. The service has to map
  // both calls to the same stored id; otherwise the release would leave a tombstone elsewhere and
  // the real reference would stay live.
  ASSERT_TRUE(fx.admit(req(w)).has_value());
  ASSERT_TRUE(fx.release("n", "s", {w}).has_value());
  EXPECT_TRUE(fx.get(ref_key("n", "s", qel::dfs::gc::stored_reference_id(w)))
                  ->as<GcReference>()
                  ->retired_at_unix_ms);
}

TEST_F(GcReferences, ReleaseRefusals) {
  // 1024 ids is exactly kReleaseBatchMax and passes although none of them was admitted; adding one
  // more makes 1025 and is refused.
  std::vector<std::string> batch(1024);
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i] = "open:" + std::to_string(i);
  EXPECT_TRUE(fx.release("n", "s", batch).has_value());
  batch.push_back("open:x");
  EXPECT_EQ(fx.release("n", "s", batch).error().message(), "GC release batch too large");
  EXPECT_EQ(fx.release("n", "s", {"open:a", ""}).error().message(), "reference_id is required");
  const std::uint64_t before = fx.revision();
  // An empty list succeeds even for session "old", which was never registered: with nothing to
  // retire, the call returns before the session check.
  EXPECT_TRUE(fx.release("n", "old", {}).has_value());  // the store is not read
  EXPECT_EQ(fx.revision(), before);
  // A session replaced by a new registration may no longer release.
  fx.register_node("n", "s2");
  // Registering s2 ended s as the node's current session, so the release is refused although s did
  // hold references. The admission below is refused on the same ground.
  auto stale = fx.release("n", "s", {"open:a"});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), code::IO_PERMISSION_DENIED);
  EXPECT_EQ(fx.admit(req("open:b")).error().message(), "GC requires the current live Node session");
}

// ---- Collection passes ----

TEST(GcPass, GenerationsAndTheDeletionBarrier) {
  GcFixture fx;
  // a and b are storage nodes and take part in deletion; the client is registered without storage
  // and must not hold up a generation.
  fx.register_node("a", "sa");
  fx.register_node("b", "sb");
  fx.register_node("client", "sc", 3600, /*storage=*/false);
  fx.write(file("i", 1, "v", {"c"}));

  // Nothing unreachable and a known inventory: no commit, unchanged reply.
  const std::uint64_t before = fx.revision();
  // A pass with nothing to do leaves the revision alone, so idle nodes polling the server cause no
  // writes.
  auto idle = fx.collect("a", "sa", 0).value();
  EXPECT_EQ(idle.generation, 0u);
  EXPECT_FALSE(idle.pending_for_node);
  EXPECT_EQ(fx.revision(), before);

  // An unknown chunk in a node's inventory is registered and collected at once.
  const qel::dfs::ChunkObject orphan = canonical_chunk("qel1-1-orphan", 3);
  // One pass both learns of the chunk from a's inventory and plans it as dead, since no layout
  // names it. Its record is gone from the store straight away, while the reply tells a which copy
  // to remove.
  auto opened = fx.collect("a", "sa", 0, {orphan}).value();
  EXPECT_EQ(opened.generation, 1u);
  EXPECT_EQ(opened.chunk_ids, std::vector<qel::dfs::ChunkId>{orphan.id});
  EXPECT_TRUE(opened.pending_for_node);
  EXPECT_FALSE(fx.get(chunk_key(orphan.id.str())));
  const GcState state = *fx.get(MetaKey{key::DfsGc{}})->as<GcState>();
  EXPECT_EQ(state.waiting_nodes, (std::vector<std::string>{"a", "b"}));  // not the client

  // A node one generation behind stays waiting; one ahead is refused.
  EXPECT_TRUE(fx.collect("b", "sb", 0).value().pending_for_node);
  // Generation 1 is open, so a report of 2 claims progress the store has no record of. It is
  // refused rather than clamped, because accepting it could count b as finished with a generation
  // it has not seen.
  auto ahead = fx.collect("b", "sb", 2);
  ASSERT_FALSE(ahead);
  EXPECT_EQ(ahead.error().message(), "Meta GC generation is older than durable Node progress");

  // While a generation waits, nothing new is planned.
  fx.write({}, {MetaKey::inode(qel::dfs::InodeId("i"))});
  // a is done but b still waits, so the reply stays at generation 1. Chunk c became unreachable
  // when the inode record was deleted above, yet its record must remain until the barrier opens.
  EXPECT_EQ(fx.collect("a", "sa", 1).value().generation, 1u);
  EXPECT_TRUE(fx.get(chunk_key("c")));
  // b's report empties the waiting list. That pass ends the generation without opening the next,
  // so the reply carries no chunks even though c is ready to be planned.
  auto done = fx.collect("b", "sb", 1).value();
  EXPECT_EQ(done.generation, 1u);
  EXPECT_TRUE(done.chunk_ids.empty());
  EXPECT_FALSE(done.pending_for_node);

  // The barrier is open: the next pass plans generation 2 with chunk c.
  auto second = fx.collect("a", "sa", 1).value();
  EXPECT_EQ(second.generation, 2u);
  EXPECT_EQ(second.chunk_ids, std::vector<qel::dfs::ChunkId>{qel::dfs::ChunkId("c")});
  EXPECT_FALSE(fx.get(chunk_key("c")));
  EXPECT_FALSE(fx.get(MetaKey::file_version(qel::dfs::FileVersionId("v"))));

  // A waiting node whose session expires is dropped by another's pass.
  fx.register_node("b", "sb2", 1);
  // b's new session was registered for one second, so after two it has expired. Without the drop,
  // generation 2 would wait for b for as long as it stayed away.
  fx.clock().advance(2s);
  const std::uint64_t dropped = fx.gc().metrics().dropped_nodes_total.get();
  auto after = fx.collect("a", "sa", 2).value();
  EXPECT_TRUE(after.chunk_ids.empty());
  EXPECT_EQ(fx.gc().metrics().dropped_nodes_total.get(), dropped + 1);
  // Eight collect calls have run by here and one of them was refused, so seven is a bound that
  // holds whether or not the refused call was counted.
  EXPECT_GE(fx.gc().metrics().passes_total.get(), 7u);
  EXPECT_EQ(fx.gc().metrics().generation.get(), 2);

  // Too large an inventory is refused but counted as a pass.
  const std::uint64_t passes = fx.gc().metrics().passes_total.get();
  // The same chunk 1025 times is still too many: the size limit looks at the entries received, not
  // at the distinct chunks among them.
  std::vector<qel::dfs::ChunkObject> big(1025, orphan);
  EXPECT_EQ(fx.collect("a", "sa", 2, big).error().message(), "GC inventory batch too large");
  EXPECT_EQ(fx.gc().metrics().passes_total.get(), passes + 1);
  // Changing the length alone breaks the match between the chunk's identity and its contents, and
  // the inventory is refused for it.
  qel::dfs::ChunkObject bad = orphan;
  bad.length = 5;
  EXPECT_EQ(fx.collect("a", "sa", 2, {bad}).error().message(),
            "GC inventory requires canonical content identities");
  EXPECT_EQ(fx.collect("a", "other", 2).error().code(), code::IO_PERMISSION_DENIED);
}

// Shows that a node's replaced session does not hold files for good. The times add up along the
// test: the lease expiry of s1, then the grace, then the 120 s life of the retired record.
TEST(GcPass, DepartedSessionsRetireTheirReferences) {
  GcFixture fx;
  fx.register_node("a", "s1");
  fx.write(file("i", 0, "v", {"c"}));
  UpdateGcReference r{"a",  "s1", "open:1", qel::dfs::InodeId("i"), std::nullopt, fx.now() + 1000,
                      false};
  ASSERT_TRUE(fx.admit(r).has_value());
  // The reference keeps the unlinked file.
  EXPECT_EQ(fx.collect("a", "s1", 0).value().generation, 0u);
  EXPECT_TRUE(fx.get(chunk_key("c")));
  // A new session retires it from the old session's lease expiry on; it
  // protects for its grace after that, then the file goes.
  fx.register_node("a", "s2", 100000);
  // The pass by s2 finds the reference of s1 and retires it. The retirement time lies in the
  // future, at the lease expiry of s1 and not at the moment of the pass, so the file stays
  // protected for as long as the old session could have lasted.
  auto first = fx.collect("a", "s2", 0).value();
  EXPECT_TRUE(first.chunk_ids.empty());
  const GcReference retired = *fx.get(ref_key("a", "s1", "open:1"))->as<GcReference>();
  EXPECT_EQ(retired.retired_at_unix_ms, fx.now() + 3600 * 1000);
  EXPECT_EQ(fx.gc().metrics().retired_references_total.get(), 1u);
  // This puts the clock 999 ms past the retirement time and the file is still protected. The extra
  // millisecond below makes 1000 and the file is collected, which matches the strict limit in the
  // plan tests. The long lease of s2 keeps the caller valid throughout.
  fx.clock().advance(3600s + 999ms);
  auto kept = fx.collect("a", "s2", first.generation).value();
  EXPECT_TRUE(kept.chunk_ids.empty());
  EXPECT_TRUE(fx.get(chunk_key("c")));
  fx.clock().advance(1ms);
  auto next = fx.collect("a", "s2", first.generation).value();
  EXPECT_EQ(next.chunk_ids, std::vector<qel::dfs::ChunkId>{qel::dfs::ChunkId("c")});
  EXPECT_FALSE(fx.get(MetaKey::inode(qel::dfs::InodeId("i"))));
  // The retired record itself goes 120 s after its retirement time.
  fx.clock().advance(118s);
  // The clock is now 119 s past the retirement time, so the record remains. Reporting
  // next.generation closes the open generation, and that has to happen before the pass one second
  // later can plan the record's deletion.
  ASSERT_TRUE(fx.collect("a", "s2", next.generation).has_value());
  EXPECT_TRUE(fx.get(ref_key("a", "s1", "open:1")));
  fx.clock().advance(1s);
  ASSERT_TRUE(fx.collect("a", "s2", next.generation).has_value());
  EXPECT_FALSE(fx.get(ref_key("a", "s1", "open:1")));
}

// One collect call has to remove more dead keys than a single batch takes: 9000 is over twice
// kInitialBudget, which is 4096.
TEST(GcPass, DeadKeysBeyondOneBatchGoInFollowUpBatches) {
  GcFixture fx;
  fx.register_node("a", "sa");
  std::vector<MetaEntity> inodes;
  for (int i = 0; i < 9000; ++i) {
    auto f = file(fmt::format("u{:05}", i), 0, "v", {});
    // Keeps the inode record and drops the rest that file() makes. There are then no chunks in the
    // store, and the pass still opens generation 1 for the dead inodes alone.
    inodes.push_back(f[0]);
  }
  fx.write(std::move(inodes));
  auto out = fx.collect("a", "sa", 0).value();
  EXPECT_EQ(out.generation, 1u);
  EXPECT_FALSE(fx.get(MetaKey::inode(qel::dfs::InodeId("u08999"))));
  // u08999 has the largest id, so its absence together with a gauge of zero shows that the work
  // was finished and not cut off after the first batches.
  EXPECT_EQ(fx.gc().metrics().dead_keys.get(), 0);
}

// Under the external policy the nodes share one chunk store, so a single node deletes for
// everyone. The test follows that role from a to b when a stays silent.
TEST(GcPass, SingleDeleterHandsOverAfterItsTimeOut) {
  qel::dfs::DfsDurabilityPolicy external = qel::dfs::DfsDurabilityPolicy::External{"store-1", "g1"};
  GcFixture fx(external);
  ASSERT_TRUE(fx.gc().single_deleter());
  fx.register_node("a", "sa");
  fx.register_node("b", "sb");
  fx.write(file("i", 0, "v", {"c"}));
  // b's call opens the generation, but the smallest id, a, is chosen to delete. b is therefore not
  // waited for and is not asked to list the store; a is asked when it calls.
  auto opened = fx.collect("b", "sb", 0).value();
  EXPECT_EQ(opened.generation, 1u);
  EXPECT_FALSE(opened.pending_for_node);  // only the chosen deleter waits
  EXPECT_FALSE(opened.list_external_inventory);
  EXPECT_EQ(fx.get(MetaKey{key::DfsGc{}})->as<GcState>()->waiting_nodes,
            std::vector<std::string>{"a"});
  EXPECT_TRUE(fx.collect("a", "sa", 0).value().list_external_inventory);

  // No time passed between opening the generation and this advance, so a has held the role for 119
  // s here and for 120 s after the next one. Its session is still valid, which means the role
  // moves because of the time-out and not because a was dropped.
  fx.clock().advance(119s);
  EXPECT_FALSE(fx.collect("b", "sb", 0).value().pending_for_node);
  fx.clock().advance(1s);
  // The pass that takes over also hands b the chunks to delete, so b can start without another
  // call. The new waiting node is in the store as well as in the reply.
  auto handed = fx.collect("b", "sb", 0).value();
  EXPECT_TRUE(handed.pending_for_node);
  EXPECT_EQ(handed.chunk_ids, std::vector<qel::dfs::ChunkId>{qel::dfs::ChunkId("c")});
  EXPECT_EQ(fx.get(MetaKey{key::DfsGc{}})->as<GcState>()->waiting_nodes,
            std::vector<std::string>{"b"});
  // The displaced node is no longer chosen to list the store.
  EXPECT_FALSE(fx.collect("a", "sa", 0).value().list_external_inventory);
  // b's report of generation 1 completes it, although a never reported anything.
  EXPECT_TRUE(fx.collect("b", "sb", 1).value().chunk_ids.empty());
}

TEST(GcPlanGuard, ChangesAfterTheSnapshotFailTheCommit) {
  // `change` runs after the plan is made and before its commit, standing in for another caller
  // that gets there first. `commits` says whether the plan must survive it. Changes that could
  // make a planned key reachable, or that alter the sessions, must stop the commit; unrelated ones
  // must not, or a busy store would keep collection from finishing.
  struct Case {
    const char* name;
    std::function<void(GcFixture&)> change;
    bool commits;
  } cases[] = {
      {"nothing changed", [](GcFixture&) {}, true},
      {"a new reference names the inode",
       [](GcFixture& fx) { fx.write({reference("open:new", "i")}); }, false},
      {"a new reference names a deleted version's inode only through its version",
       [](GcFixture& fx) { fx.write({reference("open:new", "i", "v")}); }, false},
      {"a retired reference does not matter",
       [](GcFixture& fx) { fx.write({reference("open:old", "i", {}, false, fx.now())}); }, true},
      {"a node registers anew", [](GcFixture& fx) { fx.register_node("a", "sa-next"); }, false},
      {"a layout names a deleted chunk",
       [](GcFixture& fx) { fx.write(old_version("j", "w", "c")); }, false},
      {"an unrelated write", [](GcFixture& fx) { fx.write(file("j", 1, "w", {"d"})); }, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case, so one change cannot influence the next.
    GcFixture fx;
    fx.register_node("a", "sa");
    fx.write(file("i", 0, "v", {"c"}));
    auto [revision, entities] = fx.store()->pin_view().value().snapshot().value();
    // The planner receives pointers into `entities`, which has to stay in place until the plan and
    // the guard are built.
    std::vector<const GcReference*> refs;
    for (const MetaEntity& e : entities) {
      if (auto* r = e.as<GcReference>()) refs.push_back(r);
    }
    GcPlan plan = plan_bounded(entities, refs, fx.now(), kRetirementGraceMs, 1024);
    // The unlinked file gives an inode, a version, a layout and a chunk. Checking the count first
    // makes sure the cases below test a plan that really deletes something.
    ASSERT_EQ(plan.dead_keys.size(), 4u);
    std::vector<store::txn::TxnMutation> deletes;
    for (const MetaKey& k : plan.dead_keys) deletes.push_back(store::txn::mutation::Delete{k});
    // The guard is tied to the snapshot's revision and to the exact deletes of this batch. Here
    // the batch is the whole plan, so the dead keys are passed a second time as the batch's keys.
    auto guard = std::make_shared<const store::txn::GcPlanGuard>(
        plan_guard(revision, entities, fx.now(), plan, plan.dead_keys, deletes));
    // From here on the store may differ from the snapshot the plan was made from.
    c.change(fx);
    store::txn::MetaTxn txn;
    txn.request_key = store::model::RequestKey("test-guard", c.name);
    txn.operation = store::txn::StoreOperation::DfsCollectGarbage;
    // The guard is evaluated as a condition of the commit itself, so there is no gap between
    // checking the plan and applying the deletes. The outcome condition pairs with RecordOutcome
    // below and makes the request key usable once.
    txn.conditions.push_back(store::txn::cond::GcPlanCurrent{guard});
    txn.conditions.push_back(store::txn::cond::RequestOutcomeAbsent{txn.request_key});
    txn.mutations = deletes;
    txn.mutations.push_back(store::txn::mutation::RecordOutcome{
        {txn.request_key, txn.operation, store::txn::OperationResult{}}});
    // `value()` requires the store call itself to succeed. A failed condition is an ordinary
    // outcome and not an error, so it shows up as something other than Committed.
    auto out = fx.run(fx.store()->compare_and_commit(std::move(txn))).value();
    EXPECT_EQ(std::holds_alternative<store::txn::outcome::Committed>(out), c.commits);
  }
}

}  // namespace
}  // namespace qel::meta::dfs::gc

namespace qel::meta::dfs::gc {
namespace {

using namespace testing;
using qel::dfs::gc::GcReference;
using qel::dfs::gc::GcState;

// Interleaves writers, open handles, unlinks and collection passes of two
// nodes, some of them concurrently, and checks after every round that
// nothing a held reference, an unfinished fenced write or a linked name can
// reach was collected.
TEST(GcBarrier, RandomizedInterleavingAgainstAModel) {
  GcFixture fx;
  // The clock advances by at most 150 × 699 ms, about 105 s, so these leases cannot run out. A
  // lost chunk is then not explained by a dropped session.
  fx.register_node("a", "sa", 1000000);
  fx.register_node("b", "sb", 1000000);
  // The fixed seed makes the choice of steps repeatable. The order in which concurrent calls reach
  // the store may still vary between runs.
  std::mt19937 rng(20261217);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  struct Version {
    std::string id;
    std::string chunk;
  };
  // `head` is the version the model expects a linked name to reach. It is replaced after a
  // successful commit, and the previous head's chunk is then free to be collected.
  struct File {
    std::string inode;
    bool linked = true;
    Version head;
  };
  // `chunks` lists what must survive for as long as the entry is in `held`. Entries are added
  // after a successful admission and removed after a successful release.
  struct Held {  // a reference the node holds
    std::string node, session, id;
    std::vector<std::string> chunks;
  };
  // The model, shared by the concurrent calls of one round.
  std::mutex mu;
  std::vector<File> files;
  std::vector<Held> held;
  // The highest generation a node has been told about, which it reports as done in its next pass.
  std::map<std::string, std::uint64_t> completed = {{"a", 0}, {"b", 0}};
  std::set<std::string> published;  // chunk ids some generation told nodes to delete
  // Gives unique numbers for names and request keys. It is atomic because the concurrent calls
  // draw from it without taking the mutex.
  std::atomic<int> seq = 0;

  // Called between rounds, when no concurrent call is running, so it changes `files` without the
  // lock.
  auto add_file = [&] {
    const int n = ++seq;
    File f{"f" + std::to_string(n), true, {"v" + std::to_string(n), "c" + std::to_string(n)}};
    fx.write(file(f.inode, 1, f.head.id, {f.head.chunk}));
    files.push_back(f);
  };
  for (int i = 0; i < 4; ++i) add_file();

  // The arguments are taken by value because a coroutine can outlive the expression that started
  // it, and references to temporaries would dangle after the first suspension. A store error and a
  // failed condition both come back as false.
  auto commit_puts = [&](std::string caller, std::vector<store::txn::TxnCondition> conditions,
                         std::vector<MetaEntity> puts) -> asio::awaitable<bool> {
    store::txn::MetaTxn txn;
    txn.request_key = store::model::RequestKey(caller, std::to_string(++seq));
    txn.operation = store::txn::StoreOperation::DfsCommitFileVersion;
    txn.conditions = std::move(conditions);
    txn.conditions.push_back(store::txn::cond::RequestOutcomeAbsent{txn.request_key});
    for (auto& e : puts) txn.mutations.push_back(store::txn::mutation::Put{std::move(e)});
    txn.mutations.push_back(store::txn::mutation::RecordOutcome{
        {txn.request_key, txn.operation, store::txn::OperationResult{}}});
    auto out = co_await fx.store()->compare_and_commit(std::move(txn));
    co_return out&& std::holds_alternative<store::txn::outcome::Committed>(*out);
  };

  // A fenced write: admit the write reference, store the chunk, commit the
  // version on condition that the reference is still live.
  auto write = [&](File f, std::size_t fi) -> asio::awaitable<void> {
    // Files at odd positions are written by a and the others by b, so both nodes hold write
    // references.
    const std::string node = fi % 2 ? "a" : "b";
    const std::string session = node == "a" ? "sa" : "sb";
    const int n = ++seq;
    const std::string op = "qel1-" + std::to_string(fx.now()) + "-w" + std::to_string(n);
    UpdateGcReference r;
    r.node_id = node;
    r.session_id = session;
    r.reference_id = "write:" + op;
    // No version is pinned: the new one does not exist yet. The reference holds the inode, and its
    // generation holds the chunk until a layout names it.
    r.inode_id = qel::dfs::InodeId(f.inode);
    r.admission_deadline_unix_ms = fx.now() + 30000;
    r.publication = true;
    auto admitted = co_await fx.gc().update_reference(r);
    if (!admitted) co_return;  // the inode was collected first
    const qel::dfs::ChunkObject chunk = canonical_chunk(op, static_cast<std::uint8_t>(n));
    {
      // The entry is recorded before the chunk is stored, so the chunk is expected to survive even
      // if the version commit fails later. The block ends before the next co_await, since a mutex
      // must not stay locked across a suspension.
      std::lock_guard lock(mu);
      Held h;
      h.node = node;
      h.session = session;
      h.id = "write:" + op;
      h.chunks.push_back(chunk.id.str());
      held.push_back(std::move(h));
    }
    std::vector<MetaEntity> stored_chunk;
    stored_chunk.emplace_back(chunk);
    std::vector<store::txn::TxnCondition> none;
    if (!co_await commit_puts("chunk", std::move(none), std::move(stored_chunk))) co_return;
    const MetaKey ref = ref_key(node, session, qel::dfs::gc::stored_reference_id("write:" + op));
    const MetaKey inode_key = MetaKey::inode(qel::dfs::InodeId(f.inode));
    // Both lookups use one pinned view, so the reference and the inode are seen at the same
    // revision.
    auto view = fx.store()->pin_view().value();
    auto stored = view.lookup(ref).value();
    auto inode_snap = view.lookup(inode_key).value();
    if (!stored.entity || !inode_snap.entity) co_return;
    qel::dfs::InodeRecord inode = *inode_snap.entity->as<qel::dfs::InodeRecord>();
    const std::string version = "v" + std::to_string(n);
    inode.head_version_id = qel::dfs::FileVersionId(version);
    qel::dfs::FileVersion v;
    v.id = qel::dfs::FileVersionId(version);
    v.inode_id = inode.inode_id;
    v.layout_root = qel::dfs::LayoutRootId("layout-" + version);
    qel::dfs::LayoutRoot l;
    l.id = v.layout_root;
    qel::dfs::Extent x;
    x.length = 1;
    x.chunk_id = chunk.id;
    l.inline_extents.push_back(x);
    std::vector<store::txn::TxnCondition> conditions;
    // Retiring the reference changes its record, so equality fails and a writer that has lost its
    // fence cannot publish. The revision condition on the inode does the same when another write,
    // an unlink or a collection reached the inode first.
    conditions.push_back(store::txn::cond::EntityEquals{*stored.entity});
    conditions.push_back(store::txn::cond::EntityRevision{inode_key, inode_snap.revision});
    std::vector<MetaEntity> puts;
    puts.emplace_back(inode);
    puts.emplace_back(v);
    puts.push_back(MetaEntity::layout_root(std::move(l)));
    if (co_await commit_puts("commit", std::move(conditions), std::move(puts))) {
      std::lock_guard lock(mu);
      files[fi].head.id = version;
      files[fi].head.chunk = chunk.id.str();
    }
    co_return;
  };
  auto open = [&](File f) -> asio::awaitable<void> {
    const std::string id = "open:" + std::to_string(++seq);
    UpdateGcReference r;
    r.node_id = "a";
    r.session_id = "sa";
    r.reference_id = id;
    r.inode_id = qel::dfs::InodeId(f.inode);
    // Pins the head as it was when the call was started. If a write has replaced it and a pass has
    // collected it since, the admission is refused and the model records nothing.
    r.version_id = qel::dfs::FileVersionId(f.head.id);
    r.admission_deadline_unix_ms = fx.now() + 30000;
    auto admitted = co_await fx.gc().update_reference(r);
    if (admitted) {
      std::lock_guard lock(mu);
      Held h;
      h.node = "a";
      h.session = "sa";
      h.id = id;
      // Takes the chunk from the caller's copy, because the pin covers that version even if the
      // file has a newer head by now.
      h.chunks.push_back(f.head.chunk);
      held.push_back(std::move(h));
    }
    co_return;
  };
  auto pass = [&](std::string node, std::uint64_t done) -> asio::awaitable<void> {
    const std::string session = node == "a" ? "sa" : "sb";
    CollectGarbage request;
    request.node_id = node;
    request.session_id = session;
    request.completed_generation = done;
    auto out = co_await fx.gc().collect_garbage(std::move(request));
    // A refused or failed pass leaves the model unchanged, so the node reports the same generation
    // again later.
    if (!out) co_return;
    std::lock_guard lock(mu);
    // Ids are added here and not removed during the run: once a node has been told to delete a
    // chunk, the instruction cannot be taken back.
    for (const auto& c : out->chunk_ids) published.insert(c.str());
    // The node deletes its copies and reports the generation next time.
    completed[node] = std::max(completed[node], out->generation);
    co_return;
  };

  for (int round = 0; round < 150; ++round) {
    // Synchronous steps first, then up to three concurrent calls.
    const int what = pick(4);
    if (what == 0 && !held.empty()) {
      const std::size_t h = static_cast<std::size_t>(pick(static_cast<int>(held.size())));
      // The release finishes before the entry leaves the model. Removing it first would stop
      // checking a reference that is still live.
      ASSERT_TRUE(fx.release(held[h].node, held[h].session, {held[h].id}).has_value());
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(h));
    } else if (what == 1) {
      File& f = files[static_cast<std::size_t>(pick(static_cast<int>(files.size())))];
      if (f.linked) {
        f.linked = false;
        if (auto inode = fx.get(MetaKey::inode(qel::dfs::InodeId(f.inode)))) {
          auto rec = *inode->as<qel::dfs::InodeRecord>();
          // Sets the stored link count to zero, which leaves the file to be kept by references
          // alone.
          rec.attributes.nlink = 0;
          fx.write({rec});
        }
        // Replaces the file that was unlinked, so at least four linked files remain. Appending may
        // move the vector's contents, so `f` must not be used after this call.
        add_file();
      }
    }
    std::vector<std::future<void>> running;
    const int ops = 1 + pick(3);
    for (int k = 0; k < ops; ++k) {
      // 0 writes, 1 opens, and 2 to 5 run a pass, so about two thirds of the calls are passes.
      // Even numbers go to b and odd ones to a, two for each.
      const int op = pick(6);
      const std::size_t fi = static_cast<std::size_t>(pick(static_cast<int>(files.size())));
      if (op == 0) {
        running.push_back(fx.start(write(files[fi], fi)));
      } else if (op == 1) {
        running.push_back(fx.start(open(files[fi])));
      } else {
        const std::string node = op % 2 ? "a" : "b";
        // A pass started in this round may be writing its entry.
        std::uint64_t done = 0;
        {
          std::lock_guard lock(mu);
          done = completed[node];
        }
        running.push_back(fx.start(pass(node, done)));
      }
    }
    // Waits for every call of the round. The checks below read the model without the lock and
    // depend on this.
    for (auto& f : running) f.get();
    // A step of up to 699 ms is shorter than the grace, so a released reference can pass through
    // both its protected and its expired state in the following rounds.
    fx.clock().advance(std::chrono::milliseconds(pick(700)));

    for (const Held& h : held) {
      for (const std::string& c : h.chunks) {
        // Two separate promises: the chunk's record is still in the store, and no node was told to
        // delete the chunk. The second matters even when the first holds, since a record does not
        // help once the data is gone.
        EXPECT_TRUE(fx.get(chunk_key(c))) << "held " << h.id << " lost chunk " << c;
        EXPECT_FALSE(published.contains(c)) << "held " << h.id << " chunk " << c;
      }
    }
    for (const File& f : files) {
      // An unlinked file makes no promise of its own; if a reference still holds it, the loop over
      // `held` covers it.
      if (!f.linked) continue;
      EXPECT_TRUE(fx.get(chunk_key(f.head.chunk))) << f.inode << " lost " << f.head.chunk;
      EXPECT_FALSE(published.contains(f.head.chunk)) << f.inode;
    }
    // Stops at the first bad round, because later rounds would repeat the same loss and bury the
    // useful message.
    if (::testing::Test::HasFailure()) break;
  }
  // The collector did collect along the way.
  EXPECT_GT(published.size(), 3u);
}

}  // namespace
}  // namespace qel::meta::dfs::gc
