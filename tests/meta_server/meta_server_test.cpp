// The qel-meta program as a node and an operator meet it: started on
// loopback with mutual TLS (certificates made here with the openssl
// program), two nodes register, a node presenting another node's identity is
// refused by every DFS authority method, namespace calls are served, the
// REST routes answer, "/metrics" parses as Prometheus text, lists the GC
// families and counts the calls, SIGTERM ends it with status 0, and a
// restart on the same directory finds the namespace again.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/testing/meta_process.h"
#include "lib/transport/security_manager.h"
#include "src/meta/rpc/client.h"

// Handed to posix_spawnp below, so that redis-server inherits the test's environment.
extern char** environ;

namespace {

namespace v1 = qel::meta::v1;
using namespace std::chrono_literals;
using qel_protocol::meta::client::MetaClient;
namespace sec = qel_transport::grpc::security;

// Returns the raw status of std::system, not an exit code. Callers may only compare it with 0,
// which means that the shell ran and the command succeeded.
int run_command(const std::string& cmd) { return std::system(cmd.c_str()); }

using qel_testing::file_text;
using qel_testing::free_loopback_port;

// Names files in the certificate directory: with dir "/tmp/x/pki", path("ca", ".pem") gives
// "/tmp/x/pki/ca.pem".
struct Pki {
  std::string dir;
  std::string path(const std::string& name, const char* ext) const {
    return dir + "/" + name + ext;
  }
};

// One running qel-meta process, its standard error kept in a file.
class MetaProcess {
 public:
  // Only stores the paths. No process exists until start() is called.
  MetaProcess(std::string config, std::string log)
      : config_(std::move(config)), log_(std::move(log)) {}
  // Kills a process that terminate() did not reap, for example after a failed assertion. Waiting
  // for it leaves no zombie and makes sure it is gone before the object is.
  ~MetaProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The gtest assertions here return from start() alone, so the caller has to test
  // HasFatalFailure() before it uses the server.
  void start() {
    pid_ = qel_testing::spawn_with_log(QEL_META_BINARY, {"--config", config_}, log_);
    ASSERT_GT(pid_, 0);
    // Readiness is read from the log: the marker must appear within 20 seconds. An early exit is
    // told apart from a timeout, and both failures print the log.
    switch (qel_testing::wait_for_log_marker(pid_, log_, "\"meta.ready\"", 20s)) {
      case qel_testing::Startup::kReady:
        return;
      case qel_testing::Startup::kEnded:
        FAIL() << "qel-meta ended during start-up: " << file_text(log_);
      case qel_testing::Startup::kTimedOut:
        FAIL() << "qel-meta did not become ready: " << file_text(log_);
    }
  }

