// A DFS node with its FUSE mount against a real qel-meta on a local-file
// store, looked at as an operator would: its REST endpoint, its log and
// reads through the mount. The node applies the settings it is given, runs
// its background services (scrub, repair), serves the read-timing route and
// the FUSE families when configured, stops handing out bytes once its
// registration lapses or its admission closes, and says what its drain did.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/node_health/dfs_cluster.h"
#include "tests/node_health/prom_text.h"

namespace {

using namespace std::chrono_literals;
using qel_testing::node_health::Json;
using qel_testing::node_health::mounted;
using qel_testing::node_health::named;
using qel_testing::node_health::now;
using qel_testing::node_health::reap;

// A listener that takes connections and never answers: a peer that hangs.
struct SilentPeer {
  int fd = -1;
  std::uint16_t port = 0;
  SilentPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(fd, 8);
    socklen_t n = sizeof a;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd); }
};

struct Cluster : qel_testing::node_health::DfsCluster {
  Cluster() : DfsCluster("qel-node-dfs-services") {}
};

double value(const qel_testing::prom::Parsed& p, const std::string& series) {
  auto it = p.samples.find(series);
  return it == p.samples.end() ? -1 : it->second;
}

bool write_file(const std::string& path, const std::string& bytes, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (sync) ok = ok && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// One uncached read of `n` bytes at `offset` of the open `fd`: the byte
// count, or -errno.
ssize_t fresh_read(int fd, off_t offset, std::size_t n) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  (void)std::system("echo 1 > /proc/sys/vm/drop_caches 2>/dev/null");
  std::string buf(n, '\0');
  const ssize_t got = ::pread(fd, buf.data(), n, offset);
  return got < 0 ? -errno : got;
}

// Every regular file under `dir`.
std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      for (auto& f : files_under(path)) out.push_back(std::move(f));
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(path);
    }
  }
  ::closedir(d);
  return out;
}

// With the read-timing route on, the running node answers it and fills it
// from reads through the mount; its FUSE families count those reads; the
// gauges sampled from the store show the configured bounds; the drain
// commits what was written, stops the store and the write buffers and says
// so.
TEST(DfsNodeServices, WhatTheRunningNodeReportsAndItsDrain) {
  Cluster c;
  const std::string failed =
      c.setup({"--dfs-read-diagnostics-enabled", "true", "--dfs-sidecar-install-queue", "7",
               "--dfs-background-commit-ms", "60000"},
              "dfs_write_buffer_idle_bytes = 1048576\n");
  ASSERT_EQ(failed, "");

  const std::string file = c.mnt + "/timed.txt";
  ASSERT_TRUE(write_file(file, "read me through the mount", true)) << c.log();
  (void)std::system("echo 3 > /proc/sys/vm/drop_caches 2>/dev/null");
  std::string got;
  { std::ifstream(file) >> got; }
  EXPECT_EQ(got, "read");

  auto timing = c.get("/v1/diagnostics/dfs-read-timing");
  ASSERT_TRUE(timing && *timing);
  ASSERT_EQ((*timing)->status, 200) << (*timing)->body;
  auto body = Json::parse((*timing)->body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << (*timing)->body;
  EXPECT_EQ(body["clock"], "CLOCK_MONOTONIC");
  ASSERT_TRUE(body["snapshot"].is_object()) << body.dump();
  bool fuse_read = false;
  for (const auto& r : body["snapshot"]["records"])
    fuse_read |= r.value("stage", "") == "fuse_read";
  EXPECT_TRUE(fuse_read) << body.dump();

  auto m = c.metrics();
  ASSERT_EQ(m.error, "");
  EXPECT_EQ(m.types["qel_fuse_callbacks_total"], "counter");
  EXPECT_GE(value(m, R"(qel_fuse_callbacks_total{filesystem="dfs",operation="read"})"), 1);
  EXPECT_GE(value(m, R"(qel_fuse_callbacks_total{filesystem="dfs",operation="write"})"), 1);
  EXPECT_EQ(value(m, R"(qel_fuse_callbacks_total{filesystem="ownerfs",operation="read"})"), 0);
  // Sampled at the scrape from the store: the node-wide outboard ledger,
  // the configured sidecar queue and the catalog commits made so far.
  EXPECT_EQ(value(m, "qel_dfs_outboard_metadata_limit_bytes"), 1048576);
  EXPECT_EQ(value(m, "qel_dfs_outboard_resident_limit_bytes"), 524288);
  EXPECT_EQ(value(m, R"(qel_dfs_sidecar_install_items{state="limit"})"), 7);
  EXPECT_GE(value(m, R"(qel_dfs_catalog_commit_resources{resource="groups"})"), 1);
  EXPECT_EQ(value(m, R"(qel_dfs_catalog_commit_resources{resource="control_limit_bytes"})"),
            1048576);
  EXPECT_GE(value(m, R"(qel_dfs_source_cache_resources{resource="limit_bytes"})"), 1);

  // The drain stops the store's parts and the write buffers and says so.
  ::kill(c.node, SIGTERM);
  const auto status = reap(c.node, 20s);
  ASSERT_TRUE(status) << c.log();
  EXPECT_EQ(*status, 0) << c.log();
  const auto buffers = named(c.log_path(), "dfs.write_buffers_stopped");
  ASSERT_EQ(buffers.size(), 1u) << c.log();
  EXPECT_EQ(buffers[0].value("idle_bytes", -1), 0);
  EXPECT_TRUE(buffers[0]["live_bytes"].is_number()) << buffers[0].dump();
  // A drain with nothing left to commit says nothing about commits.
  for (const auto& r : named(c.log_path(), "dfs.node_drain_versions_committed")) {
    EXPECT_GE(r.value("count", 0), 1);
  }
  EXPECT_TRUE(named(c.log_path(), "node.shutdown_failed").empty()) << c.log();
  EXPECT_TRUE(named(c.log_path(), "node.fuse_closure_failed").empty());
}

// A copy damaged on disk is found by the scrub (its start delay and round
// interval as configured) and reported by the repair worker to the metadata
// server; with no other copy there is nothing to repair from.
TEST(DfsNodeServices, ACorruptCopyIsFoundAndReported) {
  Cluster c;
  const std::string failed =
      c.setup({"--dfs-scrub-start-delay-seconds", "0", "--dfs-scrub-round-interval-seconds", "1"});
  ASSERT_EQ(failed, "");
  ASSERT_TRUE(write_file(c.mnt + "/victim.bin", std::string(65536, 'v'), true)) << c.log();
  const auto chunks = files_under(c.dir + "/node-data/dfs/chunks");
  ASSERT_EQ(chunks.size(), 1u);
  {
    const int fd = ::open(chunks[0].c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "XXXX", 4, 100), 4);
    ::fsync(fd);
    ::close(fd);
  }
  ASSERT_TRUE(c.wait_for_log("dfs.local_corruption_reported", 30s)) << c.log();
  EXPECT_FALSE(named(c.log_path(), "dfs.scrub_corrupt_found").empty());
}

