/*
 * Runs a RestServer on a loopback port and checks its HTTP answers through an httplib client. The
 * Served fixture ties together a manual clock, a readiness record, a metrics registry and the node
 * settings the server reads. Tests change the shared readiness record or advance the clock between
 * requests, then fetch the health page again to see the new state. Node settings have to be in
 * place before the server is bound, so tests pass them in through a callback that runs early in
 * the fixture's constructor.
 */
#include "src/node/api/rest/rest.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace qel::node::api::rest {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Members are destroyed in reverse order, so the client and the server go before the registry, to
// which the node holds a plain pointer. Keep registry declared above server.
struct Served {
  std::shared_ptr<qel::clock::ManualClock> clock = std::make_shared<qel::clock::ManualClock>(
      std::chrono::system_clock::time_point{}, readiness::Instant{} + 1h);
  qel_metrics::Registry registry;
  std::shared_ptr<readiness::NodeReadiness> readiness;
  std::unique_ptr<RestServer> server;
  std::unique_ptr<httplib::Client> client;

  // The tweak runs before the readiness record and the node are built, so it can set fields such
  // as dfs_mount or diagnose. Values assigned after it, such as node_id, data_dir and lease_epoch,
  // override whatever it wrote there.
  explicit Served(bool registration_required,
                  const std::function<void(readiness::Creation&, RestNode&)>& tweak = {}) {
    readiness::Creation c;
    c.registration_required = registration_required;
    RestNode extra;
    if (tweak) tweak(c, extra);
    if (registration_required) c.lease_epoch = 42;
    c.registered_at = clock->steady_now();
    readiness = std::make_shared<readiness::NodeReadiness>(c, clock);
    auto node = std::make_shared<RestNode>(std::move(extra));
    node->node_id = "node-7";
    node->data_dir = "/var/lib/qel";
    node->session_id = "session-1";
    node->ownerfs = true;
    node->readiness = readiness;
    node->registry = &registry;
    node->requests_total = qel_metrics::CounterFamily::create("qel_requests_total", "Requests.",
                                                              {"component", "operation", "result"});
    EXPECT_TRUE(registry.register_family(node->requests_total).has_value());
    // Port 0 lets the system pick a free port, so fixtures can run side by side; the client then
    // asks the server which port it got.
    auto bound = RestServer::bind("127.0.0.1", 0, node);
    EXPECT_TRUE(bound.has_value());
    server = std::move(*bound);
    EXPECT_TRUE(server->start().has_value());
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_connection_timeout(5);
    client->set_read_timeout(5);
  }

  // Checks the status and parses the body. With no response it records a failure and returns a
  // null Json, so the caller's later comparisons fail instead of reading a missing result.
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
  // Two pings, so the counter line below must end in 2; a single ping could not tell counting from
  // setting the value to 1.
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

// Another method on a route is refused by the router with 405 and the
// route's method; an unknown path stays 404.
TEST(NodeRest, AWrongMethodIsRefusedWith405) {
  Served s(false);
  struct Case {
    std::string method;
    std::string path;
    std::string allow;
  };
  for (const Case& k : {Case{"POST", "/health", "GET"}, Case{"PUT", "/v1/ping", "GET"},
                        Case{"DELETE", "/metrics", "GET"}, Case{"GET", "/v1/diagnostics", "POST"},
                        Case{"PATCH", "/v1/diagnostics", "POST"}}) {
    // A hand-built request lets one loop send differing methods, including wrong ones, through the
    // same call.
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    auto res = s.client->send(req);
    ASSERT_TRUE(res) << k.method << " " << k.path;
    EXPECT_EQ(res->status, 405) << k.method << " " << k.path;
    EXPECT_EQ(res->get_header_value("Allow"), k.allow) << k.method << " " << k.path;
  }
  auto unknown = s.client->Delete("/v1/nothing");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // Nothing was counted as a ping or a probe.
  auto res = s.client->Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.find("rest_ping"), std::string::npos) << res->body;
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

  // The first completed observation, stamped at the unmoved manual time, is enough to turn 503
  // into 200 for a node that needs no registration.
  s.readiness->note_resource_observation(true, std::nullopt, false, std::nullopt);
  body = s.get_json("/health", 200);
  EXPECT_EQ(body["status"], "ready");
  EXPECT_EQ(body["scope"], "foundation");
  // No mounts are configured here, so the node is ready with the narrower scope "foundation" while
  // this flag stays false.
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

// Walks one record through three states: a volatile store gives 503, a persistent one 200, and a
// registration failure 503 again. The resource sample is noted first so that the data device does
// not cause the first 503.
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
  // Registration itself is ready with the fixture's epoch 42, which shows that the volatile store
  // is what degrades the node.
  const auto& reg = body["checks"]["node_registration"];
  EXPECT_EQ(reg["ready"], true);
  EXPECT_EQ(reg["lease_epoch"], 42);
  EXPECT_EQ(reg["session_id"], "session-1");

  s.readiness->note_registration_capability(
      {readiness::MetaBackendPersistence::Persistent, true, true, ""});
  EXPECT_EQ(s.get_json("/health", 200)["status"], "ready");
  // The failure is noted after a good capability report and still degrades the node; its text must
  // reach the response unchanged.
  s.readiness->note_registration_failure(
      "Node registration epoch changed; the running authority must stop");
  body = s.get_json("/health", 503);
  EXPECT_EQ(body["checks"]["node_registration"]["last_error"],
            "Node registration epoch changed; the running authority must stop");
}

