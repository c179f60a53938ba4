#pragma once
// Test support for the node-health tests: a real qel-meta on a local-file
// store and one qel-node serving a DFS FUSE mount, both started on loopback
// by the test with certificates made for the run, and the helpers that look
// at them from the outside (processes, the mount, the node's REST endpoint
// and its log).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/testing/meta_process.h"
#include "tests/node_health/prom_text.h"

namespace qel_testing::node_health {

using namespace std::chrono_literals;
using Json = nlohmann::json;

inline auto now() { return qel::clock::system_clock()->steady_now(); }

inline bool mounted(const std::string& path) {
  return file_text("/proc/self/mountinfo").find(" " + path + " ") != std::string::npos;
}

// Waits until `path` is mounted, waking at each change of the mount table.
inline bool wait_mounted(const std::string& path, std::chrono::milliseconds limit) {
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
inline std::optional<int> reap(pid_t& pid, std::chrono::milliseconds limit) {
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

// Ends the process (a stopped one too): SIGTERM, then SIGKILL after 20 s.
inline void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  if (!reap(pid, 20s)) {
    ::kill(pid, SIGKILL);
    (void)reap(pid, 5s);
  }
}

// The records of `log` (JSON lines) named `msg`.
inline std::vector<Json> named(const std::string& log, const std::string& msg) {
  std::vector<Json> out;
  std::istringstream lines(file_text(log));
  for (std::string line; std::getline(lines, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.value("msg", "") == msg) out.push_back(j);
  }
  return out;
}

class DfsCluster {
 public:
  std::string dir;
  std::uint16_t meta_port = free_loopback_port();
  std::uint16_t rest_port = free_loopback_port();
  std::vector<std::string> meta_args;
  pid_t meta = -1, node = -1;
  std::string mnt;
  int meta_starts = 0;

  // Everything lives under a fresh directory named after `name`.
  explicit DfsCluster(const std::string& name) {
    std::string tmpl = "/tmp/" + name + "-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    mnt = dir + "/mnt";
    ::mkdir(mnt.c_str(), 0755);
  }
  ~DfsCluster() {
    end(node);
    if (mounted(mnt)) (void)std::system(("fusermount3 -u -z -- '" + mnt + "'").c_str());
    end(meta);
    (void)std::system(("rm -rf -- '" + dir + "'").c_str());
  }
  DfsCluster(const DfsCluster&) = delete;
  DfsCluster& operator=(const DfsCluster&) = delete;

  std::vector<std::string> tls(const std::string& who) const {
    return {"--tls-ca-certificate",       dir + "/ca.pem",
            "--tls-server-name",          "meta.qel.test",
            "--tls-identity-certificate", dir + "/" + who + ".pem",
            "--tls-identity-private-key", dir + "/" + who + ".key"};
  }

  // Starts qel-meta (again) on its directory, logging to "meta<N>.log" for
  // its N-th start; true once it is ready.
  bool start_meta() {
    ++meta_starts;
    meta = spawn_with_log(QEL_META_BIN, meta_args, meta_log_path());
    return wait_for_log_marker(meta, meta_log_path(), "meta.ready", 20s) == Startup::kReady;
  }
  // The log of the latest start of qel-meta.
  std::string meta_log_path() const { return dir + "/meta" + std::to_string(meta_starts) + ".log"; }

  // qel-meta, then the node with `extra` arguments and the TOML `file`;
  // empty once the node is ready with its mount, else what went wrong.
  // With `term_at_mount` the node gets SIGTERM the moment its mount shows,
  // while it is still starting.
  std::string setup(std::vector<std::string> extra = {}, const std::string& file = "",
                    bool term_at_mount = false) {
    if (!make_certs(QEL_MAKE_CERTS, dir, {"meta", "node1"})) return "make-certs";
    std::ofstream(dir + "/meta.toml")
        << "[trusted_node_certs]\nnode1 = \"" << dir << "/node1.pem\"\n";
    meta_args = {"--config",      dir + "/meta.toml",
                 "--id",          "meta",
                 "--meta-store",  "local-file",
                 "--data-dir",    dir + "/meta",
                 "--grpc-listen", "127.0.0.1:" + std::to_string(meta_port),
                 "--rest-listen", "127.0.0.1:" + std::to_string(free_loopback_port())};
    for (auto& t : tls("meta")) meta_args.push_back(t);
    if (!start_meta()) return "qel-meta did not start: " + file_text(meta_log_path());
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
    node = spawn_with_log(QEL_NODE_BIN, args, log_path());
    if (term_at_mount) {
      if (!wait_mounted(mnt, 30s)) return "node did not mount: " + log();
      ::kill(node, SIGTERM);
      return "";
    }
    if (wait_for_log_marker(node, log_path(), "node.ready", 30s) != Startup::kReady) {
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

  prom::Parsed metrics() const {
    auto r = get("/metrics");
    if (!r || !*r || (*r)->status != 200) return {{}, {}, "no /metrics answer"};
    return prom::parse((*r)->body);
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

}  // namespace qel_testing::node_health
