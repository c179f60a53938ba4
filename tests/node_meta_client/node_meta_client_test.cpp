// The node's registration as the metadata server meets it: the real qel-meta
// started on loopback with mutual TLS (certificates made with the openssl
// program), and a small Meta server that answers replies the node refuses.

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/testing/meta_process.h"
#include "qel/meta/v1/dfs_meta.grpc.pb.h"
#include "qel/meta/v1/meta.grpc.pb.h"
#include "qel/meta/v1/owner_roots.pb.h"
#include "src/node/call_deadline/call_deadline.h"
#include "src/node/registration/registration.h"
#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"
#include "src/node/rpc/meta/roots/grpc_root_meta.h"

namespace {

using namespace std::chrono_literals;
namespace reg = qel::node::registration;
namespace code = qel_error::code;
namespace dfs = qel::node::rpc::meta::dfs;
namespace v1 = qel::meta::v1;

using qel_testing::free_loopback_port;

// One qel-meta process with mutual TLS on a fresh directory; node-a and
// node-b are its trusted nodes.
class MetaFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qel-node-meta-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(
        qel_testing::make_certs(QEL_MAKE_CERTS, root_ + "/pki", {"meta", "node-a", "node-b"}));
    port_ = free_loopback_port();
    const std::string config = root_ + "/meta.toml";
    qel_testing::write_meta_config(config, qel_testing::MetaConfig{"meta-node-client",
                                                                   port_,
                                                                   free_loopback_port(),
                                                                   root_ + "/data",
                                                                   "memory",
                                                                   "",
                                                                   root_ + "/pki",
                                                                   {"node-a", "node-b"}});
    const std::string log = root_ + "/meta.log";
    pid_ = qel_testing::spawn_with_log(QEL_META_BINARY, {"--config", config}, log);
    ASSERT_GT(pid_, 0);
    if (qel_testing::wait_for_log_marker(pid_, log, "\"meta.ready\"", 20s) !=
        qel_testing::Startup::kReady) {
      FAIL() << "qel-meta did not become ready: " << qel_testing::file_text(log);
    }
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(root_);
  }
  static std::string pki(const std::string& name) { return root_ + "/pki/" + name; }

  static reg::Attempt attempt_as(const std::string& cert, const std::string& node_id) {
    reg::Attempt a;
    a.endpoint = "https://127.0.0.1:" + std::to_string(port_);
    a.tls = qel_transport::grpc::security::TlsConfig{pki("ca.pem"), pki(cert + ".pem"),
                                                     pki(cert + ".key"), "meta.qel.test", true};
    a.request_timeout = 10s;
    a.descriptor.node_id = node_id;
    a.descriptor.session_id = node_id + "-session";
    a.descriptor.capabilities = {"ownerfs", "dfs"};
    a.descriptor.grpc_addr = "127.0.0.1:9000";
    return a;
  }

  static std::string root_;
  static std::uint16_t port_;
  static pid_t pid_;
};

std::string MetaFixture::root_;
std::uint16_t MetaFixture::port_ = 0;
pid_t MetaFixture::pid_ = -1;

TEST_F(MetaFixture, RegistersWithTheRealServerAndIsRefusedUnderAnotherIdentity) {
  const auto before = std::chrono::steady_clock::now();
  auto first = reg::register_node_blocking(attempt_as("node-a", "node-a"));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_NE(first->lease_epoch, 0u);
  // The server grants more than the node trusts: never beyond 30 s.
  EXPECT_LE(first->live_until, std::chrono::steady_clock::now() + 30s);
  EXPECT_GT(first->live_until, before);
  EXPECT_EQ(first->persistence.kind, reg::MetaPersistenceCapability::Kind::Volatile);
  EXPECT_FALSE(first->persistence.persistent_ready);

  // A heartbeat registers again on a fresh connection.
  auto again = reg::register_node_blocking(attempt_as("node-a", "node-a"));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_NE(again->lease_epoch, 0u);

  // node-b's certificate cannot register node-a.
  auto posing = reg::register_node_blocking(attempt_as("node-b", "node-a"));
  ASSERT_FALSE(posing.has_value());
  EXPECT_NE(posing.error().code(), code::CLIENT_CONNECTION_UNAVAILABLE);

  // Nothing listens: the connection is unavailable.
  auto nowhere = attempt_as("node-a", "node-a");
  nowhere.endpoint = "https://127.0.0.1:" + std::to_string(free_loopback_port());
  nowhere.request_timeout = 2s;
  auto refused = reg::register_node_blocking(nowhere);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().code() == code::CLIENT_CONNECTION_UNAVAILABLE ||
              refused.error().code() == code::CLIENT_DEADLINE_EXCEEDED)
      << refused.error().display();
}