  // SIGTERM, then the exit status (-1 when it did not end within 15 s).
  int terminate() {
    ::kill(pid_, SIGTERM);
    // waitpid has no timeout of its own, so it is polled every 20 ms without blocking.
    const auto end = qel::clock::system_clock()->steady_now() + 15s;
    while (qel::clock::system_clock()->steady_now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped and its pid may be reused, so the destructor must not signal it any
        // more.
        pid_ = -1;
        // A normal exit gives its own status. Death by a signal gives 128 plus the signal number,
        // so SIGKILL (9) reads as 137 and cannot pass for a clean 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    // pid_ stays set here, which leaves the kill to the destructor.
    return -1;
  }

  std::string log() const { return file_text(log_); }

 private:
  std::string config_;
  std::string log_;
  // Positive only while there is a child to signal and reap.
  pid_t pid_ = -1;
};

// One row of the test matrix. The name serves as both the working directory and the test's suffix,
// meta_store goes into the configuration, and persistent selects the expected replies and whether
// the restart is tested.
struct Backend {
  const char* name;
  const char* meta_store;
  bool persistent;
  // Asks SetUp to run a Redis server first. The default lets the other rows leave it out.
  bool redis = false;
};

// A redis-server on loopback, configured as the Redis log requires.
class RedisServer {
 public:
  // Starts the server and waits up to ten seconds for its ready line. False means that the spawn
  // failed or the line never came; a child that was spawned is still killed by the destructor.
  bool start(const std::string& dir) {
    port_ = free_loopback_port();
    const std::string log = dir + "/redis.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is standard output, where Redis logs by default. Truncating the file keeps a
    // ready line of an earlier run from being found.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // An empty --save turns snapshots off. The append-only file with appendfsync always syncs
    // writes before they are acknowledged.
    std::vector<std::string> args{
        "redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",     "--dir", dir,
        "--save",       "",       "--appendonly",        "yes",    "--appendfsync", "always"};
    // The pointers refer to the strings in args, so args must neither change nor go away before
    // the spawn. The array has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp searches PATH and returns an error number directly, with 0 for success.
    if (posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ) != 0) {
      return false;
    }
    posix_spawn_file_actions_destroy(&actions);
    const auto end = qel::clock::system_clock()->steady_now() + 10s;
    while (qel::clock::system_clock()->steady_now() < end) {
      if (file_text(log).find("Ready to accept connections") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  ~RedisServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Certificates are made once for the whole suite, while each backend gets its own directory, ports
// and configuration. The server itself is started by the test body, because the test stops and
// restarts it.
class MetaServerTest : public ::testing::TestWithParam<Backend> {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name into this array, so it cannot be a string constant.
    char tmpl[] = "/tmp/qel-meta-it-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    pki_.dir = root_ + "/pki";
    // All four certificates come from one CA. "stranger" is left out of the node list in the
    // configuration, which lets the test tell a valid certificate from an admitted node.
    ASSERT_TRUE(qel_testing::make_certs(QEL_MAKE_CERTS, pki_.dir,
                                        {"meta", "node-a", "node-b", "stranger"}));
  }
  // Removes the certificates together with every backend's data and logs.
  static void TearDownTestSuite() { std::filesystem::remove_all(root_); }

  void SetUp() override {
    dir_ = root_ + "/" + GetParam().name;
    // Starting from an empty directory matters: the test expects exactly one entry in the root.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The ports are chosen once per test and written to the configuration, so a restarted server
    // listens where the first one did.
    grpc_port_ = free_loopback_port();
    rest_port_ = free_loopback_port();
    // Redis has to be up before the configuration is written, since its URL contains the port
    // picked by start().
    if (GetParam().redis) {
      redis_ = std::make_unique<RedisServer>();
      ASSERT_TRUE(redis_->start(dir_));
    }
    qel_testing::write_meta_config(
        dir_ + "/meta.toml",
        qel_testing::MetaConfig{"meta-it",
                                grpc_port_,
                                rest_port_,
                                dir_ + "/data",
                                GetParam().meta_store,
                                redis_ ? "meta_redis_url = \"" + redis_->url() + "\"\n" : "",
                                pki_.dir,
                                {"node-a", "node-b"}});
  }

  // Returns the object even when start-up failed. The failure is only recorded in gtest, so each
  // caller checks HasFatalFailure() next.
  std::unique_ptr<MetaProcess> start_meta() {
    auto p = std::make_unique<MetaProcess>(dir_ + "/meta.toml", dir_ + "/meta.log");
    p->start();
    return p;
  }

  // A client presenting `node`'s certificate.
  std::unique_ptr<MetaClient> client_as(const std::string& node) {
    sec::TlsConfig tls{pki_.path("ca", ".pem"), pki_.path(node, ".pem"), pki_.path(node, ".key"),
                       "meta.qel.test", true};
    auto manager = sec::SecurityManager::create(tls);
    // EXPECT is used since ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(manager.has_value());
    const std::string uri = "https://127.0.0.1:" + std::to_string(grpc_port_);
    auto channel = manager->connect(qel_transport::grpc::config::ChannelEndpoint(uri));
    EXPECT_TRUE(channel.has_value()) << (channel ? "" : channel.error().display());
    auto ch = (*channel)->get(qel::clock::system_clock()->steady_now() + 10s);
    EXPECT_TRUE(ch.has_value()) << (ch ? "" : ch.error().display());
    return std::make_unique<MetaClient>(*ch);
  }

  // Each request uses its own client, so no connection is shared between calls. A missing answer
  // shows as a false Result, which callers test before reading the status.
  httplib::Result rest_get(const std::string& path) {
    httplib::Client http("127.0.0.1", rest_port_);
    http.set_read_timeout(10, 0);
    return http.Get(path);
  }

  // Shared by all backends: set in SetUpTestSuite and only read by the tests.
  static std::string root_;
  static Pki pki_;
  // Outlives the servers held in the test body, so Redis is still there while qel-meta shuts down.
  std::unique_ptr<RedisServer> redis_;
  std::string dir_;
  std::uint16_t grpc_port_ = 0;
  std::uint16_t rest_port_ = 0;
};

std::string MetaServerTest::root_;
Pki MetaServerTest::pki_;

// The request id is fixed, so calling this twice for one node builds an exact retry and not a
// second registration.
v1::RegisterNodeRequest registration(const std::string& node) {
  v1::RegisterNodeRequest r;
  r.set_request_id("reg-1");
  r.set_protocol_version(7);
  r.set_lease_seconds(60);
  auto* d = r.mutable_node();
  d->set_node_id(node);
  d->set_session_id(node + "-s1");
  // The node lookup in the test expects this address back.
  d->mutable_endpoint()->set_grpc_addr("127.0.0.1:9000");
  d->add_capabilities("ownerfs");
  return r;
}

v1::DfsMkdirRequest mkdir_request(const std::string& caller, const std::string& name) {
  v1::DfsMkdirRequest r;
  r.set_caller_id(caller);
  // Derived from the name: "projects" gives the operation id "mkdir-projects".
  r.set_operation_id("mkdir-" + name);
  r.set_namespace_id("ns");
  r.set_parent_inode_id("1");
  r.set_name(name);
  // Octal: the directory type bit plus rwxr-xr-x.
  r.mutable_attributes()->set_mode(040755);
  r.mutable_caller()->set_uid(0);
  return r;
}

// Gives the inode id of a child of inode "1". Both a failed call and an absent name return
// nullopt, but only the failed call also fails the test.
std::optional<std::string> lookup_dir(MetaClient& c, const std::string& name) {
  v1::DfsLookupRequest q;
  q.set_namespace_id("ns");
  q.set_parent_inode_id("1");
  q.set_name(name);
  auto r = c.lookup(q);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  if (!r || !r->found()) return std::nullopt;
  return r->inode().inode_id();
}

// Parses the exposition with the Prometheus client's own text parser and
// prints "name{labels} value" lines for the counters of interest.
std::string parse_metrics(const std::string& text, const std::string& dir) {
  // Works through files in the test's directory and needs the prometheus_client package for
  // /usr/bin/python3. A script that fails, for instance on text the parser rejects, gives an empty
  // string.
  const std::string file = dir + "/metrics.txt";
  // The temporary stream is closed at the end of the statement, so the text is on file before
  // Python opens it.
  std::ofstream(file) << text;
  const std::string out = dir + "/metrics.parsed";
  // Prints name, method label and value per sample. int() cuts fractions, so 0.5 becomes 0; that
  // does not matter for the counters read here. Without a method label the middle column is empty.
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    for s in f.samples:\n"
      "        m = s.labels.get('method', '')\n"
      "        print(s.name, m, int(s.value))\n";
  std::ofstream(dir + "/parse.py") << script;
  const int rc = run_command("/usr/bin/python3 " + dir + "/parse.py " + file + " > " + out);
  if (rc != 0) return {};
  return file_text(out);
}

// Finds the first line with this name and method, and returns 0 if there is none. An expected 0
// therefore also holds for a series that was not exported.
std::uint64_t sample(const std::string& parsed, const std::string& name,
                     const std::string& method) {
  std::istringstream in(parsed);
  std::string n, m, line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::vector<std::string> parts;
    std::string w;
    while (l >> w) parts.push_back(w);
    // "qel_meta_rpc_requests_total qel.meta.v1.Meta/Ping 1" splits into three words and gives 1.
    if (parts.size() == 3 && parts[0] == name && parts[1] == method) return std::stoull(parts[2]);
    // With an empty method label, splitting on blanks leaves only name and value.
    if (parts.size() == 2 && parts[0] == name && method.empty()) return std::stoull(parts[1]);
  }
  return 0;
}

// One long scenario on purpose of its counters: the expected metrics are sums over the calls made
// before each scrape, so adding, removing or moving a call changes the numbers further down.
TEST_P(MetaServerTest, ServesNodesOperatorsAndStopsOnSigterm) {
  if (HasFatalFailure()) return;
  auto meta = start_meta();
  // A fatal failure inside start_meta() does not leave this function by itself.
  if (HasFatalFailure()) return;
  auto a = client_as("node-a");
  auto b = client_as("node-b");

  // Two nodes register; the reply reports the backend's durability.
  auto ra = a->register_node(registration("node-a"));
  ASSERT_TRUE(ra.has_value()) << ra.error().display();
  EXPECT_EQ(ra->node_id(), "node-a");
  EXPECT_NE(ra->lease_epoch(), 0u);
  EXPECT_GT(ra->lease_remaining_ms(), 0u);
  // The reply carries 3 for a persistent backend and 2 for the memory one.
  EXPECT_EQ(ra->meta_backend_persistence(), GetParam().persistent ? 3 : 2);
  EXPECT_TRUE(ra->meta_backend_healthy());
  EXPECT_EQ(ra->meta_persistence_ready(), GetParam().persistent);
  auto rb = b->register_node(registration("node-b"));
  ASSERT_TRUE(rb.has_value()) << rb.error().display();
  // A retried registration answers the saved outcome.
  auto again = a->register_node(registration("node-a"));
  ASSERT_TRUE(again.has_value());
  // Epoch and expiry are both unchanged, so the retry did not renew the lease.
  EXPECT_EQ(again->lease_epoch(), ra->lease_epoch());
  EXPECT_EQ(again->expires_at_unix_ms(), ra->expires_at_unix_ms());
  // node-b cannot register as node-a.
  auto posing = b->register_node(registration("node-a"));
  ASSERT_FALSE(posing.has_value());
  EXPECT_EQ(posing.error().message(),
            "authenticated node node-b does not match node.node_id node-a");
  // Any trusted node looks up any node.
  v1::LookupNodeRequest look;
  look.set_node_id("node-a");
  auto found = b->lookup_node(look);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->found());
  EXPECT_EQ(found->node().endpoint().grpc_addr(), "127.0.0.1:9000");
  // The node registered one capability, yet the lookup reply lists none.
  EXPECT_EQ(found->node().capabilities_size(), 0);
  // A certificate of the CA that is not listed is refused.
  auto stranger = client_as("stranger");
  v1::PingRequest ping;
  ping.set_node_id("stranger");
  // The stranger passes the TLS handshake, as its certificate is from the right CA, and is refused
  // by the node check. This is also the one Ping counted in the metrics below.
  auto refused = stranger->ping(ping);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "mTLS peer certificate is not trusted for any node");

