// The owner roots authority over a real store engine on the memory log:
// Home placement, epoch allocation, the lifecycle of a root, grants and
// their validation, revocation commands and the listings, each with its
// refusals and its replays.

#include "src/meta/owner_roots/authority.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <set>
#include <thread>

#include "src/meta/store/engine/test_support.h"

namespace qel::meta::owner_roots {
namespace {

using namespace std::chrono_literals;
namespace code = qel_error::code;
namespace model = store::model;
namespace kind = store::state::read::kind;

// Short names for the four rights. Expected lists below are written in ascending order because a
// grant returns its rights sorted: a request for {R2, R0} is answered with {R0, R2}.
constexpr auto R0 = RootRight::Right0;
constexpr auto R1 = RootRight::Right1;
constexpr auto R2 = RootRight::Right2;
constexpr auto R3 = RootRight::Right3;

// Writes two lowercase digits per byte, high half first, so a byte 0x29 becomes "29" and a 32-byte
// score becomes 64 characters that compare directly with a printed hash.
std::string hex(const PlacementScore& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto b : s) {
    out.push_back(d[b >> 4]);
    out.push_back(d[b & 15]);
  }
  return out;
}

// Checks both the code and the full message, since many refusals share
// META_CATALOG_INVALID_REQUEST and only the text tells which check fired. The ASSERT stops this
// helper before error() is read on a success. It does not stop the calling test, which goes on to
// its next step.
template <class T>
void expect_error(const qel_error::Result<T>& r, qel_error::ErrorCode c, const std::string& text) {
  ASSERT_FALSE(r.has_value()) << "expected: " << text;
  EXPECT_EQ(r.error().code(), c) << r.error().display();
  EXPECT_EQ(r.error().message(), text);
}

// Expected where a request passes the authority's own checks, which have their own messages, and
// is then refused by the conditions of the store transaction, for example a session that is not
// current or an access generation that differs.
const char* const kConditions =
    "Meta transaction conditions failed; caller must refresh authority state";

// Each test gets its own store and authority from SetUp. The names memory() and pool, used but not
// declared here, come from StoreFixture. Tests go through auth_ for the behaviour under test and
// use store_ directly for sessions, revisions and hand-built transactions.
class OwnerRootsAuthority : public ::testing::Test, public store::engine::testing::StoreFixture {
 protected:
  void SetUp() override { open(false); }

  // Replaces both the store and the authority, so a test that needs other settings calls it before
  // registering sessions or reserving roots. With load_balance false the Home is the node the
  // request prefers; with true it is chosen by placement score.
  void open(bool load_balance,
            store::history::Limits limits = store::engine::testing::big_limits()) {
    auto s = store::engine::Store::open_log_with_options(memory(), std::nullopt, limits);
    ASSERT_TRUE(s) << s.error().display();
    store_ = *s;
    auth_ = std::make_shared<StoreOwnerRootAuthority>(store_, load_balance, clock::system_clock());
  }

  // Starts the coroutine on the pool and blocks the test thread until it finishes, so calls made
  // through here are strictly sequential. An exception thrown inside the coroutine is rethrown by
  // get(). Tests that need overlap call co_spawn themselves and collect the futures later.
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(pool, std::move(a), asio::use_future).get();
  }

  // Registers (or renews) a node session.
  void session(const std::string& node, const std::string& sid, bool ownerfs = true,
               const std::string& nfs = "", std::chrono::milliseconds ttl = 60s) {
    model::NodeSessionLease l;
    l.node_id = node;
    l.session_id = sid;
    l.grpc_addr = "127.0.0.1:1";
    l.nfs_addr = nfs;
    l.ownerfs_capable = ownerfs;
    // The lease carries whole seconds and the remaining nanoseconds separately: 300ms becomes 0
    // seconds and 300000000 nanoseconds, 60s becomes 60 and 0. Without the second field a lease
    // below one second would have no length.
    l.lease_ttl_seconds = static_cast<std::uint64_t>(ttl.count() / 1000);
    l.lease_ttl_nanos = static_cast<std::uint32_t>((ttl.count() % 1000) * 1000000);
    // The counter makes each registration a new request even for the same node and session, as
    // when active_root runs twice in one test. With a repeated key a renewal would reuse the
    // request id of the earlier registration.
    auto r = run(store_->register_node_session(
        model::RequestKey(node, "register-" + sid + "-" + std::to_string(++registrations_)), l));
    ASSERT_TRUE(r) << r.error().display();
    // A result with a value only says that the store answered; the variant inside says what became
    // of the transaction, so the commit is checked separately.
    ASSERT_TRUE(std::holds_alternative<store::txn::outcome::Committed>(*r));
  }

  // The watermark is the last epoch handed out, so the next reservation gets this value plus one.
  // On a fresh store it reads 0, and the first root gets epoch 1.
  std::uint64_t watermark() {
    auto s = run(store_->read(store::MetaRead(kind::RootEpochWatermark{})));
    return s.value().entity->as<model::RootEpochWatermark>()->epoch;
  }
  // Tests compare this before and after a call to see whether it wrote: a replay that only returns
  // a saved outcome leaves the revision where it was.
  std::uint64_t revision() { return store_->committed().value()->revision; }

  // The preferred node doubles as the requester: the placement test passes node-x here and finds
  // it in requester_node_id while the Home is another node. The expected epoch stays unset, so
  // tests of that check fill it in afterwards.
  static ReserveRootInput reserve_in(const std::string& root, const std::string& node,
                                     const std::string& sid, const std::string& request,
                                     const std::string& intent = "intent-1") {
    ReserveRootInput in;
    in.request_id = request;
    in.root_id = root;
    in.preferred_home_node_id = node;
    in.session_id = sid;
    in.create_intent_id = intent;
    return in;
  }
  qel_error::Result<ReserveRootResult> reserve(const ReserveRootInput& in) {
    return run(auth_->reserve_root(in));
  }
  // Carries the whole reservation record, which activation compares with the durable one. A test
  // can therefore alter one field of a copy and see the mismatch refused.
  static ActivateRootInput activate_in(const RootReservationRecord& r, const std::string& request,
                                       const std::string& prepared = "prep-1") {
    return ActivateRootInput{request, r, prepared};
  }
  // Takes every identifying field from the reservation, so the result is a valid abort until a
  // test changes something. The caller is not among the copied fields; tests that check the
  // authenticated node assign it afterwards.
  static AbortRootInput abort_in(const RootReservationRecord& r, const std::string& request) {
    return AbortRootInput{request,         r.root_id,    r.session_id, r.create_intent_id,
                          r.prepare_token, std::nullopt, r.root_epoch};
  }
  // Keeps what identifies a grant and leaves out its rights. The session of the Home and the
  // session of the holder are separate fields, and replacing either session makes the grant stale.
  static PresentedRootAccess presented(const RootAccessGrant& g) {
    return PresentedRootAccess{g.root_id,       g.home_session_id, g.holder_node_id,   g.session_id,
                               g.fencing_token, g.root_epoch,      g.access_generation};
  }
  // Expected epoch and access generation stay unset, so acquisition applies those two checks only
  // in the test that sets them.
  static AcquireRootInput acquire_in(const std::string& root, const std::string& node,
                                     const std::string& sid, const std::string& request,
                                     std::vector<RootRight> rights) {
    AcquireRootInput in;
    in.request_id = request;
    in.root_id = root;
    in.requester_node_id = node;
    in.session_id = sid;
    in.rights = std::move(rights);
    return in;
  }

