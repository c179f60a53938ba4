/*
 * Checks `watch` at the edges of its limits, and `read` and the recovery scans on small states
 * assembled by hand. The watch tests fill only the event log and the revision, the read tests only
 * the entities, so neither kind of state is one that a transaction would leave behind. Expected
 * values follow from the numbers in the builders `with_events` and `population`, so a change there
 * shifts the assertions of several tests.
 */
#include "src/meta/store/state/read/read.h"

#include <gtest/gtest.h>

#include <limits>

#include "src/meta/store/history/charges.h"
#include "src/meta/store/state/replay/test_fixtures.h"

namespace qel::meta::store::state::read {
namespace {

using namespace state::testing;
using model::WatchCompacted;
using model::WatchEvents;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Each group is a revision and its number of events, with the index restarting at 0 per revision.
// Groups must be given in ascending order, since the last one sets the state's revision. The
// events carry no entity, and `name_bytes` pads the key to raise the byte charge.
State with_events(std::initializer_list<std::pair<StoreRevision, int>> groups,
                  std::size_t name_bytes = 0) {
  State s;
  for (auto [rev, n] : groups) {
    for (int i = 0; i < n; ++i) {
      s.events.append(WatchEvent{MetaKey::root(std::string(name_bytes, 'x')), std::nullopt, rev,
                                 static_cast<std::uint32_t>(i)});
    }
    s.revision = rev;
  }
  return s;
}

// One entry per event, so repeated revisions show how many events of each came back. `std::get`
// throws if the batch holds a compaction answer instead of events.
std::vector<StoreRevision> revisions(const model::WatchBatch& b) {
  std::vector<StoreRevision> out;
  for (const auto& e : std::get<WatchEvents>(b.value).events) out.push_back(e.revision);
  return out;
}

TEST(Watch, CompactionEmptyAndSaturation) {
  State s = with_events({{11, 1}, {12, 1}});
  // The floor itself is still a valid place to resume, because what follows revision 10 is
  // retained. Resuming at 9 would need revision 10, which is gone.
  s.watch_floor = 10;
  auto at_floor = watch(s, 10, 0);
  ASSERT_TRUE(at_floor);
  EXPECT_EQ(revisions(*at_floor), (std::vector<StoreRevision>{11, 12}));
  auto below = watch(s, 9, 0);
  ASSERT_TRUE(below);
  // The values are the revision asked for, the floor and the state's revision.
  EXPECT_EQ(std::get<WatchCompacted>(below->value), (WatchCompacted{9, 10, 12, false}));
  auto after_all = watch(s, 12, 0);
  ASSERT_TRUE(after_all);
  // A watcher that has seen everything gets an empty batch that points at revision 13, not an
  // error.
  EXPECT_EQ(std::get<WatchEvents>(after_all->value), (WatchEvents{{}, 12, 13}));
  // One past the largest revision would wrap to 0, so the next revision stays at the maximum.
  auto top = watch(s, kMax, 0);
  EXPECT_EQ(std::get<WatchEvents>(top->value).next_revision, kMax);
}

TEST(Watch, WholeRevisionsWithinLimits) {
  State s = with_events({{1, 3}, {2, 2}, {3, 1}});
  // A revision with more events than the limit comes whole; the batch ends
  // at the next boundary.
  auto b = watch(s, 0, 2);
  ASSERT_TRUE(b);
  EXPECT_EQ(revisions(*b), (std::vector<StoreRevision>{1, 1, 1}));
  // `next_revision` names the first revision not yet delivered, while `after` names the last one
  // seen. Continuing from 2 therefore means passing 1, as the next call does.
  EXPECT_EQ(std::get<WatchEvents>(b->value).next_revision, 2u);
  // Two events of revision 2 and one of revision 3 meet the limit of 3 exactly, so both revisions
  // fit.
  auto c = watch(s, 1, 3);
  EXPECT_EQ(revisions(*c), (std::vector<StoreRevision>{2, 2, 3}));

  // One revision above the event cap fails when it comes first, and ends
  // the previous batch at its start otherwise.
  State big = with_events({{1, 1}, {2, 16385}});
  auto first = watch(big, 1, 0);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "one watch revision exceeds response limits; recover by scanning authority");
  EXPECT_EQ(first.error().code(), qel_error::code::IO_CAPACITY);
  auto before = watch(big, 0, 0);
  ASSERT_TRUE(before);
  EXPECT_EQ(revisions(*before), (std::vector<StoreRevision>{1}));
  // Bytes: 3 events of ~6 MiB names exceed 16 MiB within one revision.
  State heavy = with_events({{1, 3}}, 6 * 1024 * 1024);
  EXPECT_FALSE(watch(heavy, 0, 0));
  // A single event can exceed the bound too, so being first in the batch does not exempt it.
  State one_heavy = with_events({{1, 1}}, 17 * 1024 * 1024);
  EXPECT_FALSE(watch(one_heavy, 0, 0));
}

// One event under a root key of `name_bytes` bytes: its charge is 320, the
// key's bytes and the 64 bytes every event adds to a response.
WatchEvent root_event(StoreRevision rev, std::size_t name_bytes) {
  return WatchEvent{MetaKey::root(std::string(name_bytes, 'x')), std::nullopt, rev, 0};
}

TEST(Watch, ResponseByteBoundEdges) {
  // 16777216 - 65536 = 16711680 bytes.
  const std::uint64_t room = kWatchResponseBytes - kWatchResponseBase;
  // 384 is the fixed 320 + 64 of one event, so a name of 16711296 bytes brings the charge to
  // exactly `room`.
  const std::size_t fits = static_cast<std::size_t>(room - 384);
  // Pins the charge formula first. If it changed, the cases below would no longer sit on the edge
  // they are meant to test.
  ASSERT_EQ(*history::event_charge(root_event(1, fits)), room);

  // The first event alone: exactly at the bound it is taken, one byte more
  // and the revision cannot be answered.
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    State s;
    s.events.append(root_event(1, fits + extra));
    s.revision = 1;
    auto b = watch(s, 0, 0);
    if (extra == 0) {
      ASSERT_TRUE(b) << b.error().message();
      EXPECT_EQ(revisions(*b), (std::vector<StoreRevision>{1}));
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().code(), qel_error::code::IO_CAPACITY);
      EXPECT_EQ(b.error().message(),
                "one watch revision exceeds response limits; recover by scanning authority");
    }
  }

  // A later revision that brings the total to exactly the bound is taken;
  // one byte more ends the batch before it.
  const std::size_t rest = static_cast<std::size_t>(room - 384 - 384);
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    State s;
    s.events.append(root_event(1, 0));
    s.events.append(root_event(2, rest + extra));
    s.revision = 2;
    auto b = watch(s, 0, 0);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(revisions(*b),
              extra == 0 ? (std::vector<StoreRevision>{1, 2}) : (std::vector<StoreRevision>{1}));
  }
}

