// The OwnerRoots handler: its caller and field checks called directly, and
// a root's life driven through the real gRPC pipeline over mutual TLS on
// loopback, down to the revocation command arriving on the watch stream.

#include "src/meta/owner_roots/rpc.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "lib/clock/clock.h"
#include "lib/testing/tls_loopback.h"
#include "src/meta/rpc/client.h"
#include "src/meta/rpc/meta_routes.h"
#include "src/meta/rpc/owner_roots_server.h"
#include "src/meta/store/engine/test_support.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::owner_roots {
namespace {

using namespace std::chrono_literals;
namespace v1 = qel::meta::v1;
namespace code = qel_error::code;
namespace model = store::model;
namespace pm = qel_protocol::meta;

// DER bytes of the first certificate of a PEM text.
std::string pem_to_der(const std::string& pem) {
  // Decodes the base64 between the markers by hand. Both markers are expected in the text, since
  // neither search result is checked.
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";
  const auto b = pem.find(begin);
  const auto e = pem.find(end);
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  // The scan starts just past the begin marker and stops at the end marker, so a chain of several
  // certificates yields only the first.
  for (std::size_t i = b + begin.size(); i < e; ++i) {
    const char c = pem[i];
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    // Line breaks and '=' padding fall outside the alphabet and are skipped without adding bits.
    if (v < 0) continue;
    // Each character adds six bits at the low end, and a byte is taken once eight or more are
    // pending. For "MI", 12 and 8 give 12 * 64 + 8 = 776 with 12 bits pending; 776 >> 4 is 0x30,
    // the first DER byte, and 4 bits stay for the next one. Old bits shift out of the top of acc,
    // which does no harm because just the low `bits` bits are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Bits left over before the padding are dropped: three characters before one '=' hold 18 bits,
  // which make two bytes and leave two bits.
  return out;
}

// Two slots are few enough for a test to fill the budget with two streams or two leases. Limits
// not set here keep their defaults.
watch::BudgetLimits two_slots(std::chrono::nanoseconds lifetime) {
  watch::BudgetLimits l;
  l.slots = 2;
  l.lifetime = lifetime;
  return l;
}

// Runs a handler over a real store without any network. Store, authority and budget are built anew
// for each test, and the handlers share them, so a test can change state through the store or
// authority and then look at it through the handler.
class OwnerRootsRpcTest : public ::testing::Test, public store::engine::testing::StoreFixture {
 protected:
  void SetUp() override {
    auto s = store::engine::Store::open_log_with_options(memory(), std::nullopt,
                                                         store::engine::testing::big_limits());
    // A fatal failure here makes gtest skip the test body, so tests can use the members below
    // without checking them.
    ASSERT_TRUE(s);
    store_ = *s;
    // The false flag leaves load balancing off. The lookup test builds a second authority with it
    // on when it needs a Home other than the requester.
    authority_ = std::make_shared<StoreOwnerRootAuthority>(store_, false, clock::system_clock());
    budget_ = watch::Budget::create(pool.get_executor(), clock::system_clock(), two_slots(30s));
  }

  // Builds a handler on the fixture's current budget_, store and pool. A null authority selects
  // the store-backed one. The handler keeps the budget it was given, so replacing budget_ later
  // affects only handlers made afterwards.
  std::shared_ptr<OwnerRootsRpc> handler(CallerPolicy callers,
                                         std::shared_ptr<OwnerRootAuthority> authority = nullptr) {
    OwnerRootsRpcOptions o;
    o.authority = authority ? authority : authority_;
    o.callers = std::move(callers);
    o.watch_budget = budget_;
    // The lookup reads the same store that session() writes to, so a session registered there is
    // what the handler finds for the node.
    o.nodes = store_node_lookup(store_, clock::system_clock());
    o.clock = clock::system_clock();
    o.executor = pool.get_executor();
    return OwnerRootsRpc::create(std::move(o));
  }

  // Registers a session directly in the store and blocks until that is done. The request key is
  // built from node and session id, so a new id for the same node is a new request, and that
  // session takes over as the node's current one. The lease lasts 60 seconds.
  void session(const std::string& node, const std::string& sid) {
    model::NodeSessionLease l;
    l.node_id = node;
    l.session_id = sid;
    l.grpc_addr = "127.0.0.1:1";
    l.ownerfs_capable = true;
    l.lease_ttl_seconds = 60;
    auto r = asio::co_spawn(pool,
                            store_->register_node_session(model::RequestKey(node, "reg-" + sid), l),
                            asio::use_future)
                 .get();
    ASSERT_TRUE(r) << r.error().display();
  }

  // Calls one handler operation directly and waits for its completion.
  template <class Rep, class Req, class Op>
  pm::Outcome<Rep> call(Op op, Req message, std::shared_ptr<const pm::Extensions> ext) {
    // The promise may live on the stack because get() below does not return before the callback
    // has set it. This works whether the operation answers inline or from the pool; an operation
    // that never answered would block the test here.
    std::promise<pm::Outcome<Rep>> p;
    auto f = p.get_future();
    op(pm::Request<Req>{std::move(message), {}, std::move(ext)},
       [&p](pm::Outcome<Rep> o) mutable { p.set_value(std::move(o)); });
    return f.get();
  }

  // Builds the connection data of a caller that presented one certificate. The handler compares
  // certificate bytes with the keys of trusted_nodes, so a plain string such as "cert-a" serves as
  // well as real DER.
  static std::shared_ptr<const pm::Extensions> from_cert(const std::string& der) {
    auto ext = std::make_shared<pm::Extensions>();
    ext->connection.emplace();
    ext->connection->certificate_chain =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{der});
    return ext;
  }

  std::shared_ptr<store::engine::Store> store_;
  std::shared_ptr<StoreOwnerRootAuthority> authority_;
  // Tests read slot and command counts from here, so it has to be the budget of the handler under
  // test; the deadline test swaps both together.
  std::shared_ptr<watch::Budget> budget_;
};

using srv_stream_outcome = pm::owner_roots_server::StreamOutcome;

// Decodes a handler's status the way the client does, so the tests compare the error code and
// message a remote caller would get.
qel_error::Error error_of(const pm::RpcStatus& s) {
  return pm::client::error_from_status(s.code, s.message, s.details);
}

// Most cases hold more than one thing the handler could object to, and the error returned shows
// which check comes first. None of the refusals needs a registered session; the first one is
// registered just before the accepted requests at the end.
TEST_F(OwnerRootsRpcTest, CallerAndFieldChecksRunInOrder) {
  CallerPolicy bound;
  bound.bind_callers = true;
  bound.trusted_nodes["cert-a"] = "node-a";
  auto h = handler(bound);
  auto as_a = from_cert("cert-a");

  auto reserve = [&](v1::ReserveRootRequest m, std::shared_ptr<const pm::Extensions> ext) {
    return call<v1::ReserveRootReply>(
        [&](auto req, auto done) { h->reserve_root(std::move(req), std::move(done)); }, m, ext);
  };
  // A complete request from node-a. Each case changes a copy of it, so the fault it introduces is
  // the only difference.
  v1::ReserveRootRequest ok;
  ok.set_request_id("q1");
  ok.set_root_id("r1");
  ok.set_preferred_home_node_id("node-a");
  ok.set_session_id("sa1");
  ok.set_create_intent_id("i1");

  struct Case {
    const char* name;
    std::function<void(v1::ReserveRootRequest&)> change;
    std::shared_ptr<const pm::Extensions> ext;
    qel_error::ErrorCode code;
    std::string text;
  };
  // The first two cases also lack request_id, yet must fail on the certificate. An Extensions
  // without connection data stands for a caller with no certificate, while "cert-x" is a
  // certificate that maps to no node.
  const std::vector<Case> cases = {
      // The caller is identified before any field is looked at.
      {"no certificate", [](auto& m) { m.clear_request_id(); }, std::make_shared<pm::Extensions>(),
       code::CLIENT_PERMISSION_DENIED, "mTLS peer certificate is required for Meta authority RPC"},
      {"untrusted", [](auto& m) { m.clear_request_id(); }, from_cert("cert-x"),
       code::CLIENT_PERMISSION_DENIED, "mTLS peer certificate is not trusted for any node"},
      {"request id", [](auto& m) { m.clear_request_id(); }, as_a,
       code::META_CATALOG_INVALID_REQUEST, "request_id is required"},
      {"preferred home", [](auto& m) { m.clear_preferred_home_node_id(); }, as_a,
       code::META_CATALOG_INVALID_REQUEST, "preferred_home_node_id is required"},
      {"other node before session",
       [](auto& m) {
         // Both faults are present at once: the home is another node and session_id is empty. The
         // expected permission error proves that the node check precedes the session_id check.
         m.set_preferred_home_node_id("node-b");
         m.clear_session_id();
       },
       as_a, code::CLIENT_PERMISSION_DENIED,
       "authenticated node node-a does not match preferred_home_node_id node-b"},
      {"intent", [](auto& m) { m.clear_create_intent_id(); }, as_a,
       code::META_CATALOG_INVALID_REQUEST, "create_intent_id is required"},
      {"unknown right", [](auto& m) { m.add_rights(static_cast<v1::RootRight>(5)); }, as_a,
       code::META_CATALOG_INVALID_REQUEST, "unknown root right"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one case's change out of the next.
    auto m = ok;
    c.change(m);
    auto r = reserve(m, c.ext);
    // Stops the test on an unexpected success, since there would be no error to read below.
    ASSERT_FALSE(r);
    auto e = error_of(r.error());
    EXPECT_EQ(e.code(), c.code) << e.display();
    EXPECT_EQ(e.message(), c.text);
  }

  // ActivateRoot checks the fsync flag before the reservation.
  auto activate = [&](v1::ActivateRootRequest m) {
    return call<v1::ActivateRootReply>(
        [&](auto req, auto done) { h->activate_root(std::move(req), std::move(done)); }, m, as_a);
  };
  // The request is repaired one step at a time: each step supplies what the last error asked for,
  // and the next error shows which check follows.
  v1::ActivateRootRequest act;
  act.set_request_id("a1");
  act.set_local_prepare_id("p");
  EXPECT_EQ(error_of(activate(act).error()).message(), "parent_fsync_complete is required");
  act.set_parent_fsync_complete(true);
  EXPECT_EQ(error_of(activate(act).error()).message(), "reservation is required");
  // Setting a field creates the reservation message, so the presence check now passes. The home is
  // already the wrong node, but the missing root_id is reported first.
  act.mutable_reservation()->set_home_node_id("node-b");
  EXPECT_EQ(error_of(activate(act).error()).message(), "reservation.root_id is required");
  act.mutable_reservation()->set_root_id("r1");
  act.mutable_reservation()->set_session_id("sb");
  EXPECT_EQ(error_of(activate(act).error()).message(),
            "authenticated node node-a does not match reservation.home_node_id node-b");

  // ValidateRootAccess: validator, observed peer, presented Home session.
  auto validate = [&](v1::ValidateRootAccessRequest m) {
    return call<v1::ValidateRootAccessReply>(
        [&](auto req, auto done) { h->validate_root_access(std::move(req), std::move(done)); }, m,
        as_a);
  };
  // An empty request fails on presented_access before the validator or peer is compared.
  v1::ValidateRootAccessRequest val;
  EXPECT_EQ(error_of(validate(val).error()).message(), "presented_access is required");
  val.mutable_presented_access()->set_holder_node_id("node-c");
  val.mutable_presented_access()->set_home_node_id("node-a");
  // The certificate speaks for node-a, so claiming to validate as node-b is refused even though
  // the presented Home is node-a.
  val.set_validator_home_node_id("node-b");
  EXPECT_EQ(error_of(validate(val).error()).message(),
            "authenticated validator node-a does not match validator_home_node_id node-b");
  // With the validator right, the next mismatch shows: the observed peer is still empty while the
  // grant's holder is node-c.
  val.set_validator_home_node_id("node-a");
  EXPECT_EQ(error_of(validate(val).error()).message(),
            "observed peer node id does not match presented grant holder");
  val.set_observed_peer_node_id("node-c");
  // The peer now matches, and what remains is the session: the validator claims sa9 while the
  // presented access names no Home session.
  val.set_validator_home_session_id("sa9");
  EXPECT_EQ(error_of(validate(val).error()).message(),
            "validator is not the presented Home session");

  // Rights on the wire are right + 1; none at all means 0, 1 and 2.
  session("node-a", "sa1");
  auto m = ok;
  // Wire value 3 stands for right 2 and wire value 2 for right 1. The repeated 3 is accepted, not
  // refused as a duplicate.
  m.add_rights(static_cast<v1::RootRight>(3));
  m.add_rights(static_cast<v1::RootRight>(3));
  m.add_rights(static_cast<v1::RootRight>(2));
  ASSERT_TRUE(reserve(m, as_a));
  // Repeats the reservation with the same request id, root and intent but no rights. Its reply
  // supplies the reservation that the activation must hand back.
  v1::RootReservation res = reserve(ok, as_a)->message.reservation();
  v1::ActivateRootRequest good;
  good.set_request_id("a2");
  good.set_local_prepare_id("p");
  good.set_parent_fsync_complete(true);
  *good.mutable_reservation() = res;
  auto activated = activate(good);
  ASSERT_TRUE(activated) << activated.error().message;
  // The Home's own access carries four rights, although the first reservation named two and the
  // second none.
  EXPECT_EQ(activated->message.access().rights_size(), 4);
  EXPECT_EQ(activated->message.access().rights(0), v1::ROOT_RIGHT_LOOKUP);
  EXPECT_EQ(activated->message.access().rights(3), v1::ROOT_RIGHT_MANAGE);
  v1::AcquireRootRequest acq;
  acq.set_request_id("g1");
  acq.set_root_id("r1");
  acq.set_requester_node_id("node-a");
  acq.set_session_id("sa2");
  // Moves node-a to the session named in the request before the call is made. The root was
  // activated under sa1, and node-a can still acquire it under sa2.
  session("node-a", "sa2");
  auto acquired = call<v1::AcquireRootReply>(
      [&](auto req, auto done) { h->acquire_root(std::move(req), std::move(done)); }, acq, as_a);
  ASSERT_TRUE(acquired) << acquired.error().message;
  const auto& rights = acquired->message.access().rights();
  // The request named no rights, so the reply holds the default 0, 1 and 2 as wire values 1, 2 and
  // 3.
  EXPECT_EQ(std::vector<int>(rights.begin(), rights.end()), (std::vector<int>{1, 2, 3}));
}

// The root is reserved but never activated, so each lookup answers "not found" and only the
// presence of the reservation varies with the caller.
TEST_F(OwnerRootsRpcTest, LookupShowsAReservationOnlyToItsHomeAndRequester) {
  session("node-a", "sa1");
  session("node-b", "sb1");
  // With load balancing the Home of root-3 is node-a, not the requester.
  auto balanced = std::make_shared<StoreOwnerRootAuthority>(store_, true, clock::system_clock());
  ReserveRootInput in{"q1", "root-3", "node-b", "sb1", {}, "i1", 0};
  auto reserved = asio::co_spawn(pool, balanced->reserve_root(in), asio::use_future).get();
  ASSERT_TRUE(reserved) << reserved.error().display();
  // The rest depends on Home and requester being different nodes; otherwise their two views could
  // not be told apart.
  ASSERT_EQ(reserved->reservation.home_node_id, "node-a");
  CallerPolicy bound;
  bound.bind_callers = true;
  for (const char* n : {"a", "b", "c"}) {
    bound.trusted_nodes[std::string("cert-") + n] = std::string("node-") + n;
  }
  auto h = handler(bound);
  auto unbound = handler(CallerPolicy{});
  v1::LookupRootRequest q;
  q.set_root_id("root-3");
  // Tells whether this caller's reply carries the reservation. A failed call is reported and
  // counts as not shown, without touching the missing message.
  auto shown = [&](OwnerRootsRpc& rpc, std::shared_ptr<const pm::Extensions> ext) {
    auto r = call<v1::LookupRootReply>(
        [&](auto req, auto done) { rpc.lookup_root(std::move(req), std::move(done)); }, q, ext);
    EXPECT_TRUE(r);
    EXPECT_FALSE(r && r->message.found());
    return r && r->message.has_reservation();
  };
  // node-a is the Home, node-b the requester and node-c neither. The unbound handler gets no
  // connection data, so it cannot tie the caller to either role and hides the reservation.
  EXPECT_TRUE(shown(*h, from_cert("cert-a")));
  EXPECT_TRUE(shown(*h, from_cert("cert-b")));
  EXPECT_FALSE(shown(*h, from_cert("cert-c")));
  EXPECT_FALSE(shown(*unbound, nullptr));
  // The requester sees it only under the reserving session.
  session("node-b", "sb2");
  EXPECT_FALSE(shown(*h, from_cert("cert-b")));
  EXPECT_TRUE(shown(*h, from_cert("cert-a")));
}

// Polling and lookup treat the missing store differently: the poll succeeds with an "unsupported"
// reply, while the lookup fails with UNIMPLEMENTED.
TEST_F(OwnerRootsRpcTest, WithoutAStoreOnlyThePollAnswers) {
  auto h = handler(CallerPolicy{}, std::make_shared<MissingOwnerRootAuthority>());
  v1::PollRootCommandBatchRequest p;
  p.set_node_id("n");
  p.set_session_id("s");
  auto polled = call<v1::RootCommandBatchReply>(
      [&](auto req, auto done) { h->poll_root_command_batch(std::move(req), std::move(done)); }, p,
      nullptr);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->message.unsupported().message(),
            "owner root command batch polling is unavailable");
  // The poll must not leave a watch slot taken behind its reply.
  EXPECT_EQ(budget_->slots_in_use(), 0u);
  v1::LookupRootRequest q;
  q.set_root_id("r1");
  auto looked = call<v1::LookupRootReply>(
      [&](auto req, auto done) { h->lookup_root(std::move(req), std::move(done)); }, q, nullptr);
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().code, static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
  EXPECT_EQ(looked.error().message, "MetaStore backend is not configured");
}

// A method whose work never waits (here every authority call fails at
// once) is answered on the thread that called it, before the call returns:
// no hop to the runtime and back.
TEST_F(OwnerRootsRpcTest, MethodsThatDoNotWaitAnswerOnTheCallingThread) {
  auto h = handler(CallerPolicy{}, std::make_shared<MissingOwnerRootAuthority>());
  struct Case {
    const char* name;
    std::function<void(std::function<void(bool)>)> run;
  };
  // Turns the differently typed outcomes into one bool callback, so a single loop can drive both
  // methods.
  auto answered = [](std::function<void(bool)> flag) {
    return [flag = std::move(flag)](auto outcome) { flag(static_cast<bool>(outcome)); };
  };
  v1::LookupRootRequest lookup;
  lookup.set_root_id("r1");
  v1::ListOwnerRootsRequest list;
  list.set_request_id("q1");
  list.set_home_node_id("node-a");
  const Case cases[] = {
      {"lookup_root",
       [&](std::function<void(bool)> flag) {
         h->lookup_root(pm::Request<v1::LookupRootRequest>{lookup, {}, nullptr}, answered(flag));
       }},
      {"list_owner_roots",
       [&](std::function<void(bool)> flag) {
         h->list_owner_roots(pm::Request<v1::ListOwnerRootsRequest>{list, {}, nullptr},
                             answered(flag));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto caller = std::this_thread::get_id();
    // Shared with the answer, which may come after this iteration when the
    // method hops.
    struct Seen {
      std::promise<std::thread::id> where;
      std::atomic<bool> returned{false};
      std::atomic<bool> before_return{false};
    };
    auto seen = std::make_shared<Seen>();
    auto got = seen->where.get_future();
    c.run([seen](bool) {
      // An inline answer runs while `returned` is still false, which makes before_return true. It
      // is stored before the promise is set, so the test reads the final value after get().
      seen->before_return = !seen->returned.load();
      seen->where.set_value(std::this_thread::get_id());
    });
    seen->returned = true;
    // The bounded wait turns an answer that never comes into a failure instead of a hang.
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), caller);
    EXPECT_TRUE(seen->before_return.load());
  }
}

TEST_F(OwnerRootsRpcTest, AnswersAreBoundByTheLeaseDeadline) {
  // Drives only the budget and the handlers made below. authority_ stays on the system clock, so
  // advancing this one expires watch leases without moving the authority's time.
  auto manual = std::make_shared<clock::ManualClock>(qel::clock::system_clock()->wall_now(),
                                                     qel::clock::system_clock()->steady_now());
  session("node-a", "sa1");
  // Taken before either root exists, so each watch starting from here finds both revocation
  // commands.
  auto start = store_->committed().value()->revision;
  for (const char* root : {"r1", "r2"}) {
    ReserveRootInput in{std::string("q-") + root, root, "node-a", "sa1", {}, "i", 0};
    // Each step feeds the next: activation needs the reservation, and deactivation needs its
    // epoch. Each deactivation leaves one command for node-a, two in all.
    auto res = asio::co_spawn(pool, authority_->reserve_root(in), asio::use_future).get();
    ASSERT_TRUE(res);
    ASSERT_TRUE(asio::co_spawn(pool,
                               authority_->activate_root(ActivateRootInput{std::string("a-") + root,
                                                                           res->reservation, "p"}),
                               asio::use_future)
                    .get());
    ASSERT_TRUE(asio::co_spawn(pool,
                               authority_->deactivate_root(DeactivateRootInput{
                                   std::string("d-") + root, root, "node-a", "sa1", "",
                                   std::nullopt, res->reservation.root_epoch}),
                               asio::use_future)
                    .get());
  }
  // Replaces budget_ along with the handler, so the slot counts checked below belong to the newest
  // handler. It binds no callers, which is why the requests can go without a certificate.
  auto make = [&](std::chrono::nanoseconds deadline) {
    budget_ = watch::Budget::create(pool.get_executor(), manual, two_slots(deadline));
    OwnerRootsRpcOptions o;
    o.authority = authority_;
    o.watch_budget = budget_;
    o.clock = manual;
    o.executor = pool.get_executor();
    return OwnerRootsRpc::create(std::move(o));
  };
  v1::WatchRootCommandsRequest w;
  w.set_node_id("node-a");
  w.set_session_id("sa1");
  w.set_after_revision(start);
  auto watch = [&](OwnerRootsRpc& h) {
    std::promise<srv_stream_outcome> p;
    h.watch_root_commands(pm::Request<v1::WatchRootCommandsRequest>{w, {}, nullptr},
                          [&p](srv_stream_outcome o) { p.set_value(std::move(o)); });
    // Taking the future after the call is fine even if the callback has already run, because the
    // promise keeps the result.
    return p.get_future().get();
  };

  // A stream read past its deadline ends with the expiry status; the
  // commands delivered before it stand, and the slot is free again.
  auto h = make(30s);
  auto stream = watch(*h);
  ASSERT_TRUE(stream);
  EXPECT_EQ(budget_->slots_in_use(), 1u);
  auto first = stream->stream->poll({});
  ASSERT_EQ(first.kind, pm::owner_roots_server::Poll::Kind::Command);
  // The id joins the root, its epoch and the deactivating request: r1, 1 and d-r1.
  EXPECT_EQ(first.command.command_id(), "deactivate:r1:1:d-r1");
  // One second past the 30-second lifetime. The second command is still unread, and the next poll
  // must give the expiry status in its place.
  manual->advance(31s);
  auto second = stream->stream->poll({});
  ASSERT_EQ(second.kind, pm::owner_roots_server::Poll::Kind::Status);
  EXPECT_EQ(second.status.message,
            "watch response expired or failed; poll again from last complete revision");
  EXPECT_EQ(budget_->slots_in_use(), 0u);

  // Read in time, the stream ends normally and frees its slot.
  stream = watch(*h);
  // The new lease counts its 30 seconds from the advanced clock, so the earlier expiry does not
  // touch it.
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->stream->poll({}).kind, pm::owner_roots_server::Poll::Kind::Command);
  EXPECT_EQ(stream->stream->poll({}).kind, pm::owner_roots_server::Poll::Kind::Command);
  EXPECT_EQ(stream->stream->poll({}).kind, pm::owner_roots_server::Poll::Kind::End);
  EXPECT_EQ(budget_->slots_in_use(), 0u);
  // Dropped unfinished, it frees its slot too.
  stream = watch(*h);
  ASSERT_TRUE(stream);
  stream->stream.reset();
  EXPECT_EQ(budget_->slots_in_use(), 0u);