  // node-b presenting caller_id node-a: refused by every DfsMeta method
  // whose request names a caller.
  int checked = 0;
// Expanded once per DfsMeta method. The descriptor tells at run time whether the request has a
// caller_id, and requests without one are skipped. A method that is not served must still fail,
// but is excused from the exact error.
#define QEL_CHECK_POSING(Method, op, Req, Rep)                                   \
  {                                                                              \
    v1::Req req;                                                                 \
    const auto* field = req.GetDescriptor()->FindFieldByName("caller_id");       \
    if (field != nullptr) {                                                      \
      req.GetReflection()->SetString(&req, field, "node-a");                     \
      auto r = b->op(req);                                                       \
      ++checked;                                                                 \
      ASSERT_FALSE(r.has_value()) << #Method;                                    \
      if (r.error().message().find("is not served here") == std::string::npos) { \
        EXPECT_EQ(r.error().kind(), qel_error::ErrorKind::PermissionDenied)      \
            << #Method << ": " << r.error().display();                           \
        EXPECT_EQ(r.error().message(),                                           \
                  "authenticated node node-b does not match caller_id node-a")   \
            << #Method;                                                          \
      }                                                                          \
    }                                                                            \
  }
  // Sends the calls as node-b. The minimum of 20 below keeps the check from passing because the
  // field was found nowhere.
  QEL_DFS_META_METHODS(QEL_CHECK_POSING)
#undef QEL_CHECK_POSING
  EXPECT_GE(checked, 20);

