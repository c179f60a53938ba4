/*
 * Runs a qel-meta process and a set of qel-node processes for the integration tests, all under one
 * temporary directory. The constructor only prepares: certificates, config files, ports and mount
 * points are fixed there, so each later start of a process finds the same ones. The start calls
 * spawn a process and poll until it is ready or has failed, and the stop calls signal it and
 * collect its exit status. Both sides share the stored pid, where -1 means that there is nothing
 * to stop, and the start counters, which pick the log file.
 */
#include "tests/integration/cluster.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/testing/meta_process.h"

namespace qel::integration {

namespace {

using namespace std::chrono_literals;

// `who` selects the certificate and key pair under `d`/pki; the expected server name is the same
// for every process.
std::vector<std::string> tls(const std::string& d, const std::string& who, bool encrypted) {
  return {"--tls-encryption-enabled",   encrypted ? "true" : "false",
          "--tls-ca-certificate",       d + "/pki/ca.pem",
          "--tls-server-name",          "meta.qel.test",
          "--tls-identity-certificate", d + "/pki/" + who + ".pem",
          "--tls-identity-private-key", d + "/pki/" + who + ".key"};
}

std::string addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string tail(const std::string& text) {
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

// Exit status of `pid` once it ended within `limit`.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<int> status;
  (void)wait_until(limit, [&] {
    int st = 0;
    // WNOHANG keeps each poll short so that the limit holds. An error from waitpid also counts as
    // not ended, so the caller then gets nullopt once the limit has passed.
    if (::waitpid(pid, &st, WNOHANG) != pid) return false;
    // The shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 137.
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  });
  return status;
}

// Takes the pid by reference and sets it to -1, so that a second stop returns -1 at once and
// cannot signal a process that got the same number later.
int end_process(pid_t& pid, int sig, std::chrono::milliseconds limit) {
  if (pid <= 0) return -1;
  ::kill(pid, sig);
  auto status = reap(pid, limit);
  if (!status) {
    ::kill(pid, SIGKILL);
    // The status now normally reads 137, which tells a test that the process overran its limit.
    status = reap(pid, 5s);
  }
  pid = -1;
  return status.value_or(-1);
}

}  // namespace

bool wait_until_fn(std::chrono::milliseconds limit, bool (*pred)(void*), void* arg) {
  const auto clock = qel::clock::system_clock();
  const auto end = clock->steady_now() + limit;
  for (;;) {
    // Tested before the deadline, so even a zero limit calls `pred` once.
    if (pred(arg)) return true;
    if (clock->steady_now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

Cluster::Cluster(bool encrypted, std::size_t nodes) : encrypted_(encrypted) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/qel-integ-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  // Another user (the permission cases) must reach the mount point.
  ::chmod(dir_.c_str(), 0755);
  std::vector<std::string> names = {"meta"};
  for (std::size_t i = 0; i < nodes; ++i) names.push_back(node_id(i));
  // A constructor cannot return the failure; start_meta reports it.
  certs_ = qel_testing::make_certs(QEL_MAKE_CERTS, pki_dir(), names);
  std::string trusted = "[trusted_node_certs]\n";
  for (std::size_t i = 0; i < nodes; ++i) {
    trusted += node_id(i) + " = \"" + pki_dir() + "/" + node_id(i) + ".pem\"\n";
  }
  std::ofstream(dir_ + "/meta.toml") << trusted;
  meta_port_ = qel_testing::free_loopback_port();
  meta_rest_port_ = qel_testing::free_loopback_port();
  for (std::size_t i = 0; i < nodes; ++i) {
    // The first node keeps the single-node layout: "node/" and "mnt".
    const std::string suffix = i == 0 ? "" : std::to_string(i + 1);
    // The second node (i = 1) gets "node2/" and "mnt2".
    Node n;
    const std::string home = dir_ + "/node" + suffix;
    ::mkdir(home.c_str(), 0755);
    n.data_dir = home + "/data";
    n.uds_path = home + "/local.sock";
    n.mount = dir_ + "/mnt" + suffix;
    ::mkdir(n.mount.c_str(), 0755);
    n.config = home + "/node.toml";
    // The temporary stream closes at the end of the statement, so the file is written out before
    // any process reads it.
    std::ofstream(n.config) << trusted;
    n.port = qel_testing::free_loopback_port();
    n.rest_port = qel_testing::free_loopback_port();
    nodes_.push_back(std::move(n));
  }
}

Cluster::~Cluster() {
  // Tests i and then decrements it: two nodes are stopped as 1, 0, and the unsigned index never
  // wraps inside the body.
  for (std::size_t i = nodes_.size(); i-- > 0;) (void)stop_node_at(i, SIGKILL, 5s);
  (void)stop_meta(SIGKILL, 5s);
  // Comes after the mounts are detached, since rm would otherwise descend into them.
  const std::string cmd = "rm -rf -- '" + dir_ + "'";
  (void)std::system(cmd.c_str());
}

std::string Cluster::node_id(std::size_t i) const { return "node" + std::to_string(i + 1); }

std::string Cluster::node_endpoint(std::size_t i) const {
  return "https://" + addr(nodes_.at(i).port);
}

std::string Cluster::meta_endpoint() const { return "https://" + addr(meta_port_); }

void Cluster::add_node_args(std::size_t i, std::vector<std::string> args) {
  auto& extra = nodes_.at(i).extra_args;
  extra.insert(extra.end(), args.begin(), args.end());
}

// Every start has its own log: the first node's second start writes "node.2.log", the second
// node's first start "node2.1.log".
std::string Cluster::node_log_path(std::size_t i) const {
  const std::string name = i == 0 ? "node" : node_id(i);
  return dir_ + "/" + name + "." + std::to_string(nodes_.at(i).starts) + ".log";
}
std::string Cluster::meta_log_path() const {
  return dir_ + "/meta." + std::to_string(meta_starts_) + ".log";
}
std::string Cluster::node_log(std::size_t i) const {
  return tail(qel_testing::file_text(node_log_path(i)));
}
std::string Cluster::meta_log() const { return tail(qel_testing::file_text(meta_log_path())); }

bool Cluster::mounted(std::size_t i) const {
  // The spaces delimit the field in mountinfo; without them "mnt" would also match "mnt2".
  return qel_testing::file_text("/proc/self/mountinfo").find(" " + nodes_.at(i).mount + " ") !=
         std::string::npos;
}

std::string Cluster::start_meta() {
  if (!certs_) return "make-certs failed";
  std::vector<std::string> args = {"--config",       dir_ + "/meta.toml", "--id",
                                   "meta",           "--meta-store",      "local-file",
                                   "--data-dir",     dir_ + "/meta",      "--grpc-listen",
                                   addr(meta_port_), "--rest-listen",     addr(meta_rest_port_)};
  for (auto& t : tls(dir_, "meta", encrypted_)) args.push_back(t);
  // Raised before the path is built, because meta_log_path uses the count.
  ++meta_starts_;
  const std::string log = meta_log_path();
  meta_pid_ = qel_testing::spawn_with_log(QEL_META_BIN, args, log);
  pid_t pid = meta_pid_;
  const bool ready =
      qel_testing::wait_for_log_marker(pid, log, "meta.ready", 20s) == qel_testing::Startup::kReady;
  // A process that is alive but not ready keeps its pid, so stop_meta or the destructor still ends
  // it.
  if (pid < 0) meta_pid_ = -1;
  if (!ready) return "qel-meta did not start: " + meta_log();
  return "";
}

std::string Cluster::start() {
  std::string e = start_meta();
  // Stops at the first failure; what was already started keeps running until it is stopped or the
  // Cluster is destroyed.
  for (std::size_t i = 0; e.empty() && i < nodes_.size(); ++i) {
    e = start_node(i);
    if (!e.empty()) e = node_id(i) + ": " + e;
  }
  return e;
}

std::string Cluster::start_node(std::size_t i) {
  Node& n = nodes_.at(i);
  std::vector<std::string> args = {"--config",
                                   n.config,
                                   "--id",
                                   node_id(i),
                                   "--fs",
                                   "dfs",
                                   "--dfs-mount",
                                   n.mount,
                                   "--data-dir",
                                   n.data_dir,
                                   "--uds-path",
                                   n.uds_path,
                                   "--grpc-listen",
                                   addr(n.port),
                                   "--rest-listen",
                                   addr(n.rest_port),
                                   "--meta-endpoint",
                                   "https://" + addr(meta_port_),
                                   "--timeout-ms",
                                   "5000",
                                   "--log-level",
                                   "warn"};
  for (auto& t : tls(dir_, node_id(i), encrypted_)) args.push_back(t);
  for (const auto& a : n.extra_args) args.push_back(a);
  ++n.starts;
  n.pid = qel_testing::spawn_with_log(QEL_NODE_BIN, args, node_log_path(i));
  if (n.pid < 0) return "qel-node could not be started";
  bool ended = false;
  const bool up = wait_until(30s, [&] {
    int st = 0;
    // An early exit ends the wait at once instead of using up the 30 s. The child is reaped here,
    // so its pid is cleared to keep a later stop from waiting for it again.
    if (::waitpid(n.pid, &st, WNOHANG) == n.pid) {
      n.pid = -1;
      ended = true;
      return true;
    }
    return mounted(i);
  });
  if (ended) return "qel-node ended before mounting: " + node_log(i);
  if (!up) return "qel-node did not mount: " + node_log(i);
  return "";
}

int Cluster::stop_node_at(std::size_t i, int sig, std::chrono::milliseconds limit) {
  Node& n = nodes_.at(i);
  const int status = end_process(n.pid, sig, limit);
  // Checked even when no process was running, since a killed node can leave its mount behind.
  if (mounted(i)) {
    const std::string cmd = "fusermount3 -u -z -- '" + n.mount + "' 2>/dev/null";
    (void)std::system(cmd.c_str());
  }
  return status;
}

int Cluster::stop_meta(int sig, std::chrono::milliseconds limit) {
  return end_process(meta_pid_, sig, limit);
}

}  // namespace qel::integration