// The registration lapses while the metadata server hangs (stopped): the
// heartbeat's call waits out its 30 s timeout, the registration's lifetime
// ends first, and from then on reads through the mount are refused while
// the node still runs.
TEST(DfsNodeServices, ReadsStopWhenTheRegistrationLapses) {
  Cluster c;
  const std::string failed = c.setup({"--timeout-ms", "30000"});
  ASSERT_EQ(failed, "");
  const std::string file = c.mnt + "/held.bin";
  ASSERT_TRUE(write_file(file, std::string(1 << 20, 'h'), true)) << c.log();
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fresh_read(fd, 0, 4096), 4096) << c.log();

  ::kill(c.meta, SIGSTOP);
  // Within the registration's 30 s of life (plus a heartbeat period) the
  // reads must stop; the node ends only after its heartbeat call times out.
  const auto until = now() + 45s;
  ssize_t last = 0;
  while (now() < until) {
    last = fresh_read(fd, 0, 4096);
    if (last < 0) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(last, -EACCES) << c.log();
  EXPECT_TRUE(mounted(c.mnt)) << "the node had already left: " << c.log();
  ::close(fd);
  ::kill(c.meta, SIGCONT);
}

// Once the drain has closed admission no DFS bytes are handed out, even
// while the drain still waits for its services (here a diagnostics probe
// that hangs on a silent peer keeps the REST server, and so the mount, up).
TEST(DfsNodeServices, ReadsStopOnceAdmissionClosed) {
  SilentPeer peer;
  Cluster c;
  const std::string failed =
      c.setup({"--peer-endpoint", "https://127.0.0.1:" + std::to_string(peer.port)});
  ASSERT_EQ(failed, "");
  const std::string file = c.mnt + "/held.bin";
  ASSERT_TRUE(write_file(file, std::string(1 << 20, 'a'), true)) << c.log();
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fresh_read(fd, 0, 4096), 4096) << c.log();

  std::thread probe([&c] {
    httplib::Client rest("127.0.0.1", c.rest_port);
    rest.set_read_timeout(30);
    (void)rest.Post("/v1/diagnostics", "", "application/json");
  });
  // The probe's connection reached the silent peer: the request is running.
  pollfd ready{peer.fd, POLLIN, 0};
  const bool connected = ::poll(&ready, 1, 20000) == 1;
  const int held = connected ? ::accept(peer.fd, nullptr, nullptr) : -1;
  if (held < 0) {
    ::close(fd);
    ::kill(c.node, SIGTERM);
    probe.join();
    FAIL() << "the probe never reached the peer: " << c.log();
  }

  ::kill(c.node, SIGTERM);
  const auto until = now() + 10s;
  ssize_t last = 0;
  while (now() < until && mounted(c.mnt)) {
    last = fresh_read(fd, 0, 4096);
    if (last < 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(last, -EACCES) << c.log();
  ::close(fd);
  ::close(held);
  probe.join();
  EXPECT_EQ(reap(c.node, 20s), std::optional<int>(0)) << c.log();
}

// A SIGTERM that comes while the node is still starting, its mount already
// up, is not lost: the node drains and ends cleanly instead of staying up
// until its shutdown watchdog ends it.
TEST(DfsNodeServices, ASigtermDuringStartDrainsTheNode) {
  Cluster c;
  ASSERT_EQ(c.setup({}, "", true), "");
  const auto status = reap(c.node, 20s);
  ASSERT_TRUE(status) << "the node did not drain: " << c.log();
  EXPECT_EQ(*status, 0) << c.log();
  EXPECT_FALSE(mounted(c.mnt)) << c.log();
}

}  // namespace