// Root "r1" has a reservation and one grant at epoch 4, and both sessions expire at 2000. The
// state's revision, 6, is above that of every entity, so a test can tell an entity's revision from
// the state's.
State population() {
  State s;
  auto put_in = [&](MetaEntity e, StoreRevision r) {
    EXPECT_TRUE(s.put_authority(model::entity_key(e), VersionedEntity{e, r}));
  };
  for (const char* name : {"a", "b", "c"}) {
    put_in(dentry_entity("ns", "dir", qel::dfs::to_bytes(name), std::string("i-") + name), 2);
  }
  // A neighbour in the same namespace, which a listing of "dir" must leave out.
  put_in(dentry_entity("ns", "other", qel::dfs::to_bytes("z"), "i-z"), 2);
  put_in(root_entity("r1", 4, "home-1"), 3);
  model::RootReservationRecord res;
  res.root_id = "r1";
  res.home_node_id = "home-1";
  res.root_epoch = 4;
  put_in(MetaEntity(res), 3);
  model::NodeSession home;
  home.node_id = "home-1";
  home.session_id = "hs";
  home.expires_at_unix_ms = 2000;
  // The key is spelled out here, because a session can also be stored under the key that includes
  // its session id.
  EXPECT_TRUE(s.put_authority(MetaKey::current_node_session("home-1"),
                              VersionedEntity{MetaEntity(home), 3}));
  model::NodeSession holder = home;
  holder.node_id = "h";
  holder.session_id = "hsess";
  EXPECT_TRUE(
      s.put_authority(MetaKey::current_node_session("h"), VersionedEntity{MetaEntity(holder), 3}));
  model::RootAccessGrant g;
  g.root_id = "r1";
  g.root_epoch = 4;
  g.home_node_id = "home-1";
  g.home_session_id = "hs";
  g.holder_node_id = "h";
  g.session_id = "hsess";
  g.access_generation = 2;
  g.fencing_token = "fence";
  put_in(MetaEntity(g), 5);
  s.revision = 6;
  return s;
}

// The cast is not checked, so this is only for snapshots whose entities are all dentries.
std::vector<std::string> names(const MetaSnapshot& snap) {
  std::vector<std::string> out;
  for (const auto& e : snap.entities) {
    const auto& n = e.as<qel::dfs::Dentry>()->key.name;
    out.emplace_back(n.begin(), n.end());
  }
  return out;
}