  // A stalled stream loses its slot (and its commands) once its deadline
  // has passed, and then ends as expired.
  stream = watch(*h);
  ASSERT_TRUE(stream);
  auto other = watch(*h);
  ASSERT_TRUE(other);
  // Two open streams with two unread commands each.
  EXPECT_EQ(budget_->queued_commands(), 4u);
  // Both slots are taken and neither deadline has passed, so there is nothing to reclaim.
  EXPECT_FALSE(budget_->reserve());
  manual->advance(31s);
  // The same call now succeeds because both older leases have expired. The one slot counted below
  // is the new lease's.
  auto fresh = budget_->reserve();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(budget_->slots_in_use(), 1u);
  // Neither unread stream keeps its commands: they left with the slots.
  EXPECT_EQ(budget_->queued_commands(), 0u);
  auto retired = stream->stream->poll({});
  ASSERT_EQ(retired.kind, pm::owner_roots_server::Poll::Kind::Status);
  EXPECT_EQ(retired.status.message,
            "watch response expired or failed; poll again from last complete revision");
  { watch::Lease dropped = std::move(*fresh); }
  // This stream lost its slot when the budget reclaimed it, so dropping it must not release a slot
  // again; the count stays at 0.
  other->stream.reset();
  EXPECT_EQ(budget_->slots_in_use(), 0u);

