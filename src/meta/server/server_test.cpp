// The metadata server's own parts: the node identity policy and caller
// checks, the request-count labels, the watch budget, the Meta service over
// a memory store, the store opening's refusals, and writes that wait in
// admission without holding the runtime.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "lib/protocol/meta/envelope.h"
#include "lib/testing/test_pki.h"
#include "lib/transport/authenticated.h"
#include "src/config/config.h"
#include "src/meta/server/identity.h"
#include "src/meta/server/meta.h"
#include "src/meta/server/rpc_metrics.h"
#include "src/meta/server/store_offload.h"
#include "src/meta/server/store_opening.h"
#include "src/meta/store/engine/store.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::server {
namespace {

namespace v1 = qel::meta::v1;
using namespace std::chrono_literals;
using qel_protocol::meta::Extensions;
using qel_protocol::meta::Outcome;
using qel_protocol::meta::Request;

// A runtime of two threads for the coroutines under test.
struct Runtime {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::vector<std::thread> threads;
  explicit Runtime(int n = 2) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~Runtime() {
    work.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(ctx, std::move(a), asio::use_future).get();
  }
};

qel_testing::PkiFiles& pki() {
  static qel_testing::PkiFiles p = qel_testing::make_test_pki();
  return p;
}

std::string der_of(const std::string& pem_path) {
  auto der = qel_transport::grpc::authenticated::certificates(pem_path);
  return der->front();
}

qel::config::Config authority_config() {
  qel::config::Config c;
  c.ownerfs = true;
  c.dfs = true;
  c.tls_ca_certificate = pki().ca_cert;
  c.tls_identity_certificate = pki().node_cert;
  c.tls_identity_private_key = pki().node_key;
  c.tls_server_name = qel_testing::kTestServerName;
  c.trusted_node_certs = {{"node-a", pki().node_cert}, {"node-b", pki().other_cert}};
  return c;
}

TEST(NodeIdentityPolicy, RefusesConfigurationsThatCannotBindCallers) {
  struct Case {
    const char* what;
    std::function<void(qel::config::Config&)> edit;
    const char* message;  // empty: accepted
  };
  const std::vector<Case> cases{
      {"empty node id", [](auto& c) { c.trusted_node_certs[""] = pki().node_cert; },
       "trusted_node_certs contains an empty node id"},
      {"one certificate for two nodes",
       [](auto& c) { c.trusted_node_certs["node-c"] = pki().node_cert; },
       "trusted_node_certs maps the same certificate to both node-a and node-c"},
      {"no trusted certificates", [](auto& c) { c.trusted_node_certs.clear(); },
       "meta filesystem authority requires trusted_node_certs for mTLS node identity binding"},
      {"no TLS", [](auto& c) { c.tls_server_name.reset(); },
       "meta filesystem authority requires mTLS transport as well as trusted_node_certs"},
      {"certificate file missing, no authority served",
       [](auto& c) {
         c.ownerfs = c.dfs = false;
         c.trusted_node_certs["node-c"] = "/nonexistent/cert.pem";
       },
       "failed to read trusted node cert /nonexistent/cert.pem"},
      {"valid", [](auto&) {}, ""},
  };
  for (const auto& k : cases) {
    auto c = authority_config();
    k.edit(c);
    auto r = peer_identity_policy(c);
    if (std::string(k.message).empty()) {
      ASSERT_TRUE(r.has_value()) << k.what << ": " << r.error().display();
      EXPECT_TRUE(r->in_force);
      EXPECT_EQ(r->lookup(der_of(pki().node_cert)), "node-a");
      EXPECT_EQ(r->lookup(der_of(pki().other_cert)), "node-b");
      continue;
    }
    ASSERT_FALSE(r.has_value()) << k.what;
    EXPECT_EQ(r.error().code(), qel_error::code::CONFIG_INVALID) << k.what;
    EXPECT_TRUE(r.error().message().starts_with(k.message))
        << k.what << ": " << r.error().message();
  }
  // Without OwnerFs and DFS the table is kept but the check is not in force.
  auto c = authority_config();
  c.ownerfs = c.dfs = false;
  c.tls_server_name.reset();
  auto r = peer_identity_policy(c);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->in_force);
  EXPECT_EQ(r->trusted.size(), 2u);
}