// A Meta server that answers every registration with a fixed reply and keeps
// the request ids it saw.
class FixedMeta final : public qel::meta::v1::Meta::Service {
 public:
  qel::meta::v1::RegisterNodeReply reply;
  std::vector<std::string> ids;
  std::mutex mu;
  ::grpc::Status RegisterNode(::grpc::ServerContext*, const qel::meta::v1::RegisterNodeRequest* req,
                              qel::meta::v1::RegisterNodeReply* out) override {
    std::lock_guard lock(mu);
    ids.push_back(req->request_id());
    *out = reply;
    return ::grpc::Status::OK;
  }
};

TEST(RegistrationReplies, MalformedRepliesAreRefusedAndEveryAttemptHasItsOwnId) {
  FixedMeta service;
  const std::uint16_t port = free_loopback_port();
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port),
                           ::grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);

  reg::Attempt a;
  a.endpoint = "http://127.0.0.1:" + std::to_string(port);
  a.request_timeout = 5s;
  a.descriptor.node_id = "node-a";
  a.descriptor.session_id = "s-42";

  struct Case {
    std::uint64_t epoch;
    std::uint64_t remaining_ms;
    qel_error::code::ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {0, 30000, code::CLIENT_ARGUMENT_INVALID, "Meta returned a zero Node registration epoch"},
      {0, 0, code::CLIENT_ARGUMENT_INVALID, "Meta returned a zero Node registration epoch"},
      {5, 0, code::IO_PERMISSION_DENIED, "Meta Node registration lifetime is missing or expired"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(service.mu);
      service.reply.set_lease_epoch(c.epoch);
      service.reply.set_lease_remaining_ms(c.remaining_ms);
    }
    auto r = reg::register_node_blocking(a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
  std::lock_guard lock(service.mu);
  ASSERT_EQ(service.ids.size(), 3u);
  std::vector<std::uint64_t> numbers;
  for (const auto& id : service.ids) {
    EXPECT_EQ(id.rfind("qel1-", 0), 0u) << id;
    const auto at = id.find("-register-s-42-");
    ASSERT_NE(at, std::string::npos) << id;
    numbers.push_back(std::stoull(id.substr(at + 15)));
  }
  // One process-wide counter: consecutive attempts take consecutive numbers.
  EXPECT_EQ(numbers[1], numbers[0] + 1);
  EXPECT_EQ(numbers[2], numbers[1] + 1);
  server->Shutdown();
}

TEST_F(MetaFixture, DfsNamespaceOperationsRoundTripThroughOneClient) {
  auto registered = reg::register_node_blocking(attempt_as("node-a", "node-a"));
  ASSERT_TRUE(registered.has_value()) << registered.error().display();
  const auto a = attempt_as("node-a", "node-a");
  auto client = dfs::GrpcDfsMeta::connect({a.endpoint, a.tls, 5s});
  ASSERT_TRUE(client.has_value()) << client.error().display();
  auto& c = **client;

  v1::DfsMkdirRequest mk;
  mk.set_caller_id("node-a");
  mk.set_operation_id("mkdir-docs");
  mk.set_namespace_id("ns");
  mk.set_parent_inode_id("1");
  mk.set_name("docs");
  mk.mutable_attributes()->set_mode(040755);
  mk.mutable_caller()->set_uid(0);
  auto made = c.mkdir(mk);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  const std::string id = made->inode().inode_id();

  v1::DfsLookupRequest look;
  look.set_namespace_id("ns");
  look.set_parent_inode_id("1");
  look.set_name("docs");
  auto found = c.lookup(look);
  ASSERT_TRUE(found.has_value()) << found.error().display();
  ASSERT_TRUE(found->found());
  EXPECT_EQ(found->inode().inode_id(), id);

  v1::GetDfsInodeRequest get;
  get.set_inode_id(id);
  auto inode = c.get_inode(get);
  ASSERT_TRUE(inode.has_value()) << inode.error().display();

  v1::DfsReadDirRequest list;
  list.set_namespace_id("ns");
  list.set_parent_inode_id("1");
  list.set_limit(100);
  auto page = c.read_dir_page(list);
  ASSERT_TRUE(page.has_value()) << page.error().display();
  EXPECT_TRUE(page->eof());
  EXPECT_GE(page->entries_size(), 1);

  v1::DfsRenameRequest mv;
  mv.set_caller_id("node-a");
  mv.set_operation_id("rename-docs");
  mv.set_namespace_id("ns");
  mv.set_old_parent_inode_id("1");
  mv.set_old_name("docs");
  mv.set_new_parent_inode_id("1");
  mv.set_new_name("papers");
  mv.set_mode(v1::DFS_RENAME_MODE_NO_REPLACE);
  mv.mutable_caller()->set_uid(0);
  auto moved = c.rename(mv);
  ASSERT_TRUE(moved.has_value()) << moved.error().display();

  v1::DfsRmdirRequest rm;
  rm.set_caller_id("node-a");
  rm.set_operation_id("rmdir-papers");
  rm.set_namespace_id("ns");
  rm.set_parent_inode_id("1");
  rm.set_name("papers");
  rm.mutable_caller()->set_uid(0);
  auto removed = c.rmdir(rm);
  ASSERT_TRUE(removed.has_value()) << removed.error().display();
  auto gone = c.lookup(look);
  ASSERT_TRUE(gone.has_value()) << gone.error().display();
  EXPECT_FALSE(gone->found());

  // The server's refusal comes back as its own error (node-a cannot act as
  // node-b).
  mk.set_caller_id("node-b");
  auto posing = c.mkdir(mk);
  ASSERT_FALSE(posing.has_value());
  EXPECT_EQ(posing.error().kind(), qel_error::ErrorKind::PermissionDenied)
      << posing.error().display();
}

// A DfsMeta server whose Lookup answers found without the inode, after an
// optional stall.
class OddDfsMeta final : public v1::DfsMeta::Service {
 public:
  std::atomic<int> stall_ms{0};
  ::grpc::Status Lookup(::grpc::ServerContext*, const v1::DfsLookupRequest*,
                        v1::DfsLookupReply* out) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms.load()));
    out->set_found(true);
    return ::grpc::Status::OK;
  }
};