// Points the server at a temporary file in mountinfo format, so the test can make a mount vanish
// or change without mounting anything.
TEST(NodeRest, MountsAreReadyOnlyWhileTheirStartupMountIsVisible) {
  char tmpl[] = "/tmp/qel-rest-mounts-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string info = std::string(tmpl) + "/mountinfo";
  // Truncates and rewrites the whole file. The temporary stream closes at the end of the
  // statement, so the text is on disk before the next request reads it.
  auto write = [&](const std::string& text) { std::ofstream(info, std::ios::trunc) << text; };
  const std::string root = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
  // The first field is the mount ID, 40, which must equal the ID in the startup identity below;
  // the source after the dash must match too.
  const std::string ours = "40 22 0:55 / /mnt/dfs rw,nosuid,nodev - fuse qel-dfs rw\n";
  Served s(false, [&](readiness::Creation& c, RestNode& n) {
    c.dfs_mount = readiness::QelMountIdentity::from_mounted("/mnt/dfs", 40, "qel-dfs");
    n.mountinfo_path = info;
  });
  s.readiness->note_resource_observation(true, std::nullopt, false, std::nullopt);
  write(root + ours);
  auto body = s.get_json("/health", 200);
  EXPECT_EQ(body["scope"], "configured_fs");
  EXPECT_EQ(body["configured_filesystems_ready"], true);
  const auto& dfs = body["checks"]["mounts"]["dfs"];
  // Compares the whole object, so an added or renamed field fails the test. The mount ID is a
  // string, and source still names the proc path although the text came from the temporary file.
  EXPECT_EQ(dfs, Json({{"configured", true},
                       {"ready", true},
                       {"path", "/mnt/dfs"},
                       {"startup_mount_id", "40"},
                       {"startup_capture_error", nullptr},
                       {"expected_source", "qel-dfs"},
                       {"expected_fstype", "fuse"},
                       {"source", "/proc/self/mountinfo"},
                       {"error", nullptr}}));
  EXPECT_EQ(body["checks"]["mounts"]["ownerfs"], Json({{"configured", false}, {"ready", true}}));

  // Gone, replaced by a new mount of the same source, or unreadable: degraded.
  for (const std::string& text :
       {root, root + "52 22 0:56 / /mnt/dfs rw - fuse qel-dfs rw\n", std::string("-")}) {
    // With root alone the mount is gone. The second text has the same path and source but ID 52
    // instead of 40, so it does not count as the startup mount. A dash deletes the file.
    if (text == "-") {
      std::remove(info.c_str());
    } else {
      write(text);
    }
    body = s.get_json("/health", 503);
    EXPECT_EQ(body["status"], "degraded");
    // Losing the mount also drops the scope from configured_fs back to foundation.
    EXPECT_EQ(body["scope"], "foundation");
    EXPECT_EQ(body["checks"]["mounts"]["ready"], false);
    EXPECT_EQ(body["checks"]["mounts"]["dfs"]["error"],
              "path is not an active QEL FUSE mount with the expected source");
  }
}

TEST(NodeRest, ReadTimingIsARouteOnlyWhenEnabled) {
  Served off(false);
  auto missing = off.client->Get("/v1/diagnostics/dfs-read-timing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // Enabled without a table, the route exists and answers 200 with a null snapshot, unlike the 404
  // above.
  Served no_table(false,
                  [](readiness::Creation&, RestNode& n) { n.dfs_read_diagnostics_enabled = true; });
  EXPECT_EQ(no_table.get_json("/v1/diagnostics/dfs-read-timing", 200),
            Json({{"clock", "CLOCK_MONOTONIC"},
                  {"scope", "coarse client intervals; overlap is not additive"},
                  {"snapshot", nullptr}}));

  auto table = metrics::ReadDiagnostics::create();
  // Puts one finished, successful record into the table before the server starts, so the snapshot
  // must hold exactly one.
  table->begin(0)->finish(true);
  Served on(false, [&](readiness::Creation&, RestNode& n) {
    n.dfs_read_diagnostics_enabled = true;
    n.read_diagnostics = table;
  });
  auto body = on.get_json("/v1/diagnostics/dfs-read-timing", 200);
  ASSERT_EQ(body["snapshot"]["records"].size(), 1u);
  EXPECT_EQ(body["snapshot"]["records"][0]["stage"], "fuse_read");
  EXPECT_EQ(body["snapshot"]["records"][0]["success"], true);
}

TEST(NodeRest, DiagnosticsAnswersTheReportOrTheRunsErrorAndCountsEveryRun) {
  // Declared before the fixture because the callback holds a reference to it, so it outlives the
  // server. Run 1 fails and later runs succeed.
  int runs = 0;
  Served s(false, [&](readiness::Creation&, RestNode& n) {
    n.diagnose = [&runs]() -> qel_error::Result<std::string> {
      if (++runs == 1) {
        return qel_error::fail(qel_error::code::DIAGNOSTICS_NOT_CONFIGURED,
                               "diagnostics requires peer_endpoint");
      }
      return std::string(
          R"({"bytes":8,"meta":"pong","mode":"grpc","ok":true,"peer_control":"pong"})");
    };
  });
  auto res = s.client->Post("/v1/diagnostics", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 412);
  EXPECT_EQ(Json::parse(res->body)["error"]["message"], "diagnostics requires peer_endpoint");
  // The body and content type differ from the first request and do not matter; the report string
  // comes back byte for byte.
  res = s.client->Post("/v1/diagnostics", "ignored", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body,
            R"({"bytes":8,"meta":"pong","mode":"grpc","ok":true,"peer_control":"pong"})");
  auto text = qel_metrics::encode_text(s.registry).value();
  // One failed and one successful run must leave both result labels at 1.
  for (const char* r : {"ok", "error"}) {
    EXPECT_NE(
        text.find(
            std::string(R"(qel_requests_total{component="node",operation="diagnostics",result=")") +
            r + "\"} 1"),
        std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace qel::node::api::rest