TEST(CallerChecks, BindTheLeafCertificateAndTheCallerId) {
  auto identity = *peer_identity_policy(authority_config());
  auto with_chain = [](std::vector<std::string> chain) {
    Extensions e;
    e.connection.emplace();
    e.connection->certificate_chain =
        std::make_shared<const std::vector<std::string>>(std::move(chain));
    return e;
  };
  const auto trusted = with_chain({der_of(pki().node_cert)});
  const auto leaf_untrusted = with_chain({der_of(pki().other_ca_cert), der_of(pki().node_cert)});
  const auto plain = with_chain({});
  EXPECT_EQ(*authenticated_node(identity, &trusted), "node-a");
  EXPECT_EQ(authenticated_node(identity, &leaf_untrusted).error().message(),
            "mTLS peer certificate is not trusted for any node");
  EXPECT_EQ(authenticated_node(identity, &plain).error().message(),
            "mTLS peer certificate is required for Meta authority RPC");
  EXPECT_EQ(authenticated_node(identity, nullptr).error().code(),
            qel_error::code::CLIENT_PERMISSION_DENIED);
  identity.in_force = false;
  EXPECT_EQ(*authenticated_node(identity, &plain), std::nullopt);

  const std::optional<std::string> a = "node-a";
  EXPECT_TRUE(validate_caller(a, "node-a").has_value());
  EXPECT_EQ(validate_caller(a, "NODE-A").error().message(),
            "authenticated node node-a does not match caller_id NODE-A");
  EXPECT_EQ(validate_caller(std::nullopt, "").error().message(), "caller_id is required");
  EXPECT_TRUE(validate_caller(std::nullopt, "anything").has_value());
  EXPECT_EQ(require_text("", "namespace_id").error().message(), "namespace_id is required");
  EXPECT_TRUE(require_text(" ", "namespace_id").has_value());
}

TEST(RequestCounts, LabelEachKnownPathAndCountTheRestAsOther) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/qel.meta.v1.Meta/Ping", "qel.meta.v1.Meta/Ping"},
      {"qel.meta.v1.Meta/Ping", "qel.meta.v1.Meta/Ping"},
      {"/qel.meta.v1.DfsMeta/CommitFileVersion", "qel.meta.v1.DfsMeta/CommitFileVersion"},
      {"//qel.meta.v1.Meta/Ping", "other"},
      {"/qel.meta.v1.Meta/Ping/", "other"},
      {"/qel.meta.v1.meta/ping", "other"},
      {"/qel.meta.v1.Meta/Pong", "other"},
      {"", "other"},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(method_label(path), label) << path;
  qel_metrics::Registry registry;
  auto layer = MetaRpcCountLayer::register_in(registry);
  ASSERT_TRUE(layer.has_value());
  layer->count("/qel.meta.v1.Meta/Ping");
  layer->count("/nope");
  auto text = *qel_metrics::encode_text(registry);
  EXPECT_NE(text.find("qel_meta_rpc_requests_total{method=\"qel.meta.v1.Meta/Ping\"} 1"),
            std::string::npos);
  EXPECT_NE(text.find("qel_meta_rpc_requests_total{method=\"other\"} 1"), std::string::npos);
  EXPECT_FALSE(MetaRpcCountLayer::register_in(registry).has_value());
}

// ---- the Meta service over a memory store

qel::config::Config memory_config() {
  auto c = authority_config();
  c.meta_store = qel::config::MetaStoreBackend::Memory;
  c.id = "meta-t";
  return c;
}

struct MetaFixture {
  Runtime rt;
  asio::io_context blocking_ctx;
  asio::executor_work_guard<asio::io_context::executor_type> blocking_work{
      blocking_ctx.get_executor()};
  std::thread blocking{[this] { blocking_ctx.run(); }};
  std::shared_ptr<qel::clock::ManualClock> clock = std::make_shared<qel::clock::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::hours(500000)));
  std::shared_ptr<store::engine::Store> engine;
  std::shared_ptr<Meta> meta = std::make_shared<Meta>();

  MetaFixture() {
    StoreExecutors ex{rt.ctx.get_executor(), blocking_ctx.get_executor(), clock};
    auto opened = rt.run(open_configured_store(memory_config(), ex));
    EXPECT_TRUE(opened.has_value() && opened->has_value());
    engine = (*opened)->engine;
    meta->instance_id = "meta-t";
    meta->store = engine;
    meta->requests_total = qel_metrics::CounterFamily::create("qel_requests_total", "t",
                                                              {"component", "operation", "result"});
    meta->clock = clock;
  }
  ~MetaFixture() {
    engine.reset();
    meta.reset();
    blocking_work.reset();
    blocking.join();
  }

  Outcome<v1::RegisterNodeReply> register_node(v1::RegisterNodeRequest r) {
    auto rpc = std::make_shared<MetaRpc>(meta, rt.ctx.get_executor());
    std::promise<Outcome<v1::RegisterNodeReply>> p;
    rpc->register_node(Request<v1::RegisterNodeRequest>{std::move(r), {}, nullptr},
                       [&p](Outcome<v1::RegisterNodeReply> o) { p.set_value(std::move(o)); });
    return p.get_future().get();
  }
};