TEST(DfsMetaReplies, InvalidReplyIsRefusedAndAnExpiredCallIsCancelled) {
  OddDfsMeta service;
  const std::uint16_t port = free_loopback_port();
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port),
                           ::grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto client =
      dfs::GrpcDfsMeta::connect({"http://127.0.0.1:" + std::to_string(port), std::nullopt, 5s});
  ASSERT_TRUE(client.has_value()) << client.error().display();

  v1::DfsLookupRequest look;
  look.set_namespace_id("ns");
  look.set_parent_inode_id("1");
  look.set_name("x");
  auto invalid = (*client)->lookup(look);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().code(), code::CLIENT_PROTOCOL_VIOLATION);
  EXPECT_EQ(invalid.error().message(), "Meta reply missing DfsLookup.inode");

  // The thread's call deadline, not the 5 s request timeout, bounds the call.
  service.stall_ms = 2000;
  const auto start = std::chrono::steady_clock::now();
  auto late =
      qel::node::call_deadline::within(start + 200ms, [&] { return (*client)->lookup(look); });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code(), code::CLIENT_DEADLINE_EXCEEDED);
  EXPECT_EQ(late.error().message(), "DFS Meta request timed out");
  EXPECT_LT(took, 1500ms);
  server->Shutdown(std::chrono::system_clock::now() + 3s);
}

TEST_F(MetaFixture, OwnerRootClientCallsTheRealServer) {
  const auto a = attempt_as("node-a", "node-a");
  auto client = qel::node::rpc::meta::roots::GrpcRootMeta::connect({a.endpoint, a.tls, 5s});
  ASSERT_TRUE(client.has_value()) << client.error().display();
  v1::LookupRootRequest look;
  look.set_request_id("lookup-1");
  look.set_root_id("nowhere");
  auto found = (*client)->lookup_root(look);
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_FALSE(found->found());

  // The server's refusal arrives as its own coded error.
  v1::AcquireRootRequest acquire;
  acquire.set_request_id("acquire-1");
  acquire.set_root_id("nowhere");
  acquire.set_requester_node_id("node-a");
  acquire.set_session_id("node-a-session");
  auto refused = (*client)->acquire_root(acquire);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().code(), code::CLIENT_REMOTE_STATUS) << refused.error().display();
  EXPECT_NE(refused.error().code(), code::CLIENT_PROTOCOL_VIOLATION) << refused.error().display();
}

}  // namespace