  // An active root "r1" held by node-a under session sa1.
  RootAccessGrant active_root(const std::string& root = "r1") {
    session("node-a", "sa1");
    auto res = reserve(reserve_in(root, "node-a", "sa1", "reserve-" + root));
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot appear in
    // a function that returns a grant. Request ids contain the root name, which lets one test
    // activate several roots without reusing an id.
    EXPECT_TRUE(res) << res.error().display();
    auto g = run(auth_->activate_root(activate_in(res->reservation, "activate-" + root)));
    EXPECT_TRUE(g) << g.error().display();
    return *g;
  }

  std::shared_ptr<store::engine::Store> store_;
  std::shared_ptr<StoreOwnerRootAuthority> auth_;
  int registrations_ = 0;
};

// ---------------------------------------------------------------------------
// Placement

TEST(OwnerRootsPlacement, ScoreHashesTheDomainRootAndNodeWithBigEndianLengths) {
  // Reference value computed with b3sum over the documented byte string.
  EXPECT_EQ(hex(placement_score("root-0", "node-a")),
            "29cd7d738eaed7aa13de642441e33606e0b5965745686d239c8d13cfc7bb9b00");
  // Without the lengths both pairs would join to the same bytes, "root-0node-a", and hash alike.
  // The length in front of each part keeps the boundary between root and node in the hash.
  EXPECT_NE(placement_score("root-0", "node-a"), placement_score("root-0node-a", ""));
}

TEST_F(OwnerRootsAuthority, RendezvousChoosesTheSameHomeAndSpreadsRoots) {
  // Placement by score is used only with balancing on. The default from SetUp would return the
  // preferred node and never compare scores.
  open(true);
  // Reference choices computed offline with b3sum: the best of all four
  // nodes, of node-a..c (node-d gone), and of node-b and node-d (node-a
  // expired, node-c without the OwnerFs capability).
  struct Case {
    const char* root;
    const char* all;
    const char* without_d;
    const char* b_or_d;
  };
  // A root moves only when its best node stops being a candidate. Root-0 goes from node-d to
  // node-c when node-d leaves and back when it returns, while root-2 to root-7 have the same node
  // in the first two columns because node-d was not their best.
  const std::vector<Case> cases = {
      {"root-0", "node-d", "node-c", "node-d"}, {"root-1", "node-d", "node-c", "node-d"},
      {"root-2", "node-b", "node-b", "node-b"}, {"root-3", "node-a", "node-a", "node-b"},
      {"root-4", "node-c", "node-c", "node-d"}, {"root-5", "node-b", "node-b", "node-b"},
      {"root-6", "node-a", "node-a", "node-b"}, {"root-7", "node-b", "node-b", "node-b"},
  };
  for (const char* n : {"node-a", "node-b", "node-c", "node-d"}) session(n, "s-1");
  std::set<std::string> homes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    // Asking twice shows that the choice depends on the root and the candidates alone, not on a
    // counter or on earlier calls.
    for (int i = 0; i < 2; ++i) {
      auto h = run(auth_->select_home(c.root));
      ASSERT_TRUE(h) << h.error().display();
      EXPECT_EQ(h->node_id, c.all);
      EXPECT_EQ(h->session_id, "s-1");
    }
    homes.insert(c.all);
  }
  // The set holds expected names, but each was matched against the answer just above, so four
  // entries mean that every node was really chosen for at least one root.
  EXPECT_EQ(homes.size(), 4u);

  // node-d leaves: only its roots move.
  session("node-d", "s-2", true, "", 300ms);
  // The authority runs on the real system clock, so the test has to wait the lease out: 300ms of
  // lease and 400ms of sleep leave a margin of 100ms. The other nodes hold 60s leases and stay
  // live.
  std::this_thread::sleep_for(400ms);
  for (const auto& c : cases) {
    auto h = run(auth_->select_home(c.root));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->node_id, c.without_d) << c.root;
  }
  // Capability and liveness decide the candidates.
  session("node-d", "s-3");
  // After these three registrations node-c is live but not capable, and node-a is capable but
  // about to expire. Only node-b, still on its first session, and node-d remain, which is the last
  // column of the table.
  session("node-c", "s-2", false);
  session("node-a", "s-2", true, "", 300ms);
  std::this_thread::sleep_for(400ms);
  for (const auto& c : cases) {
    auto h = run(auth_->select_home(c.root));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->node_id, c.b_or_d) << c.root;
  }
  // A reservation takes the chosen Home, not the requester.
  session("node-x", "sx", false);
  // Node-x has a live session without the OwnerFs capability, so it may ask for a root but cannot
  // be its Home. For root-3 the candidates are node-b and node-d, and the table gives node-b.
  auto r = reserve(reserve_in("root-3", "node-x", "sx", "q1"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->reservation.home_node_id, "node-b");
  // The session recorded in a reservation is that of the Home, s-1 of node-b, not the sx under
  // which the request came in. Activation and abort are later checked against this session.
  EXPECT_EQ(r->reservation.session_id, "s-1");
  EXPECT_EQ(r->reservation.requester_node_id, "node-x");

  // With these two also incapable no candidate is left: node-a has expired, and node-b, node-c,
  // node-d and node-x are live without the capability. Selection then refuses instead of falling
  // back to an incapable node.
  session("node-b", "s-2", false);
  session("node-d", "s-4", false);
  expect_error(run(auth_->select_home("root-9")), code::META_OWNER_HOME_UNAVAILABLE,
               "no live node is available for workspace creation");
}

