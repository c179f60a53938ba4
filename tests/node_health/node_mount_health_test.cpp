// qel-node with a DFS FUSE mount against a real qel-meta on a local-file
// store: "/health" is ready with the mount checked, "/metrics" passes a
// strict exposition reader and its read counters move when a file is read
// through the mount, the node turns not ready while qel-meta is stopped and
// ready again once it restarts on the same directory, and a mount taken away
// behind the node's back makes it degraded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tests/node_health/dfs_cluster.h"
#include "tests/node_health/prom_text.h"

namespace {

using namespace std::chrono_literals;
using qel_testing::file_text;
using qel_testing::node_health::end;
using qel_testing::node_health::Json;
using qel_testing::node_health::now;

struct Cluster : qel_testing::node_health::DfsCluster {
  Cluster() : DfsCluster("qel-node-mount-health") {}

  // Polls "/health" until `want` holds of (status, body), at most `limit`.
  std::optional<Json> health_until(int status, std::chrono::milliseconds limit,
                                   const std::function<bool(const Json&)>& want = {}) const {
    const auto until = now() + limit;
    Json last;
    while (now() < until) {
      if (auto r = get("/health"); r && *r) {
        last = Json::parse((*r)->body, nullptr, false);
        if ((*r)->status == status && (!want || want(last))) return last;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "last /health: " << last.dump();
    return std::nullopt;
  }

  // The number of metric families the Prometheus client library's own text
  // parser reads from "/metrics"; -1 when it refuses the text.
  int families_by_prometheus_client() const {
    auto r = get("/metrics");
    if (!r || !*r || (*r)->status != 200) return -1;
    const std::string file = dir + "/metrics.txt";
    std::ofstream(file) << (*r)->body;
    const std::string cmd =
        "/usr/bin/python3 -c 'import sys; from prometheus_client.parser import "
        "text_string_to_metric_families as f; print(sum(1 for _ in f(open(sys.argv[1]).read())))' "
        "'" +
        file + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    if (::pclose(p) != 0 || !got) return -1;
    return std::atoi(line);
  }
};

// One series' value; 0 when it is not exposed.
double value(const qel_testing::prom::Parsed& p, const std::string& series) {
  auto it = p.samples.find(series);
  return it == p.samples.end() ? 0 : it->second;
}

double read_rpcs(const qel_testing::prom::Parsed& p) {
  double n = 0;
  for (const char* m : {"get_inode", "get_file_version"}) {
    auto it = p.samples.find(std::string(R"(qel_dfs_read_rpc_calls_total{method=")") + m + "\"}");
    if (it != p.samples.end()) n += it->second;
  }
  return n;
}

TEST(NodeMountHealth, ReadinessFollowsMetaAndTheMountAndMetricsCountReads) {
  Cluster c;
  const std::string failed = c.setup();
  ASSERT_EQ(failed, "");

  // Ready: registered, a persistent store, the data directory sampled and
  // the node's own mount visible at its path.
  auto ready = c.health_until(200, 20s);
  ASSERT_TRUE(ready) << c.log();
  EXPECT_EQ((*ready)["scope"], "configured_fs");
  EXPECT_EQ((*ready)["configured_filesystems_ready"], true);
  const auto& dfs = (*ready)["checks"]["mounts"]["dfs"];
  EXPECT_EQ(dfs["ready"], true) << dfs;
  EXPECT_TRUE(dfs["startup_mount_id"].is_string()) << dfs;
  EXPECT_EQ((*ready)["checks"]["meta_persistence"]["backend_persistence"], "persistent");

  // The exposition passes the strict reader and shows the data-path families.
  auto before = c.metrics();
  ASSERT_EQ(before.error, "");
  EXPECT_EQ(before.types["qel_dfs_read_rpc_calls_total"], "counter");
  EXPECT_EQ(before.types["qel_dfs_read_pipeline_active"], "gauge");
  EXPECT_EQ(before.samples.count(R"(qel_dfs_native_write_resources{resource="stopped"})"), 1u);
  for (const char* trigger : {"notify", "timer"}) {
    for (const char* outcome : {"committed", "idle", "error", "skipped"}) {
      const std::string series = std::string(R"(qel_dfs_writeback_passes_total{trigger=")") +
                                 trigger + R"(",outcome=")" + outcome + "\"}";
      EXPECT_EQ(before.samples.count(series), 1u) << series;
    }
  }
  for (const char* series :
       {R"(qel_dfs_payload_bytes_total{transport="grpc",direction="send",operation="read"})",
        R"(qel_dfs_payload_bytes_total{transport="rdma",direction="recv",operation="replica"})",
        R"(qel_dfs_peer_admissions_total{operation="replica",outcome="rejected"})"}) {
    EXPECT_EQ(value(before, series), 0);
    EXPECT_EQ(before.samples.count(series), 1u) << series;
  }
  auto notify_passes = [](const qel_testing::prom::Parsed& p) {
    double n = 0;
    for (const char* outcome : {"committed", "idle", "error", "skipped"}) {
      n += value(p, std::string(R"(qel_dfs_writeback_passes_total{trigger="notify",outcome=")") +
                        outcome + "\"}");
    }
    return n;
  };

  // A file written, committed, and read through the mount: opening it asks
  // the metadata server for its inode and version, and the local store
  // hands out the verified bytes.
  const std::string file = c.mnt + "/health-probe.txt";
  const std::string content = "read me through the mount";
  { std::ofstream(file) << content; }
  (void)std::system("echo 3 > /proc/sys/vm/drop_caches 2>/dev/null");
  std::string got;
  if (int fd = ::open(file.c_str(), O_RDONLY); fd >= 0) {
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  EXPECT_EQ(got, content) << c.log();
  auto after = c.metrics();
  ASSERT_EQ(after.error, "");
  // The Prometheus client library's parser reads every family too.
  EXPECT_EQ(c.families_by_prometheus_client(), static_cast<int>(after.types.size()));
  EXPECT_GT(read_rpcs(after), read_rpcs(before));
  // The write path's signal woke the background tick at least once.
  EXPECT_GT(notify_passes(after), notify_passes(before));
  // A read of a copy this node holds needs no source lookup: it probes the
  // local store, opens the catalogued copy and checks its CRC32C segments.
  struct Moved {
    const char* series;
    double at_least;
  } moved[] = {
      {R"(qel_dfs_read_checks_total{stage="batch_group"})", 1},
      {R"(qel_dfs_read_checks_total{stage="local_probe"})", 1},
      {R"(qel_dfs_read_checks_total{stage="catalog_open"})", 1},
      {R"(qel_dfs_crc32c_read_calls_total{stage="storage_segments"})", 1},
      {R"(qel_dfs_crc32c_read_bytes_total{stage="storage_segments"})",
       static_cast<double>(content.size())},
      {R"(qel_dfs_read_hash_bytes_total{stage="crc_descriptor_hash"})", 42},
      // Every request the mount accepted went through its worker pool.
      {R"(qel_dfs_read_pipeline_calls_total{stage="fuse_task"})", 1},
      {R"(qel_dfs_read_pipeline_peak{stage="fuse_task"})", 1},
  };
  for (const auto& m : moved) {
    EXPECT_GE(value(after, m.series) - value(before, m.series), m.at_least) << m.series;
  }

  // Without a peer endpoint the probe refuses before any connection; the
  // read-timing route is off by default.
  {
    httplib::Client rest("127.0.0.1", c.rest_port);
    rest.set_read_timeout(5);
    auto probe = rest.Post("/v1/diagnostics", "", "application/json");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 412);
    EXPECT_EQ(Json::parse(probe->body)["error"]["message"], "diagnostics requires peer_endpoint");
    auto timing = rest.Get("/v1/diagnostics/dfs-read-timing");
    ASSERT_TRUE(timing);
    EXPECT_EQ(timing->status, 404);
    EXPECT_EQ(c.metrics().samples.at(
                  R"(qel_requests_total{component="node",operation="diagnostics",result="error"})"),
              1);
  }

  // qel-meta stopped: the next heartbeat fails and the node is not ready.
  end(c.meta);
  auto lost = c.health_until(
      503, 15s, [](const Json& h) { return h["checks"]["node_registration"]["ready"] == false; });
  ASSERT_TRUE(lost) << c.log();
  EXPECT_TRUE((*lost)["checks"]["node_registration"]["last_error"].is_string());
  EXPECT_EQ((*lost)["checks"]["meta_persistence"]["functional_ready"], false);

  // Restarted on the same directory within the heartbeat's window: ready again.
  ASSERT_TRUE(c.start_meta()) << file_text(c.meta_log_path());
  auto back = c.health_until(200, 20s);
  ASSERT_TRUE(back) << c.log();
  EXPECT_EQ((*back)["checks"]["node_registration"]["last_error"], nullptr);
  EXPECT_EQ((*back)["status"], "ready");

  // The mount taken away behind the node's back: degraded, with the reason.
  ASSERT_EQ(std::system(("fusermount3 -u -z -- '" + c.mnt + "'").c_str()), 0);
  auto gone = c.health_until(503, 10s);
  ASSERT_TRUE(gone) << c.log();
  EXPECT_EQ((*gone)["checks"]["mounts"]["ready"], false);
  EXPECT_EQ((*gone)["checks"]["mounts"]["dfs"]["error"],
            "path is not an active QEL FUSE mount with the expected source");
  EXPECT_EQ((*gone)["scope"], "foundation");
}

TEST(PromText, TheReaderRefusesWhatAScraperRefuses) {
  const std::string ok =
      "# HELP a_total A.\n# TYPE a_total counter\na_total{x=\"1\\\"q\"} 3\n# EOF\n";
  EXPECT_EQ(qel_testing::prom::parse(ok).error, "");
  for (const char* bad : {
           "a_total 1",                                  // no final newline
           "# TYPE a counter\n# TYPE a counter\na 1\n",  // second TYPE
           "a 1\n# TYPE a counter\n",                    // TYPE after samples
           "a{x=\"1\"} 1\nb 1\na{x=\"2\"} 1\n",          // family split
           "a{x=\"1\"} 1\na{x=\"1\"} 2\n",               // repeated series
           "a{x=1} 1\n",                                 // unquoted value
           "a{x=\"\\t\"} 1\n",                           // bad escape
           "a{x=\"1\",x=\"2\"} 1\n",                     // repeated label
           "1a 1\n",                                     // bad name
           "a one\n",                                    // bad value
           "# TYPE a counter\na -1\n",                   // negative counter
       }) {
    EXPECT_NE(qel_testing::prom::parse(bad).error, "") << bad;
  }
}

}  // namespace