  // Namespace calls under node-a's own identity.
  auto made = a->mkdir(mkdir_request("node-a", "projects"));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  auto id = lookup_dir(*a, "projects");
  ASSERT_TRUE(id.has_value());
  // The lookup must lead to the same inode that mkdir reported.
  EXPECT_EQ(*id, made->inode().inode_id());
  v1::DfsReadDirRequest list;
  list.set_namespace_id("ns");
  list.set_parent_inode_id("1");
  list.set_limit(16);
  // node-b reads what node-a created: the namespace is shared, and this request names no caller.
  auto page = b->read_dir(list);
  ASSERT_TRUE(page.has_value()) << page.error().display();
  ASSERT_EQ(page->entries_size(), 1);
  EXPECT_EQ(page->entries(0).name(), "projects");

  // A GC call that succeeds is counted among the foundation operations.
  v1::ReleaseDfsGcReferencesRequest release;
  release.set_node_id("node-a");
  // The same session id that registration() made for node-a.
  release.set_session_id("node-a-s1");
  auto released = a->release_gc_references(release);
  ASSERT_TRUE(released.has_value()) << released.error().display();

  // REST.
  auto health = rest_get("/health");
  ASSERT_TRUE(health);
  // Fatal, so that an error body is not handed to the JSON parser, which throws on invalid text.
  ASSERT_EQ(health->status, 200) << health->body;
  auto hj = nlohmann::json::parse(health->body);
  const std::string durability = GetParam().persistent ? "persistent" : "volatile";
  EXPECT_EQ(hj["status"], "ready");
  EXPECT_EQ(hj["role"], "meta");
  EXPECT_EQ(hj["id"], "meta-it");
  EXPECT_EQ(hj["backend_persistence"], durability);
  EXPECT_EQ(hj["durability"], durability);
  EXPECT_EQ(hj["persistent_ready"], GetParam().persistent);
  EXPECT_EQ(hj["physical_power_loss_proven"], false);
  auto pong = rest_get("/v1/ping");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->status, 200);
  EXPECT_EQ(nlohmann::json::parse(pong->body), nlohmann::json({{"message", "pong from meta-it"}}));
  auto stats = rest_get("/v1/store");
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->status, 200) << stats->body;
  auto sj = nlohmann::json::parse(stats->body);
  EXPECT_GT(sj["revision"].get<std::uint64_t>(), 0u);
  // node-a and node-b each registered a session.
  EXPECT_GE(sj["entities"]["node_session"].get<int>(), 2);
  EXPECT_EQ(sj["entities"]["dfs_replication_config"], 1);
  EXPECT_FALSE(sj.contains("gc"));
  auto root = rest_get("/v1/roots/nowhere");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 404);
  EXPECT_NE(root->body.find("root nowhere is not registered"), std::string::npos);
  auto chunk = rest_get("/v1/dfs/chunks/nothing/replication");
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->status, 404) << chunk->body;
  EXPECT_NE(chunk->body.find("DFS chunk placement was not found"), std::string::npos);
  // Every route is GET only: another method is 405, an unknown path 404.
  {
    httplib::Client http("127.0.0.1", rest_port_);
    http.set_read_timeout(10, 0);
    // The root "r" and the chunk "c" do not exist, yet 405 is expected: the method is judged
    // before the object is looked up.
    for (const std::string path : {"/health", "/v1/ping", "/v1/store", "/v1/roots/r", "/metrics",
                                   "/v1/dfs/chunks/c/replication"}) {
      auto posted = http.Post(path, "", "application/json");
      ASSERT_TRUE(posted) << path;
      EXPECT_EQ(posted->status, 405) << path;
      EXPECT_EQ(posted->get_header_value("Allow"), "GET") << path;
      auto deleted = http.Delete(path);
      ASSERT_TRUE(deleted) << path;
      EXPECT_EQ(deleted->status, 405) << path;
    }
    auto unknown = http.Post("/v1/nothing", "", "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
  }
  // Sixty-four clients that send half a request and stop do not keep the
  // listener from answering: pings come back at once, not when the slow
  // ones give up.
  {
    // Keeps the descriptors, so the unfinished requests stay open while the pings run.
    std::vector<int> slow;
    for (int i = 0; i < 64; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(rest_port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      // Half of the clients stop inside the headers, without the blank line that ends them, and
      // half in the middle of the request line, so both reading stages are held up.
      const std::string part = i % 2 == 0 ? "GET /v1/ping HTTP/1.1\r\nX-Slow: 1\r\n" : "GET /v1";
      // MSG_NOSIGNAL turns a connection closed by the server into a failed assertion instead of a
      // SIGPIPE that ends the test program.
      ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(part.size()));
      slow.push_back(fd);
    }
    // The pings run one after another, and each must meet the limit by itself.
    for (int i = 0; i < 5; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto ping = rest_get("/v1/ping");
      const auto took = std::chrono::steady_clock::now() - t0;
      ASSERT_TRUE(ping) << "ping " << i << " unanswered beside slow clients";
      EXPECT_EQ(ping->status, 200);
      // Generous for a loaded machine; without the fix a ping waits for the
      // slow clients' read timeout (seconds).
      EXPECT_LT(took, 2s) << "ping " << i;
    }
    for (int fd : slow) ::close(fd);
  }

  // Metrics: Prometheus text that counts the calls made above.
  auto metrics = rest_get("/metrics");
  ASSERT_TRUE(metrics);
  ASSERT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  const std::string parsed = parse_metrics(metrics->body, dir_);
  // An empty result means that the parser refused the text, which is then shown.
  ASSERT_FALSE(parsed.empty()) << metrics->body;
  // Four calls: node-a, node-b, node-a's retry and node-b posing as node-a. Refused calls count
  // too.
  EXPECT_EQ(sample(parsed, "qel_meta_rpc_requests_total", "qel.meta.v1.Meta/RegisterNode"), 4u);
  EXPECT_EQ(sample(parsed, "qel_meta_rpc_requests_total", "qel.meta.v1.Meta/LookupNode"), 1u);
  // The posing attempt and the mkdir of "projects".
  EXPECT_EQ(sample(parsed, "qel_meta_rpc_requests_total", "qel.meta.v1.DfsMeta/Mkdir"), 2u);
  EXPECT_EQ(sample(parsed, "qel_meta_rpc_requests_total", "qel.meta.v1.DfsMeta/ReadDir"), 1u);
  EXPECT_EQ(sample(parsed, "qel_meta_rpc_requests_total", "qel.meta.v1.Meta/Ping"), 1u);
  // No call so far may have been counted under the label "other".
  EXPECT_EQ(sample(parsed, "qel_meta_rpc_requests_total", "other"), 0u);
  // The GC and repair families, and the GC success in the foundation counter.
  int families = 0;
  // Counts TYPE lines, one per family, so the many samples of a histogram do not add to the sum.
  // Searching on from at + 1 steps past the match just found. The total is exact and changes with
  // every family added under this prefix.
  for (std::size_t at = metrics->body.find("# TYPE qel_meta_dfs_"); at != std::string::npos;
       at = metrics->body.find("# TYPE qel_meta_dfs_", at + 1)) {
    ++families;
  }
  EXPECT_EQ(families, 19) << metrics->body;
  for (const char* family :
       {"# TYPE qel_meta_dfs_gc_generation gauge", "# TYPE qel_meta_dfs_gc_passes_total counter",
        "# TYPE qel_meta_dfs_gc_pass_duration_seconds histogram",
        "# TYPE qel_meta_dfs_repair_placements_checked_total counter"}) {
    EXPECT_NE(metrics->body.find(family), std::string::npos) << family;
  }
  // The one successful release above. It is counted by operation and result here, apart from the
  // per-method RPC counter.
  EXPECT_NE(metrics->body.find("qel_requests_total{component=\"meta\",operation=\"dfs_gc_release\","
                               "result=\"ok\"} 1"),
            std::string::npos)
      << metrics->body;

  // The CA's certificate that is not listed gets CLIENT_PERMISSION_DENIED
  // from every DfsMeta method, naming itself wherever a request names a node.
  int strangers = 0;
// Unlike the posing check, this calls every method, with or without a name field. The type test
// matters because SetString may only be used on a string field.
#define QEL_CHECK_STRANGER(Method, op, Req, Rep)                                         \
  {                                                                                      \
    v1::Req req;                                                                         \
    for (const char* name : {"caller_id", "node_id"}) {                                  \
      if (const auto* f = req.GetDescriptor()->FindFieldByName(name);                    \
          f != nullptr && f->type() == google::protobuf::FieldDescriptor::TYPE_STRING) { \
        req.GetReflection()->SetString(&req, f, "stranger");                             \
      }                                                                                  \
    }                                                                                    \
    auto r = stranger->op(req);                                                          \
    ++strangers;                                                                         \
    ASSERT_FALSE(r.has_value()) << #Method;                                              \
    EXPECT_EQ(r.error().code(), qel_error::code::CLIENT_PERMISSION_DENIED)               \
        << #Method << ": " << r.error().display();                                       \
    EXPECT_EQ(r.error().message(), "mTLS peer certificate is not trusted for any node")  \
        << #Method;                                                                      \
  }
  // The count of 41 is the length of the method list and changes with it. These calls come after
  // the scrape above, so they do not disturb its numbers.
  QEL_DFS_META_METHODS(QEL_CHECK_STRANGER)
#undef QEL_CHECK_STRANGER
  EXPECT_EQ(strangers, 41);

  // GetXattr counts each request whose service operation ran: one value
  // answered, one missing attribute; a request refused before the service
  // (no inode id, or the stranger's above) counts nothing.
  v1::DfsSetXattrRequest set;
  set.set_caller_id("node-a");
  set.set_operation_id("setxattr-1");
  set.mutable_caller()->set_uid(0);
  set.set_inode_id(*id);
  // Nothing has changed the inode since mkdir, so the revision from that reply is still current.
  set.set_expected_inode_revision(made->inode().revision());
  set.set_name("user.k");
  set.set_value("v");
  set.set_mode(v1::DFS_SET_XATTR_MODE_SET);
  auto stored = a->set_xattr(set);
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  v1::DfsGetXattrRequest get;
  get.mutable_caller()->set_uid(0);
  get.set_inode_id(*id);
  get.set_name("user.k");
  auto value = a->get_xattr(get);
  ASSERT_TRUE(value.has_value()) << value.error().display();
  EXPECT_EQ(value->value(), "v");
  get.set_name("user.none");
  // The attribute is missing, so the operation runs and fails: this is the one counted error.
  EXPECT_FALSE(a->get_xattr(get).has_value());
  get.clear_inode_id();
  // Without an inode id the request is refused before the operation runs and adds to neither
  // result.
  EXPECT_FALSE(a->get_xattr(get).has_value());
  // A second scrape is needed, as the first was taken before the attribute calls.
  auto counted = rest_get("/metrics");
  ASSERT_TRUE(counted);
  // Three reads by node-a, but one ok and one error.
  for (const char* line : {"qel_requests_total{component=\"meta\",operation=\"dfs_get_xattr\","
                           "result=\"ok\"} 1",
                           "qel_requests_total{component=\"meta\",operation=\"dfs_get_xattr\","
                           "result=\"error\"} 1"}) {
    EXPECT_NE(counted->body.find(line), std::string::npos) << line << "\n" << counted->body;
  }

  // SIGTERM: the drain's event and status 0.
  EXPECT_EQ(meta->terminate(), 0) << meta->log();
  // The process has ended by now, so the log holds its last events.
  EXPECT_NE(meta->log().find("\"services.stopped\""), std::string::npos);
  // The memory backend keeps nothing across a restart, so its run ends here.
  if (!GetParam().persistent) {
    EXPECT_NE(meta->log().find("\"meta.store.memory_volatile\""), std::string::npos);
    return;
  }

  if (GetParam().redis) {
    EXPECT_NE(meta->log().find("\"meta.store.redis\""), std::string::npos);
    // The log reports the kind of store but must not contain its URL.
    EXPECT_EQ(meta->log().find(redis_->url()), std::string::npos);
  }

  // A restart on the same directory (or Redis server) recovers the
  // namespace.
  meta.reset();
  // The same configuration is used again, so data directory, ports and Redis server are those of
  // the first run.
  auto restarted = start_meta();
  if (HasFatalFailure()) return;
  // A new client connects to the new process.
  auto a2 = client_as("node-a");
  auto again_id = lookup_dir(*a2, "projects");
  ASSERT_TRUE(again_id.has_value());
  // The same inode id shows that the old directory was recovered and not made anew.
  EXPECT_EQ(*again_id, *id);
  EXPECT_EQ(restarted->terminate(), 0);
}

// The last argument names the tests after the backend, for example "LocalFile" in place of an
// index. gtest accepts only letters, digits and underscores there, which limits the names in the
// rows.
INSTANTIATE_TEST_SUITE_P(Backends, MetaServerTest,
                         ::testing::Values(Backend{"LocalFile", "local-file", true},
                                           Backend{"Memory", "memory", false},
                                           Backend{"Redis", "redis", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