// ---------------------------------------------------------------------------
// Reservation

TEST_F(OwnerRootsAuthority, ReservationAllocatesEpochsThatOnlyGrow) {
  session("node-a", "sa1");
  EXPECT_EQ(watermark(), 0u);
  auto first = reserve(reserve_in("r1", "node-a", "sa1", "q1"));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_FALSE(first->already_reserved_by_same_intent);
  const RootReservationRecord& v = first->reservation;
  EXPECT_EQ(v.root_epoch, 1u);
  EXPECT_EQ(v.home_node_id, "node-a");
  EXPECT_EQ(v.session_id, "sa1");
  // The token joins root, Home session, intent and request id, so it differs between two requests
  // for the same root. Activation and abort must present it unchanged.
  EXPECT_EQ(v.prepare_token, "prepare:r1:sa1:intent-1:q1");
  EXPECT_EQ(watermark(), 1u);

  // The same request again, and the same intent under another request id,
  // return the reservation without allocating.
  auto retry = reserve(reserve_in("r1", "node-a", "sa1", "q1"));
  ASSERT_TRUE(retry);
  EXPECT_TRUE(retry->already_reserved_by_same_intent);
  EXPECT_EQ(retry->reservation, v);
  auto same_intent = reserve(reserve_in("r1", "node-a", "sa1", "q2"));
  ASSERT_TRUE(same_intent) << same_intent.error().display();
  EXPECT_TRUE(same_intent->already_reserved_by_same_intent);
  // The record is the one made for q1, token included, although q2 asked. The intent, not the
  // request id, decides whether a live reservation counts as the caller's own.
  EXPECT_EQ(same_intent->reservation, v);
  EXPECT_EQ(watermark(), 1u);

  // Aborted epochs are never reused; expected epochs up to the next one pass.
  ASSERT_TRUE(run(auth_->abort_root(abort_in(v, "a1"))));
  auto in = reserve_in("r1", "node-a", "sa1", "q3", "intent-2");
  // The watermark is 1 and the next epoch is therefore 2, although the root's only reservation was
  // aborted. Expecting 3 goes beyond it and is refused, while 2 is accepted below. The refusal
  // saves no outcome, which is why q3 can be used again.
  in.expected_root_epoch = 3;
  expect_error(reserve(in), code::META_CATALOG_INVALID_REQUEST,
               "expected root epoch exceeds next allocated epoch");
  in.expected_root_epoch = 2;
  auto second = reserve(in);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->reservation.root_epoch, 2u);
  // The watermark is now 2, so an expected epoch of 3 would pass the limit check. The refusal
  // comes from comparing the request with what q3 saved, where the expected epoch was 2.
  auto bigger = in;
  bigger.expected_root_epoch = 3;
  expect_error(reserve(bigger), code::META_CATALOG_INVALID_REQUEST,
               "reserve replay parameters do not match");

  // Concurrent reservations of different roots contend for the watermark
  // and still get distinct, consecutive epochs.
  std::vector<std::future<qel_error::Result<ReserveRootResult>>> futures;
  // All twelve are started before any result is awaited, so they can overlap on the pool. A
  // reservation that loses the race for the watermark has to try again inside the authority, since
  // each future must yield a success.
  for (int i = 0; i < 12; ++i) {
    futures.push_back(
        asio::co_spawn(pool,
                       auth_->reserve_root(reserve_in("c" + std::to_string(i), "node-a", "sa1",
                                                      "c-" + std::to_string(i))),
                       asio::use_future));
  }
  std::set<std::uint64_t> epochs;
  for (auto& f : futures) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().display();
    epochs.insert(r->reservation.root_epoch);
  }
  // Twelve distinct values with 3 as the lowest and 14 as the highest leave no gap, since 14 - 3 +
  // 1 = 12. A lost attempt therefore consumes no epoch.
  EXPECT_EQ(epochs.size(), 12u);
  EXPECT_EQ(*epochs.begin(), 3u);
  EXPECT_EQ(*epochs.rbegin(), 14u);
  EXPECT_EQ(watermark(), 14u);
}

TEST_F(OwnerRootsAuthority, ReservationConflictsAndRefusals) {
  session("node-a", "sa1");
  session("node-b", "sb1");
  auto mine = reserve(reserve_in("r1", "node-a", "sa1", "q1"));
  ASSERT_TRUE(mine);

  expect_error(reserve(reserve_in("", "node-a", "sa1", "q9")), code::META_CATALOG_INVALID_REQUEST,
               "root and requester identity are required");
  // The request id q1 is already used by node-a, yet node-b is told that the root is busy and not
  // that its id was reused. Request ids count per caller, so two nodes may pick the same one.
  expect_error(reserve(reserve_in("r1", "node-b", "sb1", "q1", "intent-b")),
               code::META_OWNER_ROOT_BUSY, "root is reserved by another live request");
  expect_error(reserve(reserve_in("r2", "node-z", "sz", "q1")), code::META_CATALOG_INVALID_REQUEST,
               "node session is not current");

  // A request id used for another operation of the same caller.
  auto reused = activate_in(mine->reservation, "q1");
  // Here the caller is the same node and session that reserved with q1. The saved outcome belongs
  // to a reservation, so an activation cannot take it as its own replay.
  expect_error(run(auth_->activate_root(reused)), code::META_CATALOG_INVALID_REQUEST,
               "request_id was already used for a different Meta operation");

  // Once the requester's session is replaced the reservation is stale and
  // a new intent takes it over with a new epoch.
  session("node-a", "sa2");
  auto taken = reserve(reserve_in("r1", "node-b", "sb1", "q2", "intent-b"));
  ASSERT_TRUE(taken) << taken.error().display();
  // The takeover allocates a fresh epoch even though the stale reservation was never activated, so
  // anything still carrying epoch 1 can be told apart from the new holder's.
  EXPECT_EQ(taken->reservation.root_epoch, 2u);
  EXPECT_EQ(taken->reservation.home_node_id, "node-b");
  // The old requester's retry now fails on its session.
  expect_error(reserve(reserve_in("r1", "node-a", "sa1", "q1")), code::META_CATALOG_INVALID_REQUEST,
               "node session is not current");

  ASSERT_TRUE(run(auth_->activate_root(activate_in(taken->reservation, "act"))));
  // A new intent on an active root gets ROOT_EXISTS, while one on a live reservation gets
  // ROOT_BUSY. The two codes tell a caller whether the root might still become free through an
  // abort or a lost session.
  expect_error(reserve(reserve_in("r1", "node-b", "sb1", "q3", "intent-c")),
               code::META_OWNER_ROOT_EXISTS, "root already exists");
  // The winner's retry still replays, even though the root is now active.
  auto replay = reserve(reserve_in("r1", "node-b", "sb1", "q2", "intent-b"));
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->already_reserved_by_same_intent);
  // Activation has already removed the durable reservation, so this record comes from the outcome
  // saved for q2. That outcome must be consulted before the check that refused q3 just above.
  EXPECT_EQ(replay->reservation, taken->reservation);
}