v1::RegisterNodeRequest registration(std::string node, std::uint64_t lease_seconds = 30) {
  v1::RegisterNodeRequest r;
  r.set_request_id("r1");
  r.set_protocol_version(7);
  r.set_lease_seconds(lease_seconds);
  r.mutable_node()->set_node_id(std::move(node));
  r.mutable_node()->set_session_id("s1");
  r.mutable_node()->mutable_endpoint()->set_grpc_addr("10.0.0.1:1");
  return r;
}

TEST(MetaService, RegistersLooksUpAndRefusesMalformedRegistrations) {
  MetaFixture f;
  auto first = f.register_node(registration("node-a", 0));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->message.meta_backend_persistence(), v1::META_BACKEND_PERSISTENCE_VOLATILE);
  EXPECT_FALSE(first->message.meta_persistence_ready());
  // lease_seconds 0 is a one-second lease.
  EXPECT_EQ(first->message.lease_remaining_ms(), 1000u);
  auto replay = f.register_node(registration("node-a", 0));
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(replay->message.lease_epoch(), first->message.lease_epoch());

  auto live = f.rt.run(f.meta->lookup_node("node-a"));
  ASSERT_TRUE(live.has_value() && live->has_value());
  f.clock->advance(1s);
  auto expired = f.rt.run(f.meta->lookup_node("node-a"));
  ASSERT_TRUE(expired.has_value());
  EXPECT_FALSE(expired->has_value());

  struct Case {
    std::function<void(v1::RegisterNodeRequest&)> edit;
    int code;
    std::string message;
  };
  const std::vector<Case> cases{
      {[](auto& r) { r.set_protocol_version(6); }, 9,
       "Node-Meta protocol from node \"node-b\": unsupported format version 6, this binary "
       "supports version 7; deploy Node and Meta binaries of the same release"},
      {[](auto& r) {
         r.set_protocol_version(8);
         r.clear_node();
       },
       9,
       "Node-Meta protocol from node \"\": unsupported format version 8, this binary supports "
       "version 7; deploy Node and Meta binaries of the same release"},
      {[](auto& r) { r.clear_node(); }, 3, "node descriptor is required"},
      {[](auto& r) {
         r.clear_request_id();
         r.mutable_node()->clear_node_id();
       },
       3, "request_id is required"},
      {[](auto& r) { r.mutable_node()->set_node_id(std::string(129, 'a')); }, 3,
       "node.node_id must contain 1..128 letters, digits, _ or -"},
      {[](auto& r) { r.mutable_node()->set_node_id("node.b"); }, 3,
       "node.node_id must contain 1..128 letters, digits, _ or -"},
      {[](auto& r) { r.mutable_node()->clear_session_id(); }, 3, "node.session_id is required"},
      {[](auto& r) { r.mutable_node()->clear_endpoint(); }, 3, "node.endpoint is required"},
  };
  for (const auto& k : cases) {
    auto r = registration("node-b");
    k.edit(r);
    auto out = f.register_node(std::move(r));
    ASSERT_FALSE(out.has_value()) << k.message;
    EXPECT_EQ(out.error().code, k.code) << k.message;
    EXPECT_EQ(out.error().message, k.message);
  }
  EXPECT_TRUE(f.register_node(registration(std::string(128, 'a'))).has_value());

  EXPECT_EQ(*f.meta->ping(std::string(128, 'x')), "pong from meta-t");
  EXPECT_EQ(f.meta->ping(std::string(129, 'x')).error().message(), "node_id exceeds 128 bytes");
}