TEST(Read, DirectoryPagesAndRanges) {
  const State s = population();
  using V = std::vector<std::string>;
  EXPECT_EQ(names(read(s, kind::DfsDirectory{"ns", "dir"}, 0)), (V{"a", "b", "c"}));
  auto pg = [&](const char* after, std::uint64_t limit) {
    return names(read(s, kind::DfsDirectoryPage{"ns", "dir", qel::dfs::to_bytes(after), limit}, 0));
  };
  EXPECT_EQ(pg("", 2), (V{"a", "b"}));
  EXPECT_EQ(pg("a", 5), (V{"b", "c"}));
  // The cursor names no entry; by byte order "aa" lies between "a" and "b".
  EXPECT_EQ(pg("aa", 5), (V{"b", "c"}));
  EXPECT_EQ(pg("a", 0), V{});
  auto state = read(s, kind::RootState{"r1"}, 0);
  ASSERT_EQ(state.entities.size(), 2u);
  EXPECT_TRUE(state.entities[0].as<model::RootRecord>());
  EXPECT_TRUE(state.entities[1].as<model::RootReservationRecord>());
  auto root = read(s, kind::Root{"r1"}, 0);
  EXPECT_EQ(root.revision, 3u);
  // Nothing is found, so the revision is the state's 6 rather than an entity's.
  EXPECT_EQ(read(s, kind::Root{"none"}, 0).revision, 6u);
  EXPECT_EQ(read(s, kind::NodeSessions{}, 0).entities.size(), 2u);
  EXPECT_EQ(read(s, kind::RootGrants{"r1"}, 0).entities.size(), 1u);
  EXPECT_EQ(
      read(s, kind::DfsDentryOfChild{"ns", "i-b"}, 0).entity->as<qel::dfs::Dentry>()->key.name,
      qel::dfs::to_bytes("b"));
  auto scan = scan_owner_roots_for_recovery(s, "home-1");
  EXPECT_EQ(scan.roots.size(), 1u);
  EXPECT_EQ(scan.reservations.size(), 1u);
  EXPECT_EQ(scan_roots_for_recovery(s, "nobody").roots.size(), 0u);
  // An empty state still answers with a watermark entity, at 0.
  EXPECT_EQ(read(State(), kind::RootEpochWatermark{}, 0).entity,
            MetaEntity(model::RootEpochWatermark{0}));
  // No watermark record was stored; 4 is the epoch carried by the records of "r1".
  EXPECT_EQ(read(s, kind::RootEpochWatermark{}, 0).entity,
            MetaEntity(model::RootEpochWatermark{4}));
}

TEST(Read, RecoveryScansTakeEveryRootOfTheHomeAmongOtherKinds) {
  State s;
  auto put_in = [&](MetaEntity e) {
    EXPECT_TRUE(s.put_authority(model::entity_key(e), VersionedEntity{e, 1}));
  };
  auto reservation = [](std::string id, std::string home) {
    model::RootReservationRecord r;
    r.root_id = std::move(id);
    r.home_node_id = std::move(home);
    r.root_epoch = 1;
    return MetaEntity(r);
  };
  for (const char* name : {"a", "b"}) {
    put_in(dentry_entity("ns", "dir", qel::dfs::to_bytes(name), std::string("i-") + name));
  }
  put_in(root_entity("", 1, "h1"));
  put_in(root_entity("m", 1, "h2"));
  // Byte 0xff sorts after every text id, so a scan that stopped at a printable upper bound would
  // lose this root.
  put_in(root_entity("\xff", 1, "h1"));
  put_in(reservation("", "h1"));
  // Sorts even after a single 0xff, which rules out a one-byte upper bound as well.
  put_in(reservation("\xff\xff", "h1"));
  put_in(reservation("c", "h2"));
  put_in(command_entity("cmd", 1, 1));
  auto ids = [](const auto& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.root_id);
    return out;
  };
  const auto owner = scan_owner_roots_for_recovery(s, "h1");
  // Comparing vectors checks the order too: ids come back ascending.
  EXPECT_EQ(ids(owner.roots), (std::vector<std::string>{"", "\xff"}));
  EXPECT_EQ(ids(owner.reservations), (std::vector<std::string>{"", "\xff\xff"}));
  EXPECT_EQ(ids(scan_roots_for_recovery(s, "h2").roots), (std::vector<std::string>{"m"}));
}

TEST(Read, ValidRootAccessChecks) {
  const State s = population();
  kind::ValidRootAccess a{"r1", "hs", "h", "hsess", "fence", 4, 2};
  // Expiry must be later than now, so with sessions ending at 2000 the last valid millisecond is
  // 1999.
  EXPECT_TRUE(read(s, a, 1999).entity);
  EXPECT_EQ(read(s, a, 1999).revision, 5u);
  // The holder's session expired a millisecond ago.
  EXPECT_FALSE(read(s, a, 2000).entity);
  kind::ValidRootAccess wrong_token = a;
  wrong_token.fencing_token = "other";
  // Time 0 rules out expiry, which leaves the token as the one reason for refusal.
  EXPECT_FALSE(read(s, wrong_token, 0).entity);
  // A pending command for the grant's epoch and generation.
  State pending = s;
  // Epoch 4 and generation 2 are those of the grant; the command goes into a copy, so `s` keeps
  // none.
  model::RootCommandRecord cmd{"c1", "home-1", "hs", "r1", 4, 2, false};
  ASSERT_TRUE(
      pending.put_authority(MetaKey::root_command("c1"), VersionedEntity{MetaEntity(cmd), 6}));
  EXPECT_FALSE(read(pending, a, 0).entity);
}

}  // namespace
}  // namespace qel::meta::store::state::read