TEST_F(OwnerRootsAuthority, AnExhaustedWatermarkRefusesBeforeTheEpochCheck) {
  session("node-a", "sa1");
  // Another reservation took the last epoch.
  RootReservationRecord last;
  // The state is written by hand, since allocating epochs one by one could never reach UINT64_MAX.
  // Watermark, reservation and outcome go into one transaction, so the store holds what a real
  // reservation would have left.
  last.root_id = "last";
  last.root_epoch = UINT64_MAX;
  last.home_node_id = "node-a";
  last.session_id = "sa1";
  store::txn::MetaTxn t;
  t.request_key = model::RequestKey("node-a/sa1", "last");
  t.operation = store::txn::StoreOperation::ReserveRoot;
  t.conditions.push_back(store::txn::cond::RequestOutcomeAbsent{t.request_key});
  // The transaction commits only if no epoch has been allocated yet. Together with the absent
  // outcome this pins the starting state, and a store that already held reservations would make
  // the setup fail visibly.
  t.conditions.push_back(store::txn::cond::RootEpochWatermark{0});
  t.mutations.push_back(
      store::txn::mutation::Put{model::MetaEntity(model::RootEpochWatermark{UINT64_MAX})});
  t.mutations.push_back(store::txn::mutation::Put{model::MetaEntity(last)});
  t.mutations.push_back(store::txn::mutation::RecordOutcome{store::txn::RequestOutcome{
      t.request_key, t.operation, store::txn::result::RootReservation{last}}});
  auto committed = run(store_->compare_and_commit(t));
  ASSERT_TRUE(committed && std::holds_alternative<store::txn::outcome::Committed>(*committed));
  auto in = reserve_in("r1", "node-a", "sa1", "q1");
  // One past UINT64_MAX wraps to 0, and 7 would then exceed the next epoch. Getting the exhaustion
  // message shows that this case is caught before the sum is formed or compared.
  in.expected_root_epoch = 7;
  expect_error(reserve(in), code::META_CATALOG_INVALID_REQUEST, "root epoch exhausted");
}

TEST_F(OwnerRootsAuthority, TwoIntentsRacingForOneRootLeaveOneWinner) {
  session("node-a", "sa1");
  session("node-b", "sb1");
  // Each round uses a new root because the winner's reservation stays in place. The two requests
  // differ in node and in intent; with a shared intent the second would be answered with the first
  // one's reservation and both would succeed.
  for (int round = 0; round < 8; ++round) {
    const std::string root = "race-" + std::to_string(round);
    auto fa = asio::co_spawn(
        pool, auth_->reserve_root(reserve_in(root, "node-a", "sa1", "a" + root, "ia")),
        asio::use_future);
    auto fb = asio::co_spawn(
        pool, auth_->reserve_root(reserve_in(root, "node-b", "sb1", "b" + root, "ib")),
        asio::use_future);
    auto a = fa.get();
    auto b = fb.get();
    // Unequal flags mean that exactly one request succeeded. The loser must see ROOT_BUSY whether
    // it read the reservation or lost at commit, so a failed commit may not surface as a plain
    // condition error.
    ASSERT_NE(a.has_value(), b.has_value()) << root;
    const auto& loser = a ? b : a;
    EXPECT_EQ(loser.error().code(), code::META_OWNER_ROOT_BUSY) << loser.error().display();
  }
}

// ---------------------------------------------------------------------------
// Activation and abort

TEST_F(OwnerRootsAuthority, ActivationWritesTheRootAndHomeGrantAndReplays) {
  session("node-a", "sa1");
  auto res = reserve(reserve_in("r1", "node-a", "sa1", "q1"));
  ASSERT_TRUE(res);
  const RootReservationRecord v = res->reservation;

  // The two refused attempts use the same request id as the real activation that follows. A
  // refusal saves no outcome, so the id is still free for the corrected request.
  auto bad_token = v;
  bad_token.prepare_token = "prepare:other";
  expect_error(run(auth_->activate_root(activate_in(bad_token, "act"))),
               code::META_CATALOG_INVALID_REQUEST,
               "reservation does not match durable reserve record");
  expect_error(run(auth_->activate_root(activate_in(v, "act", ""))),
               code::META_CATALOG_INVALID_REQUEST, "local_prepare_id is required");

  auto grant = run(auth_->activate_root(activate_in(v, "act")));
  ASSERT_TRUE(grant) << grant.error().display();
  EXPECT_EQ(grant->access_generation, 1u);
  EXPECT_EQ(grant->rights, (std::vector<RootRight>{R0, R1, R2, R3}));
  // The parts are root, holder session and access generation, not the epoch. After a recovery the
  // last part becomes 2 while the root epoch remains 1.
  EXPECT_EQ(grant->fencing_token, "fence:r1:sa1:1");
  EXPECT_EQ(grant->holder_node_id, "node-a");
  EXPECT_EQ(grant->root_epoch, 1u);
  auto state = run(auth_->lookup_root("r1"));
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->root);
  // The root replaces its reservation, so a lookup never shows both after activation. This is also
  // why a second activation under a new request id finds no reservation.
  EXPECT_FALSE(state->reservation);
  EXPECT_EQ(state->root->local_prepare_id, "prep-1");

  const auto before = revision();
  auto again = run(auth_->activate_root(activate_in(v, "act")));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *grant);
  // The equal revision shows that the replay returned the saved grant without writing anything.
  EXPECT_EQ(revision(), before);
  expect_error(run(auth_->activate_root(activate_in(v, "act", "prep-2"))),
               code::META_CATALOG_INVALID_REQUEST, "activate replay parameters do not match");
  expect_error(run(auth_->activate_root(activate_in(v, "act-2"))),
               code::META_CATALOG_INVALID_REQUEST, "root reservation was not found");
  // A retry once the Home session has gone fails on the session.
  session("node-a", "sa2");
  expect_error(run(auth_->activate_root(activate_in(v, "act"))), code::META_CATALOG_INVALID_REQUEST,
               "node session is not current");
}

