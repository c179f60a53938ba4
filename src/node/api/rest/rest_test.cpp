#include "src/node/api/rest/rest.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

namespace qel::node::api::rest {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Served {
  std::shared_ptr<qel::clock::ManualClock> clock = std::make_shared<qel::clock::ManualClock>(
      std::chrono::system_clock::time_point{}, readiness::Instant{} + 1h);
  qel_metrics::Registry registry;
  std::shared_ptr<readiness::NodeReadiness> readiness;
  std::unique_ptr<RestServer> server;
  std::unique_ptr<httplib::Client> client;

  explicit Served(bool registration_required) {
    readiness::Creation c;
    c.registration_required = registration_required;
    if (registration_required) c.lease_epoch = 42;
    c.registered_at = clock->steady_now();
    readiness = std::make_shared<readiness::NodeReadiness>(c, clock);
    auto node = std::make_shared<RestNode>(
        RestNode{"node-7", "/var/lib/qel", "session-1", true, false, readiness, &registry,
                 qel_metrics::CounterFamily::create("qel_requests_total", "Requests.",
                                                    {"component", "operation", "result"})});
    EXPECT_TRUE(registry.register_family(node->requests_total).has_value());
    auto bound = RestServer::bind("127.0.0.1", 0, node);
    EXPECT_TRUE(bound.has_value());
    server = std::move(*bound);
    EXPECT_TRUE(server->start().has_value());
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_connection_timeout(5);
    client->set_read_timeout(5);
  }

  Json get_json(const std::string& path, int expect_status) {
    auto res = client->Get(path);
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, expect_status) << path << ": " << res->body;
    return Json::parse(res->body);
  }
};

TEST(NodeRest, PingAnswersAndCountsAndMetricsShowTheCounter) {
  Served s(false);
  for (int i = 0; i < 2; ++i) {
    auto body = s.get_json("/v1/ping", 200);
    EXPECT_EQ(body, Json({{"message", "pong from node-7"}}));
  }
  auto res = s.client->Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(
      res->body.find(R"(qel_requests_total{component="node",operation="rest_ping",result="ok"} 2)"),
      std::string::npos)
      << res->body;
  auto missing = s.client->Get("/v1/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(NodeRest, HealthFollowsTheReadinessRecord) {
  Served s(false);
  // Before the first sample the data device is not observed: degraded.
  auto body = s.get_json("/health", 503);
  EXPECT_EQ(body["status"], "degraded");
  const auto& data = body["checks"]["data_device"];
  EXPECT_EQ(data["observed"], false);
  EXPECT_EQ(data["stale"], true);
  EXPECT_EQ(data["error"], "no readiness observation has completed");
  EXPECT_EQ(data["path"], "/var/lib/qel");

  s.readiness->note_resource_observation(true, std::nullopt, false, std::nullopt);
  body = s.get_json("/health", 200);
  EXPECT_EQ(body["status"], "ready");
  EXPECT_EQ(body["scope"], "foundation");
  EXPECT_EQ(body["configured_filesystems_ready"], false);
  const auto& meta = body["checks"]["meta_persistence"];
  EXPECT_EQ(meta["required"], false);
  EXPECT_EQ(meta["ready"], true);
  EXPECT_EQ(meta["functional_ready"], true);
  EXPECT_EQ(meta["backend_healthy"], true);
  EXPECT_EQ(meta["backend_persistence"], "persistent");
  EXPECT_EQ(body["checks"]["rdma"]["ready"], true);

  // A stale sample turns the node degraded again.
  s.clock->advance(30s + 1ms);
  body = s.get_json("/health", 503);
  EXPECT_EQ(body["checks"]["data_device"]["error"], "readiness observation is stale");
}

TEST(NodeRest, HealthReportsRegistrationAndVolatileStore) {
  Served s(true);
  s.readiness->note_resource_observation(true, std::nullopt, false, std::nullopt);
  s.readiness->note_registration_capability(
      {readiness::MetaBackendPersistence::Volatile, true, false, "memory store"});
  auto body = s.get_json("/health", 503);
  const auto& meta = body["checks"]["meta_persistence"];
  EXPECT_EQ(meta["backend_persistence"], "volatile");
  EXPECT_EQ(meta["functional_ready"], false);
  EXPECT_EQ(meta["last_error"], "memory store");
  const auto& reg = body["checks"]["node_registration"];
  EXPECT_EQ(reg["ready"], true);
  EXPECT_EQ(reg["lease_epoch"], 42);
  EXPECT_EQ(reg["session_id"], "session-1");

  s.readiness->note_registration_capability(
      {readiness::MetaBackendPersistence::Persistent, true, true, ""});
  EXPECT_EQ(s.get_json("/health", 200)["status"], "ready");
  s.readiness->note_registration_failure(
      "Node registration epoch changed; the running authority must stop");
  body = s.get_json("/health", 503);
  EXPECT_EQ(body["checks"]["node_registration"]["last_error"],
            "Node registration epoch changed; the running authority must stop");
}

}  // namespace
}  // namespace qel::node::api::rest