TEST(StoreOpening, RefusesBadSettingsWithoutShowingSecrets) {
  Runtime rt;
  StoreExecutors ex{rt.ctx.get_executor(), rt.ctx.get_executor()};
  auto redis = memory_config();
  redis.meta_store = qel::config::MetaStoreBackend::Redis;
  redis.meta_redis_url = "redis://admin:s3cret-pw@127.0.0.1:99999/0";
  auto r = rt.run(open_configured_store(redis, ex));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), qel_error::code::CONFIG_INVALID);
  EXPECT_TRUE(r.error().message().starts_with("meta_redis_url is not a valid Redis URL: "))
      << r.error().message();
  EXPECT_EQ(r.error().message().find("s3cret-pw"), std::string::npos) << r.error().message();

  auto etcd = memory_config();
  etcd.meta_store = qel::config::MetaStoreBackend::Etcd;
  // Nothing listens there; the refusal must not quote the endpoint's password.
  etcd.meta_etcd_endpoints = std::vector<std::string>{"http://root:s3cret-pw@127.0.0.1:1"};
  auto e = rt.run(open_configured_store(etcd, ex));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message().find("s3cret-pw"), std::string::npos) << e.error().message();

  auto segment = memory_config();
  segment.meta_wal_segment_bytes = segment.meta_wal_max_bytes + 1;
  auto s = rt.run(open_configured_store(segment, ex));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "meta_wal_segment_bytes must not exceed meta_wal_max_bytes");

  // Without OwnerFs and DFS nothing is opened or checked.
  auto none = etcd;
  none.ownerfs = none.dfs = false;
  auto n = rt.run(open_configured_store(none, ex));
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->has_value());
}

// A store whose writes block their calling thread, as the engine's
// admission does when its input budget or commit queue is full.
class BlockingWrites final : public store::MetaStore {
 public:
  std::atomic<int> done{0};
  asio::awaitable<qel_error::Status> health() override { co_return qel_error::Status{}; }
  asio::awaitable<store::model::BackendReadiness> backend_readiness() override {
    co_return store::model::BackendReadiness{};
  }
  asio::awaitable<qel_error::Result<store::MetaReadView>> read_view() override {
    co_return qel_error::fail(qel_error::code::IO_UNAVAILABLE, "none");
  }
  asio::awaitable<qel_error::Result<store::MetaSnapshot>> read(store::MetaRead) override {
    co_return store::MetaSnapshot{};
  }
  asio::awaitable<qel_error::Result<store::txn::TxnOutcome>> compare_and_commit(
      store::txn::MetaTxn) override {
    std::this_thread::sleep_for(200ms);
    ++done;
    co_return store::txn::TxnOutcome{store::txn::outcome::Committed{}};
  }
  asio::awaitable<qel_error::Result<store::txn::TxnOutcome>> compare_and_commit_background(
      store::txn::MetaTxn t) override {
    return compare_and_commit(std::move(t));
  }
  asio::awaitable<qel_error::Result<store::model::WatchBatch>> watch(store::model::StoreRevision,
                                                                     std::uint64_t) override {
    co_return store::model::WatchBatch{};
  }
  asio::awaitable<qel_error::Result<store::txn::TxnOutcome>> register_node_session(
      store::model::RequestKey, store::model::NodeSessionLease) override {
    return compare_and_commit({});
  }
  asio::awaitable<qel_error::Result<store::RootRecoveryScan>> scan_roots_for_recovery(
      std::string) override {
    co_return store::RootRecoveryScan{};
  }
  asio::awaitable<qel_error::Result<store::OwnerRootRecoveryScan>> scan_owner_roots_for_recovery(
      std::string) override {
    co_return store::OwnerRootRecoveryScan{};
  }
};

TEST(StoreOffload, SixtyFourSlowCommitsDoNotStallPings) {
  Runtime rt(1);
  Runtime admission(16);
  auto slow = std::make_shared<BlockingWrites>();
  auto store = offload_writes(slow, admission.ctx.get_executor());
  std::vector<std::future<qel_error::Result<store::txn::TxnOutcome>>> commits;
  for (int i = 0; i < 64; ++i) {
    commits.push_back(asio::co_spawn(rt.ctx, store->compare_and_commit({}), asio::use_future));
  }
  // A ping through the Meta service on the one runtime thread answers while
  // the commits still wait.
  auto meta = std::make_shared<Meta>();
  meta->instance_id = "meta-t";
  meta->requests_total = qel_metrics::CounterFamily::create("t", "t", {"a", "b", "c"});
  auto rpc = std::make_shared<MetaRpc>(meta, rt.ctx.get_executor());
  std::promise<Outcome<v1::PingReply>> pong;
  rpc->ping(Request<v1::PingRequest>{{}, {}, nullptr},
            [&pong](Outcome<v1::PingReply> o) { pong.set_value(std::move(o)); });
  auto reply = pong.get_future().get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->message.message(), "pong from meta-t");
  EXPECT_LT(slow->done.load(), 64);
  for (auto& c : commits) EXPECT_TRUE(c.get().has_value());
  EXPECT_EQ(slow->done.load(), 64);
}

}  // namespace
}  // namespace qel::meta::server