TEST_F(OwnerRootsAuthority, AbortChecksSessionRequestAndCaller) {
  session("node-a", "sa1");
  auto res = reserve(reserve_in("r1", "node-a", "sa1", "q1"));
  ASSERT_TRUE(res);
  const RootReservationRecord v = res->reservation;

  struct Case {
    const char* name;
    std::function<void(AbortRootInput&)> change;
    qel_error::ErrorCode code;
    std::string text;
  };
  // The rows edit a correct abort. The first breaks both session and epoch and expects the session
  // message, which fixes the order of the checks. The last has matching reservation data and fails
  // only on the authenticated node, with a permission error.
  const std::vector<Case> cases = {
      {"other session, checked before the epoch",
       [](AbortRootInput& a) {
         a.session_id = "sa9";
         a.root_epoch = 7;
       },
       code::META_CATALOG_INVALID_REQUEST, "abort session does not match durable reservation"},
      {"wrong epoch", [](AbortRootInput& a) { a.root_epoch = 7; },
       code::META_CATALOG_INVALID_REQUEST, "abort request does not match durable reservation"},
      {"wrong token", [](AbortRootInput& a) { a.prepare_token = "x"; },
       code::META_CATALOG_INVALID_REQUEST, "abort request does not match durable reservation"},
      {"other caller", [](AbortRootInput& a) { a.caller = "node-b"; },
       code::CLIENT_PERMISSION_DENIED,
       "authenticated node node-b does not match reservation home node-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = abort_in(v, "abort");
    c.change(in);
    expect_error(run(auth_->abort_root(in)), c.code, c.text);
  }
  // An expired Home session can still abort; activation cannot.
  session("node-a", "sa2");
  expect_error(run(auth_->activate_root(activate_in(v, "act"))), code::META_CATALOG_INVALID_REQUEST,
               kConditions);
  auto in = abort_in(v, "abort");
  in.caller = "node-a";
  ASSERT_TRUE(run(auth_->abort_root(in)));
  // Unlike the other operations an abort is not replayed: the second call uses the same request
  // id, finds no reservation and is refused. A caller that repeats an abort must expect this
  // answer.
  expect_error(run(auth_->abort_root(in)), code::META_CATALOG_INVALID_REQUEST,
               "root reservation was not found");
}

// ---------------------------------------------------------------------------
// Deactivation, recovery and grants

TEST_F(OwnerRootsAuthority, DeactivationChecksTheRootAndLeavesOneCommand) {
  // Nothing to deactivate: success whatever the request says.
  const auto empty_rev = revision();
  ASSERT_TRUE(run(auth_->deactivate_root(DeactivateRootInput{"d0", "none", "x", "y", "", "z", 9})));
  EXPECT_EQ(revision(), empty_rev);

  const RootAccessGrant home = active_root();
  session("node-b", "sb1");
  auto holder = run(auth_->acquire_root(acquire_in("r1", "node-b", "sb1", "acq", {R1})));
  ASSERT_TRUE(holder);

  DeactivateRootInput in{"d1", "r1", "node-a", "sa1", "deleted", std::nullopt, 1};
  struct Case {
    const char* name;
    std::function<void(DeactivateRootInput&)> change;
    qel_error::ErrorCode code;
    std::string text;
  };
  // Each row starts from the valid request and breaks one field. The caller row names the right
  // Home and session, so only the comparison with the authenticated node can refuse it, and it
  // gets a permission error rather than an invalid request.
  const std::vector<Case> cases = {
      {"epoch", [](DeactivateRootInput& d) { d.root_epoch = 2; },
       code::META_CATALOG_INVALID_REQUEST, "deactivate root epoch does not match durable root"},
      {"home node", [](DeactivateRootInput& d) { d.home_node_id = "node-b"; },
       code::META_CATALOG_INVALID_REQUEST, "deactivate caller does not match durable root"},
      {"home session", [](DeactivateRootInput& d) { d.home_session_id = "sa0"; },
       code::META_CATALOG_INVALID_REQUEST, "deactivate caller does not match durable root"},
      {"caller", [](DeactivateRootInput& d) { d.caller = "node-b"; },
       code::CLIENT_PERMISSION_DENIED, "authenticated node node-b does not match root home node-a"},
  };
  const auto before = revision();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = in;
    c.change(d);
    expect_error(run(auth_->deactivate_root(d)), c.code, c.text);
  }
  EXPECT_EQ(revision(), before);

  in.caller = "node-a";
  // The store's own cleanup may commit at any time; revisions are only
  // compared as lower bounds.
  const auto before_deactivate = revision();
  ASSERT_TRUE(run(auth_->deactivate_root(in)));
  // Neither the Home grant nor the holder's validates any more.
  for (const auto& g : {home, *holder}) {
    expect_error(run(auth_->validate_root_access(presented(g))), code::META_CATALOG_INVALID_REQUEST,
                 "presented root access is not current");
  }
  // A retry succeeds and writes no second command; the root is gone.
  ASSERT_TRUE(run(auth_->deactivate_root(in)));
  auto commands = run(auth_->watch_root_commands("node-a", "sa1", 0));
  ASSERT_TRUE(commands);
  ASSERT_EQ(commands->size(), 1u);
  const RootCommandRecord& c = (*commands)[0].command;
  // The id is built from root, epoch and request id: r1, 1 and d1. A retry with the same request
  // id would yield the same command id.
  EXPECT_EQ(c.command_id, "deactivate:r1:1:d1");
  EXPECT_EQ(c.access_generation, 1u);
  EXPECT_FALSE(c.invalidate_cache);
  EXPECT_GT((*commands)[0].revision, before_deactivate);
}