  // A lease whose deadline has passed before the answer was built.
  auto late = make(0ns);
  auto expired = watch(*late);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "watch response construction expired");
  v1::PollRootCommandBatchRequest p;
  p.set_node_id("node-a");
  p.set_session_id("sa1");
  auto polled = call<v1::RootCommandBatchReply>(
      [&](auto req, auto done) { late->poll_root_command_batch(std::move(req), std::move(done)); },
      p, nullptr);
  // The poll takes the same path to failure but reports its own message, and neither call keeps a
  // slot.
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().message, "watch poll construction expired");
  EXPECT_EQ(budget_->slots_in_use(), 0u);
}

// ---------------------------------------------------------------------------
// Through gRPC

class OwnerRootsLoopback : public OwnerRootsRpcTest {
 protected:
  void SetUp() override {
    // The base must run first, since handler() uses the store, authority and budget it creates.
    OwnerRootsRpcTest::SetUp();
    CallerPolicy callers;
    callers.bind_callers = true;
    // The policy is keyed by exact DER bytes, while the test PKI stores PEM, hence the conversion.
    // The client's certificate thereby speaks for node-a.
    callers.trusted_nodes[pem_to_der(qel_testing::read_text(loopback_.pki().node_cert))] = "node-a";
    handler_ = handler(callers);
    routes_ = std::make_unique<pm::MetaRoutes>(
        nullptr, std::make_shared<pm::owner_roots_server::OwnerRootsServer>(handler_), nullptr);
    ASSERT_TRUE(loopback_.start([this](grpc::ServerBuilder& b) { routes_->register_with(b); }));
    channel_ = loopback_.channel();
    client_ = std::make_unique<pm::client::MetaClient>(channel_);
  }
  void TearDown() override {
    // The client side lets go of its connection before the server is stopped.
    client_.reset();
    channel_.reset();
    loopback_.stop();
  }

