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
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/testing/meta_process.h"
#include "tests/node_health/prom_text.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using qel_testing::file_text;
using qel_testing::free_loopback_port;

auto now() { return qel::clock::system_clock()->steady_now(); }

bool mounted(const std::string& path) {
  return file_text("/proc/self/mountinfo").find(" " + path + " ") != std::string::npos;
}

// Waits until `path` is mounted, waking at each change of the mount table.
bool wait_mounted(const std::string& path, std::chrono::milliseconds limit) {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  const auto until = now() + limit;
  bool up = mounted(path);
  while (!up && fd >= 0 && now() < until) {
    pollfd change{fd, POLLPRI, 0};
    (void)::poll(&change, 1, 100);
    up = mounted(path);
  }
  if (fd >= 0) ::close(fd);
  return up;
}

// Waits for the pid to end, at most `limit`; the exit status when it did.
std::optional<int> reap(pid_t& pid, std::chrono::milliseconds limit) {
  const auto until = now() + limit;
  while (pid > 0) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  if (!reap(pid, 20s)) {
    ::kill(pid, SIGKILL);
    (void)reap(pid, 5s);
  }
}

std::vector<Json> named(const std::string& log, const std::string& msg) {
  std::vector<Json> out;
  std::istringstream lines(file_text(log));
  for (std::string line; std::getline(lines, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.value("msg", "") == msg) out.push_back(j);
  }
  return out;
}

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

struct Cluster {
  std::string dir;
  std::uint16_t meta_port = free_loopback_port();
  std::uint16_t rest_port = free_loopback_port();
  std::vector<std::string> meta_args;
  pid_t meta = -1, node = -1;
  std::string mnt;

  Cluster() {
    char tmpl[] = "/tmp/qel-node-dfs-services-XXXXXX";
    dir = ::mkdtemp(tmpl);
    mnt = dir + "/mnt";
    ::mkdir(mnt.c_str(), 0755);
  }
  ~Cluster() {
    end(node);
    if (mounted(mnt)) (void)std::system(("fusermount3 -u -z -- '" + mnt + "'").c_str());
    end(meta);
    (void)std::system(("rm -rf -- '" + dir + "'").c_str());
  }

  std::vector<std::string> tls(const std::string& who) const {
    return {"--tls-ca-certificate",       dir + "/ca.pem",
            "--tls-server-name",          "meta.qel.test",
            "--tls-identity-certificate", dir + "/" + who + ".pem",
            "--tls-identity-private-key", dir + "/" + who + ".key"};
  }

  // qel-meta, then the node with `extra` arguments and the TOML `file`.
  // With `term_at_mount` the node gets SIGTERM the moment its mount shows,
  // while it is still starting.
  std::string setup(std::vector<std::string> extra, const std::string& file = "",
                    bool term_at_mount = false) {
    if (!qel_testing::make_certs(QEL_MAKE_CERTS, dir, {"meta", "node1"})) return "make-certs";
    std::ofstream(dir + "/meta.toml")
        << "[trusted_node_certs]\nnode1 = \"" << dir << "/node1.pem\"\n";
    meta_args = {"--config",      dir + "/meta.toml",
                 "--id",          "meta",
                 "--meta-store",  "local-file",
                 "--data-dir",    dir + "/meta",
                 "--grpc-listen", "127.0.0.1:" + std::to_string(meta_port),
                 "--rest-listen", "127.0.0.1:" + std::to_string(free_loopback_port())};
    for (auto& t : tls("meta")) meta_args.push_back(t);
    meta = qel_testing::spawn_with_log(QEL_META_BIN, meta_args, dir + "/meta.log");
    if (qel_testing::wait_for_log_marker(meta, dir + "/meta.log", "meta.ready", 20s) !=
        qel_testing::Startup::kReady) {
      return "qel-meta did not start: " + file_text(dir + "/meta.log");
    }
    std::ofstream(dir + "/node.toml") << file;
    std::vector<std::string> args = {"--config",
                                     dir + "/node.toml",
                                     "--id",
                                     "node1",
                                     "--fs",
                                     "dfs",
                                     "--dfs-mount",
                                     mnt,
                                     "--data-dir",
                                     dir + "/node-data",
                                     "--uds-path",
                                     dir + "/local.sock",
                                     "--grpc-listen",
                                     "127.0.0.1:" + std::to_string(free_loopback_port()),
                                     "--rest-listen",
                                     "127.0.0.1:" + std::to_string(rest_port),
                                     "--meta-endpoint",
                                     "https://127.0.0.1:" + std::to_string(meta_port)};
    for (auto& t : tls("node1")) args.push_back(t);
    for (auto& e : extra) args.push_back(std::move(e));
    node = qel_testing::spawn_with_log(QEL_NODE_BIN, args, log_path());
    if (term_at_mount) {
      if (!wait_mounted(mnt, 30s)) return "node did not mount: " + log();
      ::kill(node, SIGTERM);
      return "";
    }
    if (qel_testing::wait_for_log_marker(node, log_path(), "node.ready", 30s) !=
        qel_testing::Startup::kReady) {
      return "node did not start: " + log();
    }
    return mounted(mnt) ? "" : "node did not mount: " + log();
  }

  std::string log_path() const { return dir + "/node.log"; }
  std::string log() const { return file_text(log_path()); }

  std::optional<httplib::Result> get(const std::string& path) const {
    httplib::Client c("127.0.0.1", rest_port);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    auto r = c.Get(path);
    if (!r) return std::nullopt;
    return r;
  }

  qel_testing::prom::Parsed metrics() const {
    auto r = get("/metrics");
    if (!r || !*r || (*r)->status != 200) return {{}, {}, "no /metrics answer"};
    return qel_testing::prom::parse((*r)->body);
  }

  // Waits until the node's log holds a record named `msg`, at most `limit`.
  bool wait_for_log(const std::string& msg, std::chrono::milliseconds limit) const {
    const auto until = now() + limit;
    while (now() < until) {
      if (!named(log_path(), msg).empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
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

}  // namespace