TEST_F(OwnerRootsAuthority, RecoveryMovesTheRootAndMakesOldGrantsStale) {
  const RootAccessGrant home = active_root();
  session("node-b", "sb1");
  auto holder = run(auth_->acquire_root(acquire_in("r1", "node-b", "sb1", "acq-1", {R2, R0})));
  ASSERT_TRUE(holder) << holder.error().display();
  EXPECT_EQ(holder->rights, (std::vector<RootRight>{R0, R2}));
  // The token of a holder contains its own session, sb1, and the root's generation. The Home's
  // grant on the same root has sa1 in that place.
  EXPECT_EQ(holder->fencing_token, "fence:r1:sb1:1");
  EXPECT_EQ(holder->access_generation, 1u);
  EXPECT_EQ(holder->grant_aux, 0u);
  auto valid = run(auth_->validate_root_access(presented(*holder)));
  ASSERT_TRUE(valid) << valid.error().display();
  EXPECT_EQ(valid->grant, *holder);
  // Rights accumulate while the grant stays current.
  auto more = run(auth_->acquire_root(acquire_in("r1", "node-b", "sb1", "acq-2", {R1})));
  ASSERT_TRUE(more);
  // The new right is added to those already held, {R0, R2} and {R1} giving {R0, R1, R2}. The
  // holder need not repeat its earlier rights.
  EXPECT_EQ(more->rights, (std::vector<RootRight>{R0, R1, R2}));
  // One changed byte of the fencing token is not current.
  auto forged = presented(*more);
  forged.fencing_token.back() = '2';
  expect_error(run(auth_->validate_root_access(forged)), code::META_CATALOG_INVALID_REQUEST,
               "presented root access is not current");

  RecoverRootInput in{"rec-1", "r1", "node-a", "sa2", "prep-1", 1};
  // Each request differs from the durable root in one value: the epoch, the Home node, then the
  // prepare id given at activation. The session sa2 is not registered yet, so the durable root is
  // compared before the session matters.
  for (auto bad : {RecoverRootInput{"rec-x", "r1", "node-a", "sa2", "prep-1", 0},
                   RecoverRootInput{"rec-x", "r1", "node-b", "sa2", "prep-1", 1},
                   RecoverRootInput{"rec-x", "r1", "node-a", "sa2", "prep-9", 1}}) {
    expect_error(run(auth_->recover_root(bad)), code::META_CATALOG_INVALID_REQUEST,
                 "recover request does not match durable root");
  }
  expect_error(run(auth_->recover_root(RecoverRootInput{"rec-x", "r9", "node-a", "sa2", "p", 1})),
               code::META_CATALOG_INVALID_REQUEST, "root was not found");
  // The new session must be current.
  expect_error(run(auth_->recover_root(in)), code::META_CATALOG_INVALID_REQUEST, kConditions);

  session("node-a", "sa2");
  auto recovered = run(auth_->recover_root(in));
  ASSERT_TRUE(recovered) << recovered.error().display();
  // Recovery raises the access generation from 1 to 2 and leaves the epoch alone. That single step
  // invalidates all grants of generation 1 without touching them one by one.
  EXPECT_EQ(recovered->access_generation, 2u);
  EXPECT_EQ(recovered->session_id, "sa2");
  EXPECT_EQ(recovered->fencing_token, "fence:r1:sa2:2");
  // Grants issued under the old session are stale now.
  for (const auto& g : {home, *more}) {
    expect_error(run(auth_->validate_root_access(presented(g))), code::META_CATALOG_INVALID_REQUEST,
                 "presented root access is not current");
  }
  EXPECT_TRUE(run(auth_->validate_root_access(presented(*recovered))));
  // A retry replays; a new request id raises the generation again.
  auto replay = run(auth_->recover_root(in));
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, *recovered);
  auto next =
      run(auth_->recover_root(RecoverRootInput{"rec-2", "r1", "node-a", "sa2", "prep-1", 1}));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->access_generation, 3u);

  // After recovery the holder gets only what it now asks for.
  auto fresh = run(auth_->acquire_root(acquire_in("r1", "node-b", "sb1", "acq-3", {R3})));
  ASSERT_TRUE(fresh) << fresh.error().display();
  // The rights R0, R1 and R2 belonged to generation 1 and are not carried over. Accumulation
  // applies only between grants of the same generation.
  EXPECT_EQ(fresh->rights, (std::vector<RootRight>{R3}));
  EXPECT_EQ(fresh->access_generation, 3u);
  EXPECT_EQ(fresh->home_session_id, "sa2");
  EXPECT_TRUE(run(auth_->validate_root_access(presented(*fresh))));
  // The same request id replays the saved grant even with other rights.
  auto acq_replay = run(auth_->acquire_root(acquire_in("r1", "node-b", "sb1", "acq-3", {R0})));
  ASSERT_TRUE(acq_replay);
  // Acquisition differs here from reservation and activation, which refuse a replay with changed
  // parameters. The saved grant holds R3, so the caller must read the rights from the answer and
  // not assume those it asked for.
  EXPECT_EQ(*acq_replay, *fresh);
}

TEST_F(OwnerRootsAuthority, AcquisitionRefusals) {
  active_root();
  session("node-b", "sb1");
  auto in = acquire_in("r1", "node-b", "sb1", "acq", {R1});
  in.expected_root_epoch = 2;
  expect_error(run(auth_->acquire_root(in)), code::META_CATALOG_INVALID_REQUEST,
               "root epoch changed");
  // The root is at epoch 1 and generation 1. The epoch is now right, so only the generation can be
  // the reason for the refusal.
  in.expected_root_epoch = 1;
  in.expected_access_generation = 2;
  expect_error(run(auth_->acquire_root(in)), code::META_CATALOG_INVALID_REQUEST,
               "root access generation changed");
  expect_error(run(auth_->acquire_root(acquire_in("r9", "node-b", "sb1", "acq", {R1}))),
               code::META_CATALOG_INVALID_REQUEST, "root was not found");
  expect_error(run(auth_->acquire_root(acquire_in("r1", "node-b", "sb0", "acq", {R1}))),
               code::META_CATALOG_INVALID_REQUEST, kConditions);
  // A holder whose session ends cannot validate its grant.
  auto g = run(auth_->acquire_root(acquire_in("r1", "node-b", "sb1", "acq", {R1})));
  ASSERT_TRUE(g);
  // Node-b itself stays live under sb2, but the grant names sb1. A grant belongs to a session, not
  // to a node.
  session("node-b", "sb2");
  expect_error(run(auth_->validate_root_access(presented(*g))), code::META_CATALOG_INVALID_REQUEST,
               "presented root access is not current");
}

