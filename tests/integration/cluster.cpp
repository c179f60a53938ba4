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
    if (::waitpid(pid, &st, WNOHANG) != pid) return false;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  });
  return status;
}

int end_process(pid_t& pid, int sig, std::chrono::milliseconds limit) {
  if (pid <= 0) return -1;
  ::kill(pid, sig);
  auto status = reap(pid, limit);
  if (!status) {
    ::kill(pid, SIGKILL);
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
    if (pred(arg)) return true;
    if (clock->steady_now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

Cluster::Cluster(bool encrypted) : encrypted_(encrypted) {
  char tmpl[] = "/tmp/qel-integ-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  // Another user (the permission cases) must reach the mount point.
  ::chmod(dir_.c_str(), 0755);
  mount_ = dir_ + "/mnt";
  ::mkdir(mount_.c_str(), 0755);
  ::mkdir((dir_ + "/node").c_str(), 0755);
  certs_ = qel_testing::make_certs(QEL_MAKE_CERTS, dir_ + "/pki", {"meta", "node1"});
  std::ofstream(dir_ + "/meta.toml")
      << "[trusted_node_certs]\nnode1 = \"" << dir_ << "/pki/node1.pem\"\n";
  meta_port_ = qel_testing::free_loopback_port();
  meta_rest_port_ = qel_testing::free_loopback_port();
  node_port_ = qel_testing::free_loopback_port();
  node_rest_port_ = qel_testing::free_loopback_port();
}

Cluster::~Cluster() {
  (void)stop_node(SIGKILL, 5s);
  (void)stop_meta(SIGKILL, 5s);
  const std::string cmd = "rm -rf -- '" + dir_ + "'";
  (void)std::system(cmd.c_str());
}

std::string Cluster::node_log_path() const {
  return dir_ + "/node." + std::to_string(node_starts_) + ".log";
}
std::string Cluster::meta_log_path() const {
  return dir_ + "/meta." + std::to_string(meta_starts_) + ".log";
}
std::string Cluster::node_log() const { return tail(qel_testing::file_text(node_log_path())); }
std::string Cluster::meta_log() const { return tail(qel_testing::file_text(meta_log_path())); }

bool Cluster::mounted() const {
  return qel_testing::file_text("/proc/self/mountinfo").find(" " + mount_ + " ") !=
         std::string::npos;
}

std::string Cluster::start_meta() {
  if (!certs_) return "make-certs failed";
  std::vector<std::string> args = {"--config",       dir_ + "/meta.toml", "--id",
                                   "meta",           "--meta-store",      "local-file",
                                   "--data-dir",     dir_ + "/meta",      "--grpc-listen",
                                   addr(meta_port_), "--rest-listen",     addr(meta_rest_port_)};
  for (auto& t : tls(dir_, "meta", encrypted_)) args.push_back(t);
  ++meta_starts_;
  const std::string log = meta_log_path();
  meta_pid_ = qel_testing::spawn_with_log(QEL_META_BIN, args, log);
  pid_t pid = meta_pid_;
  const bool ready =
      qel_testing::wait_for_log_marker(pid, log, "meta.ready", 20s) == qel_testing::Startup::kReady;
  if (pid < 0) meta_pid_ = -1;
  if (!ready) return "qel-meta did not start: " + meta_log();
  return "";
}

std::string Cluster::start_node() {
  std::vector<std::string> args = {"--id",
                                   "node1",
                                   "--fs",
                                   "dfs",
                                   "--dfs-mount",
                                   mount_,
                                   "--data-dir",
                                   dir_ + "/node/data",
                                   "--uds-path",
                                   dir_ + "/node/local.sock",
                                   "--grpc-listen",
                                   addr(node_port_),
                                   "--rest-listen",
                                   addr(node_rest_port_),
                                   "--meta-endpoint",
                                   "https://" + addr(meta_port_),
                                   "--timeout-ms",
                                   "5000",
                                   "--log-level",
                                   "warn"};
  for (auto& t : tls(dir_, "node1", encrypted_)) args.push_back(t);
  ++node_starts_;
  node_pid_ = qel_testing::spawn_with_log(QEL_NODE_BIN, args, node_log_path());
  if (node_pid_ < 0) return "qel-node could not be started";
  bool ended = false;
  const bool up = wait_until(30s, [&] {
    int st = 0;
    if (::waitpid(node_pid_, &st, WNOHANG) == node_pid_) {
      node_pid_ = -1;
      ended = true;
      return true;
    }
    return mounted();
  });
  if (ended) return "qel-node ended before mounting: " + node_log();
  if (!up) return "qel-node did not mount: " + node_log();
  return "";
}

int Cluster::stop_node(int sig, std::chrono::milliseconds limit) {
  const int status = end_process(node_pid_, sig, limit);
  if (mounted()) {
    const std::string cmd = "fusermount3 -u -z -- '" + mount_ + "' 2>/dev/null";
    (void)std::system(cmd.c_str());
  }
  return status;
}

int Cluster::stop_meta(int sig, std::chrono::milliseconds limit) {
  return end_process(meta_pid_, sig, limit);
}

}  // namespace qel::integration