  // Members are destroyed in reverse order, so loopback_ goes before routes_ and handler_. gRPC
  // requires registered services to outlive their server, so keep this order.
  std::shared_ptr<OwnerRootsRpc> handler_;
  std::unique_ptr<pm::MetaRoutes> routes_;
  qel_testing::TlsLoopback loopback_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pm::client::MetaClient> client_;
};

// node-a plays each role here: Home, requester, grant holder and validator. Each step uses values
// returned by earlier ones, so their order matters.
TEST_F(OwnerRootsLoopback, ARootsLifeEndsWithTheRevocationOnTheWatchStream) {
  session("node-a", "sa1");
  v1::ReserveRootRequest reserve;
  reserve.set_request_id("q1");
  reserve.set_root_id("root-home");
  reserve.set_preferred_home_node_id("node-a");
  reserve.set_session_id("sa1");
  reserve.set_create_intent_id("intent");
  auto reserved = client_->reserve_root(reserve);
  ASSERT_TRUE(reserved) << reserved.error().display();
  EXPECT_FALSE(reserved->already_reserved_by_same_intent());
  EXPECT_EQ(reserved->reservation().root_epoch(), 1u);
  // A retry replays through the wire too.
  auto again = client_->reserve_root(reserve);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already_reserved_by_same_intent());
  // The certificate speaks for node-a only.
  auto other = reserve;
  // Only the home differs from the request that was just accepted, so the refusal comes from the
  // caller check.
  other.set_preferred_home_node_id("node-b");
  auto refused = client_->reserve_root(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), code::CLIENT_PERMISSION_DENIED);
  EXPECT_EQ(refused.error().message(),
            "authenticated node node-a does not match preferred_home_node_id node-b");

  v1::ActivateRootRequest activate;
  activate.set_request_id("a1");
  activate.set_local_prepare_id("prep");
  activate.set_parent_fsync_complete(true);
  *activate.mutable_reservation() = reserved->reservation();
  auto activated = client_->activate_root(activate);
  ASSERT_TRUE(activated) << activated.error().display();
  EXPECT_EQ(activated->access().fencing_token(), "fence:root-home:sa1:1");

  session("node-a", "sa1");
  v1::AcquireRootRequest acquire;
  acquire.set_request_id("g1");
  acquire.set_root_id("root-home");
  acquire.set_requester_node_id("node-a");
  acquire.set_session_id("sa1");
  acquire.add_rights(v1::ROOT_RIGHT_READ);
  auto grant = client_->acquire_root(acquire);
  ASSERT_TRUE(grant) << grant.error().display();
  const v1::RootAccess access = grant->access();

  v1::ValidateRootAccessRequest validate;
  // The grant is presented field by field, and the identities set below must agree with it: the
  // observed peer with its holder, the validator with its Home node and session.
  auto* p = validate.mutable_presented_access();
  p->set_root_id(access.root_id());
  p->set_root_epoch(access.root_epoch());
  p->set_home_node_id(access.home_node_id());
  p->set_home_session_id(access.home_session_id());
  p->set_holder_node_id(access.holder_node_id());
  p->set_session_id(access.session_id());
  p->set_access_generation(access.access_generation());
  p->set_fencing_token(access.fencing_token());
  validate.set_observed_peer_node_id("node-a");
  validate.set_validator_home_node_id("node-a");
  validate.set_validator_home_session_id("sa1");
  auto valid = client_->validate_root_access(validate);
  ASSERT_TRUE(valid) << valid.error().display();
  EXPECT_EQ(valid->access().fencing_token(), access.fencing_token());
  EXPECT_GT(valid->authority_revision(), 0u);

  // Marks the point just before deactivation, so the watch and the poll below both start there and
  // pick up the revocation.
  const std::uint64_t before = store_->committed().value()->revision;
  v1::DeactivateRootRequest deactivate;
  deactivate.set_request_id("d1");
  deactivate.set_root_id("root-home");
  deactivate.set_root_epoch(1);
  deactivate.set_home_node_id("node-a");
  deactivate.set_home_session_id("sa1");
  deactivate.set_reason("deleted");
  ASSERT_TRUE(client_->deactivate_root(deactivate));
  // The request is unchanged and passed a moment ago; deactivating the root is what made the grant
  // stale.
  auto stale = client_->validate_root_access(validate);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "presented root access is not current");

  v1::WatchRootCommandsRequest watch;
  watch.set_node_id("node-a");
  watch.set_session_id("sa1");
  watch.set_after_revision(before);
  std::vector<v1::RootCommand> seen;
  // Returning true keeps reading. The stream ends by itself after the pending command instead of
  // staying open for later ones.
  auto ended = client_->watch_root_commands(watch, [&](v1::RootCommand c) {
    seen.push_back(std::move(c));
    return true;
  });
  ASSERT_TRUE(ended) << ended.error().display();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].command_id(), "deactivate:root-home:1:d1");
  EXPECT_EQ(seen[0].command_type(), v1::ROOT_COMMAND_TYPE_REVOKE);
  EXPECT_EQ(seen[0].access().home_session_id(), "sa1");
  EXPECT_EQ(seen[0].access().access_generation(), 1u);
  EXPECT_GT(seen[0].revision(), before);
  EXPECT_EQ(budget_->slots_in_use(), 0u);

  v1::PollRootCommandBatchRequest poll;
  poll.set_node_id("node-a");
  poll.set_session_id("sa1");
  poll.set_after_revision(before);
  auto batch = client_->poll_root_command_batch(poll);
  ASSERT_TRUE(batch) << batch.error().display();
  // The command was already read from the stream, yet the poll returns it again: reading does not
  // consume a command.
  ASSERT_EQ(batch->events().commands_size(), 1);
  EXPECT_GT(batch->events().next_revision(), seen[0].revision());

  v1::AckRevocationRequest ack;
  ack.set_request_id("k1");
  ack.set_command_id(seen[0].command_id());
  ack.set_node_id("node-a");
  ack.set_session_id("sa1");
  ack.set_root_id("root-home");
  ack.set_root_epoch(1);
  ack.set_access_generation(1);
  ack.set_success(true);
  // The second call repeats request k1 and succeeds as a replay. Under the new id k2 the same
  // acknowledgement counts as a new request, and its conditions no longer hold because the command
  // is already acknowledged.
  ASSERT_TRUE(client_->ack_revocation(ack));
  ASSERT_TRUE(client_->ack_revocation(ack));
  ack.set_request_id("k2");
  auto twice = client_->ack_revocation(ack);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "Meta transaction conditions failed; caller must refresh authority state");

  // Every slot taken: the watch fails at once without reaching the store.
  auto held1 = budget_->reserve();
  auto held2 = budget_->reserve();
  ASSERT_TRUE(held1 && held2);
  auto full = client_->watch_root_commands(watch, [](v1::RootCommand) { return true; });
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), code::IO_CAPACITY);
  EXPECT_EQ(full.error().message(), "watch response count exhausted");
}

}  // namespace
}  // namespace qel::meta::owner_roots