// ---------------------------------------------------------------------------
// Commands

TEST_F(OwnerRootsAuthority, CommandsAreWatchedPolledAndAcknowledgedOnce) {
  active_root("r1");
  active_root("r2");
  // Taken after both activations, so the watches below start just before the deactivation and can
  // see only its command.
  const auto start = revision();
  ASSERT_TRUE(run(auth_->deactivate_root(
      DeactivateRootInput{"d1", "r1", "node-a", "sa1", "", std::nullopt, 1})));
  // Another session of the same node sees nothing.
  auto other = run(auth_->watch_root_commands("node-a", "sa0", start));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  auto watched = run(auth_->watch_root_commands("node-a", "sa1", start));
  ASSERT_TRUE(watched);
  ASSERT_EQ(watched->size(), 1u);
  auto polled = run(auth_->poll_root_command_batch("node-a", "sa1", start));
  ASSERT_TRUE(polled) << polled.error().display();
  auto* events = std::get_if<batch::Events>(&*polled);
  ASSERT_NE(events, nullptr);
  ASSERT_EQ(events->commands.size(), 1u);
  EXPECT_EQ(events->start_revision, start);
  // The cursor lies beyond the command just delivered. The start argument excludes its own
  // revision, which is why the next poll passes next_revision - 1: it neither repeats this command
  // nor skips the one after it.
  EXPECT_GT(events->next_revision, (*watched)[0].revision);
  EXPECT_EQ(events->commands[0].command, (*watched)[0].command);
  // The next poll from the cursor has nothing more.
  auto next = run(auth_->poll_root_command_batch("node-a", "sa1", events->next_revision - 1));
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::get<batch::Events>(*next).commands.empty());

  const RootCommandRecord cmd = (*watched)[0].command;
  AckRevocationInput ack{"ack-1",        cmd.command_id,        "node-a", "sa1", "r1", "done",
                         cmd.root_epoch, cmd.access_generation, true};
  // The generation must equal that of the command, which is 1. The mismatch is found by the
  // transaction's conditions and saves nothing, so ack-1 can still be used by the correct
  // acknowledgement.
  auto wrong = ack;
  wrong.access_generation = 5;
  expect_error(run(auth_->ack_revocation(wrong)), code::META_CATALOG_INVALID_REQUEST, kConditions);
  auto acked = run(auth_->ack_revocation(ack));
  ASSERT_TRUE(acked) << acked.error().display();
  EXPECT_GT(*acked, 0u);
  // The same request replays (a new request id is refused below).
  EXPECT_TRUE(run(auth_->ack_revocation(ack)));
  auto changed = ack;
  // Even the free text belongs to the saved payload. A retry must send the identical
  // acknowledgement, or it counts as a different request under a used id.
  changed.message = "other";
  expect_error(run(auth_->ack_revocation(changed)), code::META_CATALOG_INVALID_REQUEST,
               "request_id was already used for a different root command ACK payload");
  auto twice = ack;
  // The successful acknowledgement has taken the command out of force, so a new request id finds
  // nothing to acknowledge and the conditions fail.
  twice.request_id = "ack-2";
  expect_error(run(auth_->ack_revocation(twice)), code::META_CATALOG_INVALID_REQUEST, kConditions);

  // A poll needs a live session; a watch does not.
  session("node-a", "sa2");
  expect_error(run(auth_->poll_root_command_batch("node-a", "sa1", start)),
               code::META_CATALOG_INVALID_REQUEST, "node session is not current");
  auto late = run(auth_->watch_root_commands("node-a", "sa1", start));
  ASSERT_TRUE(late);
  // The command is acknowledged and its session replaced, yet the watch still reports it, because
  // it reads past events and not the commands in force.
  EXPECT_EQ(late->size(), 1u);
  // Resynchronization lists the commands of a live session only.
  expect_error(run(auth_->resynchronize_commands("node-a", "sa1")),
               code::META_CATALOG_INVALID_REQUEST, "node session is not current");
}

TEST_F(OwnerRootsAuthority, ResynchronizationListsEveryCurrentCommand) {
  active_root("r1");
  active_root("r2");
  ASSERT_TRUE(run(auth_->deactivate_root(
      DeactivateRootInput{"d1", "r1", "node-a", "sa1", "", std::nullopt, 1})));
  // The last value is the root epoch: r1 was reserved first and has 1, r2 has 2. Epochs are
  // counted over all roots, not per root.
  ASSERT_TRUE(run(auth_->deactivate_root(
      DeactivateRootInput{"d2", "r2", "node-a", "sa1", "", std::nullopt, 2})));
  auto resync = run(auth_->resynchronize_commands("node-a", "sa1"));
  ASSERT_TRUE(resync) << resync.error().display();
  EXPECT_LE(resync->revision, revision());
  ASSERT_EQ(resync->commands.size(), 2u);
  EXPECT_EQ(resync->commands[0].command.command_id, "deactivate:r1:1:d1");
  EXPECT_EQ(resync->commands[1].command.command_id, "deactivate:r2:2:d2");
  // The two commands were written by separate deactivations, yet both carry the revision of the
  // listing. After a resynchronization a caller continues from that one revision, not from when a
  // command was written.
  EXPECT_EQ(resync->commands[0].revision, resync->revision);
  EXPECT_EQ(resync->commands[1].revision, resync->revision);
}

