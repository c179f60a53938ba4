// qel-node against a real qel-meta with mutual TLS: the heartbeat keeps the
// node registered past the 30 s lifetime of one registration, as its REST
// endpoint reports; ping and metrics answer there too.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/testing/meta_process.h"

// Runs a metadata server and one node as child processes, waits for the ready message in each log,
// sleeps past 30 s and then questions the node over HTTP. Process holds a child and learns its
// state from two places: the log file, read through count_named, and waitpid. The server comes up
// first, because the node is given its address and registers with it. Locals are destroyed in
// reverse order, so the node is killed before the server it talks to.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using qel_testing::file_text;
using qel_testing::free_loopback_port;

// Reads the whole log again on every call, one JSON value per line. The false argument turns parse
// exceptions off, so plain text or a half-written last line comes back as discarded and is
// skipped. An object without msg is compared as the empty string.
std::size_t count_named(const std::string& path, const std::string& msg) {
  std::size_t n = 0;
  std::istringstream lines(file_text(path));
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.value("msg", "") == msg) ++n;
  }
  return n;
}

// A started program whose standard error goes to a file; killed when dropped.
class Process {
 public:
  Process(const std::string& program, std::vector<std::string> args, const std::string& log)
      : log_(log), pid_(qel_testing::spawn_with_log(program, args, log)) {
    EXPECT_GT(pid_, 0) << "cannot start " << program;
  }
  ~Process() {
    // Once waitpid has reaped the child, the kernel may give its pid to another process, so a
    // later kill could hit a stranger. ended_ prevents that.
    if (!ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() {
    if (ended_) return false;
    int st = 0;
    // WNOHANG makes this return 0 while the child still runs and its pid once it has exited. That
    // success also reaps the child and cannot be repeated, so the outcome is kept in ended_.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  bool wait_for_log(const std::string& msg, std::chrono::milliseconds limit) {
    const auto until = qel::clock::system_clock()->steady_now() + limit;
    while (qel::clock::system_clock()->steady_now() < until) {
      if (count_named(log_, msg) > 0) return true;
      // The child can write the message and exit between the two checks above, so the log is read
      // once more after the exit is seen.
      if (!running()) return count_named(log_, msg) > 0;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::string log_;
  pid_t pid_ = 0;
  bool ended_ = false;
};

TEST(NodeHealth, HeartbeatKeepsTheNodeRegisteredPastOneLifetime) {
  char tmpl[] = "/tmp/qel-node-health-XXXXXX";
  const std::string d = ::mkdtemp(tmpl);
  ASSERT_TRUE(qel_testing::make_certs(QEL_MAKE_CERTS, d, {"meta", "node1"}));
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server is started and reads it.
  std::ofstream(d + "/meta.toml") << "[trusted_node_certs]\nnode1 = \"" << d << "/node1.pem\"\n";
  auto tls = [&](const std::string& who) {
    return std::vector<std::string>{"--tls-ca-certificate",       d + "/ca.pem",
                                    "--tls-server-name",          "meta.qel.test",
                                    "--tls-identity-certificate", d + "/" + who + ".pem",
                                    "--tls-identity-private-key", d + "/" + who + ".key"};
  };
  const std::uint16_t meta_port = free_loopback_port();
  std::vector<std::string> meta_args = {
      "--config",      d + "/meta.toml",
      "--id",          "meta",
      "--meta-store",  "memory",
      "--data-dir",    d + "/meta",
      "--grpc-listen", "127.0.0.1:" + std::to_string(meta_port),
      "--rest-listen", "127.0.0.1:" + std::to_string(free_loopback_port())};
  for (auto& t : tls("meta")) meta_args.push_back(t);
  Process meta(QEL_META_BIN, meta_args, d + "/meta.log");
  ASSERT_TRUE(meta.wait_for_log("meta.ready", 20s)) << file_text(d + "/meta.log");

  const std::uint16_t rest_port = free_loopback_port();
  std::vector<std::string> node_args = {"--id",
                                        "node1",
                                        "--fs",
                                        "ownerfs",
                                        "--data-dir",
                                        d + "/node-data",
                                        "--uds-path",
                                        d + "/node/local.sock",
                                        "--grpc-listen",
                                        "127.0.0.1:" + std::to_string(free_loopback_port()),
                                        "--rest-listen",
                                        "127.0.0.1:" + std::to_string(rest_port),
                                        "--meta-endpoint",
                                        "https://127.0.0.1:" + std::to_string(meta_port)};
  for (auto& t : tls("node1")) node_args.push_back(t);
  const std::string log = d + "/node.log";
  Process node(QEL_NODE_BIN, node_args, log);
  ASSERT_TRUE(node.wait_for_log("node.ready", 30s)) << file_text(log);

  // Past one 30 s lifetime the registration is still fresh: only a renewal
  // can have moved its last success.
  std::this_thread::sleep_for(33s);
  ASSERT_TRUE(node.running()) << file_text(log);
  EXPECT_EQ(count_named(log, "node.meta_heartbeat_retry"), 0u) << file_text(log);

  httplib::Client rest("127.0.0.1", rest_port);
  rest.set_connection_timeout(5);
  rest.set_read_timeout(5);
  auto res = rest.Get("/health");
  ASSERT_TRUE(res);
  const auto health = nlohmann::json::parse(res->body);
  const auto& reg = health["checks"]["node_registration"];
  EXPECT_EQ(reg["required"], true);
  EXPECT_EQ(reg["ready"], true) << res->body;
  EXPECT_TRUE(reg["last_error"].is_null()) << res->body;
  ASSERT_TRUE(reg["last_success_age_ms"].is_number_unsigned()) << res->body;
  // A success dated before the 33 s sleep would show an age of at least 33000 here, so a value
  // below 30000 needs a newer one.
  EXPECT_LT(reg["last_success_age_ms"].get<std::uint64_t>(), 30000u) << res->body;
  EXPECT_TRUE(reg["lease_epoch"].is_number_unsigned()) << res->body;
  // The sampler probed the data directory; the memory store keeps the node degraded.
  EXPECT_EQ(health["checks"]["data_device"]["ready"], true) << res->body;
  EXPECT_EQ(health["checks"]["meta_persistence"]["backend_persistence"], "volatile");
  EXPECT_EQ(health["status"], "degraded");
  // The 503 comes from the degraded status, not from the registration, which was checked as ready
  // above.
  EXPECT_EQ(res->status, 503);

  auto pong = rest.Get("/v1/ping");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->status, 200);
  EXPECT_EQ(nlohmann::json::parse(pong->body), nlohmann::json({{"message", "pong from node1"}}));
  // Must follow the ping: the value 1 expected below is the single ping sent just before.
  auto metrics = rest.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find(
                R"(qel_requests_total{component="node",operation="rest_ping",result="ok"} 1)"),
            std::string::npos)
      << metrics->body;
}

}  // namespace
