// qel-node against a real qel-meta, both programs started here, with mutual
// TLS (certificates made by the openssl program): the node registers,
// reports ready and drains on SIGTERM; with the metadata server down it
// retries within its budget and fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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

// Starts the server programs as child processes and judges them from outside: by exit status, by
// the JSON records in their log files and by the local socket file. The suite setup makes one
// temporary directory with certificates and a metadata config, which both tests share. A test
// builds its argument list with node_args, starts a Process and waits on it. Readiness is seen by
// polling the log through named. Final record counts are checked after wait has returned a status,
// since until then the log can still grow.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// The node reports its allocator only where it runs on jemalloc: sanitizer
// builds bring their own allocator.
#ifdef QEL_NODE_WITHOUT_JEMALLOC
constexpr bool kJemalloc = false;
#else
// Tested with a plain if, so the allocator checks still compile in builds that skip them.
constexpr bool kJemalloc = true;
#endif

using qel_testing::file_text;
using qel_testing::free_loopback_port;

// JSON records of a log file (other lines skipped).
std::vector<nlohmann::json> records(const std::string& path) {
  std::vector<nlohmann::json> out;
  // The file is read afresh on each call, so the result is a snapshot and a later call can return
  // more records.
  std::istringstream lines(file_text(path));
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, bad input gives a discarded value. A line caught half written is
    // skipped here and picked up by the next poll.
    auto j = nlohmann::json::parse(line, nullptr, false);
    // A bare number or string is valid JSON too, but value() in named would throw on it.
    if (!j.is_discarded() && j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

// Keeps the order of the log, which lets callers take index 0 as the first report and 1 as the
// second. A record without "msg" counts as "".
std::vector<nlohmann::json> named(const std::string& path, const std::string& msg) {
  std::vector<nlohmann::json> out;
  for (auto& r : records(path)) {
    if (r.value("msg", "") == msg) out.push_back(r);
  }
  return out;
}

// A started program whose standard error goes to a file.
class Process {
 public:
  Process(const std::string& program, std::vector<std::string> args, const std::string& log)
      : log_(log), pid_(qel_testing::spawn_with_log(program, args, log)) {
    // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_GT(pid_, 0) << "cannot start " << program;
  }
  // Kills only a process that wait has not collected. Once it is collected, its pid may already
  // belong to another process.
  ~Process() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Does not look at status_, so call it before wait has returned a status.
  void signal(int signo) const { ::kill(pid_, signo); }

  // The exit status, or nothing when the process did not end in time.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto until = qel::clock::system_clock()->steady_now() + limit;
    while (!status_) {
      int st = 0;
      // WNOHANG makes waitpid return 0 while the child still runs.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // Death by signal maps to 128 plus the signal number, so SIGKILL (9) gives 137 and cannot
        // pass for the exit codes 0 or 1 that the tests expect.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      // Checked after the poll, so a limit of 0 ms still looks at the process once. wait_for_log
      // relies on that.
      if (qel::clock::system_clock()->steady_now() >= until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

  // Waits until the log holds a record named `msg`.
  bool wait_for_log(const std::string& msg, std::chrono::milliseconds limit) {
    const auto until = qel::clock::system_clock()->steady_now() + limit;
    while (qel::clock::system_clock()->steady_now() < until) {
      if (!named(log_, msg).empty()) return true;
      // The process may have written the record and ended after the line above read the log, so
      // the log is read once more before giving up.
      if (wait(0ms)) return !named(log_, msg).empty();
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::string log_;
  pid_t pid_ = 0;
  std::optional<int> status_;
};

class NodeStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/qel-node-start-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string d = dir_;
    // A CA and two leaf certificates, usable as server and client, valid for
    // the server name and 127.0.0.1.
    ASSERT_TRUE(qel_testing::make_certs(QEL_MAKE_CERTS, d, {"meta", "node1"}));
    // The stream is a temporary that closes at the end of the statement, so the config is complete
    // before a server reads it. The entry ties the name node1 to the certificate that node_args
    // presents.
    std::ofstream(d + "/meta.toml") << "[trusted_node_certs]\nnode1 = \"" << d << "/node1.pem\"\n";
  }

  static std::vector<std::string> tls(const std::string& who) {
    const std::string d = dir_;
    return {"--tls-ca-certificate",       d + "/ca.pem",
            "--tls-server-name",          "meta.qel.test",
            "--tls-identity-certificate", d + "/" + who + ".pem",
            "--tls-identity-private-key", d + "/" + who + ".key"};
  }

  // The tag keeps the data directory and socket of the two tests apart under the shared directory:
  // "up" gives up-data and up/local.sock.
  static std::vector<std::string> node_args(std::uint16_t meta_port, const std::string& tag) {
    const std::string d = dir_;
    std::vector<std::string> a = {"--id",
                                  "node1",
                                  "--fs",
                                  "ownerfs",
                                  "--data-dir",
                                  d + "/" + tag + "-data",
                                  "--uds-path",
                                  d + "/" + tag + "/local.sock",
                                  "--grpc-listen",
                                  "127.0.0.1:" + std::to_string(free_loopback_port()),
                                  "--rest-listen",
                                  "127.0.0.1:" + std::to_string(free_loopback_port()),
                                  "--meta-endpoint",
                                  "https://127.0.0.1:" + std::to_string(meta_port)};
    for (auto& t : tls("node1")) a.push_back(t);
    return a;
  }

  static inline std::string dir_;
};

TEST_F(NodeStart, RegistersReportsReadyAndDrainsOnSigterm) {
  const std::string d = dir_;
  const std::uint16_t meta_port = free_loopback_port();
  std::vector<std::string> meta_args = {
      "--config",      d + "/meta.toml",
      "--id",          "meta",
      "--meta-store",  "memory",
      "--data-dir",    d + "/meta",
      "--grpc-listen", "127.0.0.1:" + std::to_string(meta_port),
      "--rest-listen", "127.0.0.1:" + std::to_string(free_loopback_port())};
  for (auto& t : tls("meta")) meta_args.push_back(t);
  // Declared before the node, so on leaving the test the node is destroyed first.
  Process meta(QEL_META_BIN, meta_args, d + "/meta.log");
  ASSERT_TRUE(meta.wait_for_log("meta.ready", 20s)) << file_text(d + "/meta.log");

  const std::string log = d + "/node.log";
  Process node(QEL_NODE_BIN, node_args(meta_port, "up"), log);
  ASSERT_TRUE(node.wait_for_log("node.ready", 30s)) << file_text(log);
  EXPECT_EQ(named(log, "build.info").size(), 1u);
  const auto ready = named(log, "node.ready");
  // The defaults here are the opposite of the expected values, so a missing field fails the check.
  EXPECT_EQ(ready[0].value("ownerfs", false), true);
  EXPECT_EQ(ready[0].value("dfs", true), false);
  if (kJemalloc) {
    const auto startup = named(log, "Node allocator");
    // An ASSERT, because the next line indexes the vector.
    ASSERT_EQ(startup.size(), 1u);
    EXPECT_EQ(startup[0].value("phase", ""), "startup");
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket would fail the check below.
  ASSERT_EQ(::lstat((d + "/up/local.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  node.signal(SIGTERM);
  const auto status = node.wait(20s);
  ASSERT_TRUE(status.has_value()) << "the node did not drain";
  EXPECT_EQ(*status, 0) << file_text(log);
  EXPECT_EQ(named(log, "services.stopped").size(), 1u);
  EXPECT_TRUE(named(log, "node.shutdown_failed").empty());
  if (kJemalloc) {
    const auto reports = named(log, "Node allocator");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].value("phase", ""), "shutdown");
  }
  // The socket this node bound is gone.
  EXPECT_NE(::lstat((d + "/up/local.sock").c_str(), &st), 0);
}

TEST_F(NodeStart, WithTheMetadataServerDownRetriesWithinTheBudgetThenFails) {
  const std::string d = dir_;
  const std::string log = d + "/down.log";
  // The port was just found free and no server is started on it, so connections are refused at
  // once rather than timing out.
  auto args = node_args(free_loopback_port(), "down");
  // 1 s requests: the budget is its floor of 10 s.
  args.push_back("--timeout-ms");
  args.push_back("1000");
  // Taken before the process starts, so the measured time includes its start-up.
  const auto started = qel::clock::system_clock()->steady_now();
  Process node(QEL_NODE_BIN, args, log);
  const auto status = node.wait(30s);
  const auto took = qel::clock::system_clock()->steady_now() - started;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  // One second below the budget leaves room for a node that gives up shortly before its end, while
  // one that quits at the first refusal fails.
  EXPECT_GE(took, 9s);
  const auto retries = named(log, "node.initial_registration_retry");
  EXPECT_GE(retries.size(), 3u);
  for (const auto& r : retries) EXPECT_LE(r.value("remaining_ms", 0u), 10000u);
  const std::string text = file_text(log);
  // The last retryable error ends the start: the connection was refused.
  EXPECT_NE(text.find("Error: Error { code: ErrorCode(16908289), kind: Unavailable, message: "),
            std::string::npos)
      << text;
  EXPECT_TRUE(named(log, "node.ready").empty());
  if (kJemalloc) {
    const auto reports = named(log, "Node allocator");
    // A failed start also has to pass through the shutdown report.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].value("phase", ""), "startup");
    EXPECT_EQ(reports[1].value("phase", ""), "shutdown");
  }
}

}  // namespace