TEST_F(OwnerRootsAuthority, CompactedHistoryIsAnsweredFromTheCurrentCommands) {
  auto limits = store::engine::testing::big_limits();
  // Room for four events means that the six reservations below push the deactivation out of the
  // history, while its command stays in the current state.
  limits.watch_events_max = 4;
  open(false, limits);
  active_root("r1");
  ASSERT_TRUE(run(auth_->deactivate_root(
      DeactivateRootInput{"d1", "r1", "node-a", "sa1", "", std::nullopt, 1})));
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(
        reserve(reserve_in("x" + std::to_string(i), "node-a", "sa1", "x-" + std::to_string(i))));
  }
  auto compacted = run(store_->watch(0, 1024));
  ASSERT_TRUE(compacted);
  // Confirms that revision 0 can no longer be served from history. Without this the poll below
  // might take the ordinary path and the test would prove nothing about compaction.
  ASSERT_TRUE(std::holds_alternative<model::WatchCompacted>(compacted->value));

  auto polled = run(auth_->poll_root_command_batch("node-a", "sa1", 0));
  ASSERT_TRUE(polled) << polled.error().display();
  const auto& events = std::get<batch::Events>(*polled);
  ASSERT_EQ(events.commands.size(), 1u);
  EXPECT_EQ(events.commands[0].command.command_id, "deactivate:r1:1:d1");
  EXPECT_LE(events.commands[0].revision, revision());
  EXPECT_EQ(events.start_revision, 0u);
  // The answer is a snapshot of the commands in force, so the cursor continues just after the
  // revision stamped on them and not after the requested start of 0.
  EXPECT_EQ(events.next_revision, events.commands[0].revision + 1);
  auto watched = run(auth_->watch_root_commands("node-a", "sa1", 0));
  ASSERT_TRUE(watched);
  ASSERT_EQ(watched->size(), 1u);
  // An acknowledgement with success clear leaves the command in force.
  const RootCommandRecord& c = events.commands[0].command;
  ASSERT_TRUE(run(auth_->ack_revocation(
      AckRevocationInput{"k1", c.command_id, "node-a", "sa1", "r1", "busy", 1, 1, false})));
  auto resync = run(auth_->resynchronize_commands("node-a", "sa1"));
  ASSERT_TRUE(resync);
  // Only an acknowledgement with success set retires a command. One sent with false, as here with
  // "busy", is accepted, but the command is still listed for the session to carry out.
  EXPECT_EQ(resync->commands.size(), 1u);
}

// ---------------------------------------------------------------------------
// Lookups and listings

TEST_F(OwnerRootsAuthority, LookupsAndTheOutletListing) {
  auto none = run(auth_->lookup_root("r1"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->root || none->reservation);

  session("node-a", "sa1", true, "10.0.0.1:/homes");
  session("node-b", "sb1");  // no NFS address
  // Created in the order b, ab, a and expected back as a, ab, b, so the listing must be sorted by
  // root id. The digest covers the list, and a fixed order keeps it the same for the same roots.
  for (const char* root : {"b", "ab", "a"}) {
    auto r = reserve(reserve_in(root, "node-a", "sa1", std::string("q-") + root));
    ASSERT_TRUE(r);
    ASSERT_TRUE(run(auth_->activate_root(activate_in(r->reservation, std::string("x-") + root))));
  }
  auto pending = reserve(reserve_in("p", "node-b", "sb1", "q-p"));
  ASSERT_TRUE(pending);
  auto p = run(auth_->lookup_root("p"));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->root);
  ASSERT_TRUE(p->reservation);
  EXPECT_EQ(*p->reservation, pending->reservation);

  auto owned = run(auth_->list_owner_roots("node-a"));
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->roots.size(), 3u);
  EXPECT_TRUE(owned->reservations.empty());
  EXPECT_LE(owned->authority_revision, revision());
  EXPECT_GT(owned->authority_revision, 0u);
  auto owned_b = run(auth_->list_owner_roots("node-b"));
  ASSERT_TRUE(owned_b);
  EXPECT_EQ(owned_b->reservations.size(), 1u);

  auto list = run(auth_->list_active_outlet_roots(std::nullopt));
  ASSERT_TRUE(list);
  // The root p is only reserved and does not appear, which leaves the three active ones.
  ASSERT_EQ(list->roots.size(), 3u);
  EXPECT_EQ(list->roots[0].root_id, "a");
  EXPECT_EQ(list->roots[1].root_id, "ab");
  EXPECT_EQ(list->roots[2].root_id, "b");
  EXPECT_EQ(list->roots[0].home_nfs_addr, "10.0.0.1:/homes");
  EXPECT_EQ(list->digest.size(), 32u);
  // The digest can be recomputed from the listed roots alone, so a caller can check that what it
  // holds matches.
  EXPECT_EQ(list->digest, outlet_digest(list->roots));
  EXPECT_FALSE(list->unchanged);

  auto same = run(auth_->list_active_outlet_roots(list->digest));
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->unchanged);
  // When the digest matches, the roots are left out to mean "keep what you have". A caller must
  // look at unchanged before it reads an empty list as no roots.
  EXPECT_TRUE(same->roots.empty());
  EXPECT_EQ(same->digest, list->digest);
  // The known digest followed by one more character must not match, so the comparison covers the
  // whole string and not just a common beginning.
  auto longer = run(auth_->list_active_outlet_roots(list->digest + "0"));
  ASSERT_TRUE(longer);
  EXPECT_FALSE(longer->unchanged);

  // A new NFS address of the Home changes the digest.
  session("node-a", "sa1", true, "10.0.0.2:/homes");
  auto moved = run(auth_->list_active_outlet_roots(list->digest));
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->unchanged);
  // The roots and the session are the same as before; only the address was renewed. The digest
  // therefore has to include the address, or callers would go on using the old one.
  EXPECT_NE(moved->digest, list->digest);
  EXPECT_EQ(moved->roots.size(), 3u);
  // A root on a node without an address lists an empty one, and the
  // empty list has the digest of empty input.
  EXPECT_EQ(outlet_digest({}), "af1349b9f5f9a1a6a0404dea36dcc949");
}

TEST(OwnerRootsMissing, EveryOperationButThePollIsUnimplemented) {
  asio::thread_pool pool(1);
  MissingOwnerRootAuthority missing;
  // This test has no fixture, so it brings its own pool of one thread. The generic parameter lets
  // one lambda run operations with different result types.
  auto run = [&](auto a) { return asio::co_spawn(pool, std::move(a), asio::use_future).get(); };
  expect_error(run(missing.reserve_root({})), code::META_STORE_UNIMPLEMENTED,
               "MetaStore backend is not configured");
  expect_error(run(missing.watch_root_commands("n", "s", 0)), code::META_STORE_UNIMPLEMENTED,
               "MetaStore backend is not configured");
  auto poll = run(missing.poll_root_command_batch("n", "s", 0));
  // The poll succeeds and carries the refusal as a variant alternative, while the other operations
  // return an error. Callers of a poll must inspect the variant even when the result has a value.
  ASSERT_TRUE(poll);
  EXPECT_EQ(std::get<batch::Unsupported>(*poll).message,
            "owner root command batch polling is unavailable");
}

}  // namespace
}  // namespace qel::meta::owner_roots
