/*
 * Starts one metadata server and a set of node processes on loopback, waits until each node's DFS
 * mount shows up, and takes them down again. The constructor works in a fixed order: fresh
 * directory, certificates, metadata config, metadata server, then the nodes one by one. It stops
 * at the first failed step it checks and leaves the reason in `error_`, so read that before using
 * a mount. Node index `i` selects the same node in `nodes_`, `mounts_`, `node_args_` and
 * `rest_ports_`, which grow together. Shutdown goes the other way round: nodes, leftover mounts,
 * then the metadata server.
 */
#include "tests/dfs_backend/node_mount.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "lib/testing/meta_process.h"

namespace qel::dfs_testing {

namespace {

using namespace std::chrono_literals;

std::vector<std::string> tls(const std::string& d, const std::string& who) {
  return {"--tls-ca-certificate",       d + "/ca.pem",
          "--tls-server-name",          "meta.qel.test",
          "--tls-identity-certificate", d + "/" + who + ".pem",
          "--tls-identity-private-key", d + "/" + who + ".key"};
}

// The spaces on both sides make the match cover a whole mountinfo field, so ".../node1/mnt" is not
// found inside ".../node1/mnt2". The kernel writes a space in a path as \040 there, so `path` must
// not contain one.
bool mounted(const std::string& path) {
  const std::string text = qel_testing::file_text("/proc/self/mountinfo");
  return text.find(" " + path + " ") != std::string::npos;
}

// Waits for the pid to end; its exit status, or nothing after `limit`.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    // A success here consumes the child, so the pid must not be waited for again. Death by a
    // signal is reported as 128 plus its number, as shells do: SIGKILL gives 137.
    if (::waitpid(pid, &st, WNOHANG) == pid)
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Checked after waitpid, so a limit of zero still polls the child once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void detach(const std::string& path) {
  const std::string cmd = "fusermount3 -u -z -- '" + path + "' 2>/dev/null";
  (void)std::system(cmd.c_str());
}

}  // namespace

DfsCluster::DfsCluster(std::string meta_bin, std::string node_bin, std::string make_certs,
                       int nodes, std::string meta_store, std::string base,
                       std::vector<std::string> node_flags) {
  std::string tmpl = base + "/qel-dfs-mount-XXXXXX";
  dir_ = ::mkdtemp(tmpl.data());
  std::vector<std::string> names = {"meta"};
  for (int i = 0; i < nodes; ++i) names.push_back("node" + std::to_string(i + 1));
  if (!qel_testing::make_certs(make_certs, dir_, names)) {
    error_ = "make-certs failed";
    return;
  }
  {
    // The enclosing block closes the stream, which flushes the file before the metadata server is
    // started with it.
    std::ofstream toml(dir_ + "/meta.toml");
    toml << "[trusted_node_certs]\n";
    for (int i = 0; i < nodes; ++i) {
      toml << names[i + 1] << " = \"" << dir_ << "/" << names[i + 1] << ".pem\"\n";
    }
  }
  const std::uint16_t meta_port = qel_testing::free_loopback_port();
  std::vector<std::string> meta_args = {
      "--config",      dir_ + "/meta.toml",
      "--id",          "meta",
      "--meta-store",  meta_store,
      "--data-dir",    dir_ + "/meta",
      "--grpc-listen", "127.0.0.1:" + std::to_string(meta_port),
      "--rest-listen", "127.0.0.1:" + std::to_string(qel_testing::free_loopback_port())};
  for (auto& t : tls(dir_, "meta")) meta_args.push_back(t);
  meta_.log = dir_ + "/meta.log";
  meta_.pid = qel_testing::spawn_with_log(meta_bin, meta_args, meta_.log);
  if (qel_testing::wait_for_log_marker(meta_.pid, meta_.log, "meta.ready", 20s) !=
      qel_testing::Startup::kReady) {
    error_ = "qel-meta did not start: " + qel_testing::file_text(meta_.log);
    return;
  }
  for (int i = 0; i < nodes; ++i) {
    const std::string& name = names[i + 1];
    // Hides the constructor's `base`: from here on it is the node's own directory.
    const std::string base = dir_ + "/" + name;
    ::mkdir(base.c_str(), 0755);
    const std::string mnt = base + "/mnt";
    ::mkdir(mnt.c_str(), 0755);
    rest_ports_.push_back(qel_testing::free_loopback_port());
    std::vector<std::string> args = {
        "--id",
        name,
        "--fs",
        "dfs",
        "--dfs-mount",
        mnt,
        "--data-dir",
        base + "/data",
        "--uds-path",
        base + "/local.sock",
        "--grpc-listen",
        "127.0.0.1:" + std::to_string(qel_testing::free_loopback_port()),
        "--rest-listen",
        "127.0.0.1:" + std::to_string(rest_ports_.back()),
        "--meta-endpoint",
        "https://127.0.0.1:" + std::to_string(meta_port),
        "--log-level",
        "warn"};
    for (auto& t : tls(dir_, name)) args.push_back(t);
    args.insert(args.end(), node_flags.begin(), node_flags.end());
    Child c;
    c.log = base + "/node.log";
    node_bin_ = node_bin;
    node_args_.push_back(args);
    c.pid = qel_testing::spawn_with_log(node_bin, args, c.log);
    // Recorded before the wait, so the destructor also ends a node that started but did not mount.
    nodes_.push_back(c);
    mounts_.push_back(mnt);
    // "node.ready" is logged at info; wait for the mount itself instead.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!mounted(mnt)) {
      // The optional is tested for a value, not for its status, so a node that exits early counts
      // as failed even with status 0.
      if (std::chrono::steady_clock::now() >= until || reap(c.pid, 0ms)) {
        error_ = name + " did not mount: " + qel_testing::file_text(c.log);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
}

DfsCluster::~DfsCluster() {
  (void)stop();
  const std::string cmd = "rm -rf -- '" + dir_ + "'";
  (void)std::system(cmd.c_str());
}

std::string DfsCluster::node_log(int i) const { return qel_testing::file_text(nodes_[i].log); }

bool DfsCluster::stop(std::chrono::milliseconds limit) {
  // A repeated call returns true whatever the first one found; `stop_failure_` keeps the first
  // call's text.
  if (stopped_) return true;
  stopped_ = true;
  bool clean = true;
  auto failed = [&](std::string why) {
    stop_failure_ += why + "\n";
    clean = false;
  };
  // SIGTERM goes to the whole set before the first wait, so the nodes shut down side by side while
  // the loop below reaps them in turn.
  for (auto& n : nodes_) {
    if (n.pid > 0) ::kill(n.pid, SIGTERM);
  }
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    auto& n = nodes_[i];
    if (n.pid <= 0) continue;
    auto status = reap(n.pid, limit);
    if (!status) {
      ::kill(n.pid, SIGKILL);
      (void)reap(n.pid, 5s);
      failed("node " + std::to_string(i) + " did not exit within " + std::to_string(limit.count()) +
             " ms of SIGTERM");
    } else if (*status != 0) {
      failed("node " + std::to_string(i) + " exited with status " + std::to_string(*status));
    }
    n.pid = -1;
  }
  for (const auto& m : mounts_) {
    if (mounted(m)) {
      detach(m);
      failed("mount " + m + " was left after its node exited");
    }
  }
  if (meta_.pid > 0) {
    ::kill(meta_.pid, SIGTERM);
    if (!reap(meta_.pid, 10s)) {
      ::kill(meta_.pid, SIGKILL);
      (void)reap(meta_.pid, 5s);
    }
    meta_.pid = -1;
  }
  return clean;
}

std::string DfsCluster::restart_node(int i, std::chrono::milliseconds limit) {
  auto& n = nodes_[i];
  if (n.pid > 0) {
    ::kill(n.pid, SIGTERM);
    auto status = reap(n.pid, limit);
    if (!status) {
      ::kill(n.pid, SIGKILL);
      (void)reap(n.pid, 5s);
    }
    n.pid = -1;
    if (!status || *status != 0) return "node did not stop cleanly: " + node_log(i);
  }
  // A leftover mount would satisfy the wait below at once, before the new process has mounted
  // anything.
  if (mounted(mounts_[i])) detach(mounts_[i]);
  n.pid = qel_testing::spawn_with_log(node_bin_, node_args_[i], n.log);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!mounted(mounts_[i])) {
    if (std::chrono::steady_clock::now() >= until || reap(n.pid, 0ms)) {
      return "node did not mount again: " + node_log(i);
    }
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// Neither reaps the nodes nor clears their pids, and leaves the metadata server running. A later
// `stop` does that work and reports the killed nodes with status 137.
void DfsCluster::abort() {
  for (auto& n : nodes_) {
    if (n.pid > 0) ::kill(n.pid, SIGKILL);
  }
  for (const auto& m : mounts_) detach(m);
}

}  // namespace qel::dfs_testing
