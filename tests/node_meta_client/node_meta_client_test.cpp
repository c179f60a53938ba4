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
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/testing/meta_process.h"
#include "qel/meta/v1/dfs_meta.grpc.pb.h"
#include "qel/meta/v1/meta.grpc.pb.h"
#include "qel/meta/v1/owner_roots.grpc.pb.h"
#include "src/node/bridge/bridge.h"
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
namespace ddfs = qel::dfs;
namespace port = qel::node::vfs::dfs::meta_port;

using qel_testing::free_loopback_port;

// A plain-text gRPC server on a free loopback port serving one service; it
// sends messages of any size.
struct LoopbackServer {
  std::uint16_t listen_port = 0;
  std::unique_ptr<::grpc::Server> server;
  explicit LoopbackServer(::grpc::Service* service) : listen_port(free_loopback_port()) {
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(listen_port),
                             ::grpc::InsecureServerCredentials());
    // Minus one removes the limit on what the server may send, which the layout reply of 40000
    // extents further down depends on.
    builder.SetMaxSendMessageSize(-1);
    builder.RegisterService(service);
    // BuildAndStart returns null when the server cannot start, for example because the port was
    // taken in the meantime. Tests therefore assert on server before they use the endpoint.
    server = builder.BuildAndStart();
  }
  // The http scheme matches the insecure credentials above. Clients of this server are built
  // without a TLS configuration.
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(listen_port); }
};

// One qel-meta process with mutual TLS on a fresh directory; node-a and
// node-b are its trusted nodes.
class MetaFixture : public ::testing::Test {
 protected:
  // Runs once for all tests of the fixture, so they share one server and whatever state earlier
  // tests left in it. Each test registers node-a for itself and does not count on another test
  // having run.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qel-node-meta-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(
        qel_testing::make_certs(QEL_MAKE_CERTS, root_ + "/pki", {"meta", "node-a", "node-b"}));
    port_ = free_loopback_port();
    const std::string config = root_ + "/meta.toml";
    // The memory store chosen here is the reason why the registration test expects the Volatile
    // kind and persistent_ready false.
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
    // pid_ is -1 until a process was started, and kill with -1 would signal every process this
    // user may signal, so the guard must stay.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // The directory goes only after the server was killed and reaped, so nothing can write into it
    // during the removal.
    std::filesystem::remove_all(root_);
  }
  static std::string pki(const std::string& name) { return root_ + "/pki/" + name; }

  // The certificate and the claimed node id are separate arguments, so that a test can present one
  // node's certificate while naming another node. The session id is derived from the node id:
  // node-a gives node-a-session, which later tests expect to read back.
  static reg::Attempt attempt_as(const std::string& cert, const std::string& node_id) {
    reg::Attempt a;
    a.endpoint = "https://127.0.0.1:" + std::to_string(port_);
    a.tls = qel_transport::grpc::security::TlsConfig{pki("ca.pem"), pki(cert + ".pem"),
                                                     pki(cert + ".key"), "meta.qel.test", true};
    a.request_timeout = 10s;
    a.descriptor.node_id = node_id;
    a.descriptor.session_id = node_id + "-session";
    a.descriptor.capabilities = {"ownerfs", "dfs"};
    // Nothing in these tests listens at this address. It is registered as data, and the owner-root
    // test reads it back through lookup_node_location.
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
  // Taken before the call, so that a grant which had already run out when it was made would fail
  // the comparison with live_until below.
  const auto before = qel::clock::system_clock()->steady_now();
  auto first = reg::register_node_blocking(attempt_as("node-a", "node-a"));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // Zero is not a valid epoch: the test of malformed replies below shows that the node refuses it.
  EXPECT_NE(first->lease_epoch, 0u);
  // The server grants more than the node trusts: never beyond 30 s.
  EXPECT_LE(first->live_until, qel::clock::system_clock()->steady_now() + 30s);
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
  // The failure must come from the identity. A connection that could not be made would also leave
  // posing without a value, so that code is ruled out.
  EXPECT_NE(posing.error().code(), code::CLIENT_CONNECTION_UNAVAILABLE);

  // Nothing listens: the connection is unavailable.
  auto nowhere = attempt_as("node-a", "node-a");
  // The port was just found free and no server is started on it, so there is no peer to answer.
  nowhere.endpoint = "https://127.0.0.1:" + std::to_string(free_loopback_port());
  nowhere.request_timeout = 2s;
  auto refused = reg::register_node_blocking(nowhere);
  ASSERT_FALSE(refused.has_value());
  // Two codes are accepted, because a failed connection may be reported as such or the attempt may
  // last until its 2 s run out.
  EXPECT_TRUE(refused.error().code() == code::CLIENT_CONNECTION_UNAVAILABLE ||
              refused.error().code() == code::CLIENT_DEADLINE_EXCEEDED)
      << refused.error().display();
}

// A Meta server that answers every registration with a fixed reply and keeps
// the request ids it saw.
class FixedMeta final : public qel::meta::v1::Meta::Service {
 public:
  // The handler runs on a gRPC thread while the test thread changes reply and reads ids, so both
  // are touched under mu.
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
  LoopbackServer loopback(&service);
  ASSERT_TRUE(loopback.server);

  // The descriptor leaves out capabilities and address, since this server looks at nothing but the
  // request id. The session s-42 reappears inside that id and is searched for below.
  reg::Attempt a;
  a.endpoint = loopback.endpoint();
  a.request_timeout = 5s;
  a.descriptor.node_id = "node-a";
  a.descriptor.session_id = "s-42";

  struct Case {
    std::uint64_t epoch;
    std::uint64_t remaining_ms;
    qel_error::code::ErrorCode code;
    const char* message;
  };
  // The second row has both fields zero and still expects the epoch's message, which fixes the
  // order of the checks: first the epoch, then the lifetime.
  const Case cases[] = {
      {0, 30000, code::CLIENT_ARGUMENT_INVALID, "Meta returned a zero Node registration epoch"},
      {0, 0, code::CLIENT_ARGUMENT_INVALID, "Meta returned a zero Node registration epoch"},
      {5, 0, code::IO_PERMISSION_DENIED, "Meta Node registration lifetime is missing or expired"},
  };
  for (const Case& c : cases) {
    {
      // The lock ends with this block, before the blocking call. RegisterNode takes the same
      // mutex, so holding it any longer would stall the handler until the client's 5 s ran out.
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
  // Three cases give exactly three ids, so a refused reply is not followed by a silent second
  // attempt.
  ASSERT_EQ(service.ids.size(), 3u);
  std::vector<std::uint64_t> numbers;
  for (const auto& id : service.ids) {
    EXPECT_EQ(id.rfind("qel1-", 0), 0u) << id;
    const auto at = id.find("-register-s-42-");
    ASSERT_NE(at, std::string::npos) << id;
    // The marker -register-s-42- is 15 characters long, so at + 15 is where the number starts: an
    // id ending in -register-s-42-7 gives 7. A longer or shorter session id needs another offset.
    numbers.push_back(std::stoull(id.substr(at + 15)));
  }
  // One process-wide counter: consecutive attempts take consecutive numbers.
  EXPECT_EQ(numbers[1], numbers[0] + 1);
  EXPECT_EQ(numbers[2], numbers[1] + 1);
  // The lock on service.mu is still held here. That cannot block the shutdown, because all three
  // calls have returned and no handler is waiting for it.
  loopback.server->Shutdown();
}

// A Meta server that accepts every registration and keeps the capability
// lists it was sent.
class RecordingMeta final : public qel::meta::v1::Meta::Service {
 public:
  ::grpc::Status RegisterNode(::grpc::ServerContext*, const qel::meta::v1::RegisterNodeRequest* req,
                              qel::meta::v1::RegisterNodeReply* out) override {
    {
      // The lock is released before notify_all, so the woken test thread can take the mutex at
      // once.
      std::lock_guard lock(mu);
      seen.emplace_back(req->node().capabilities().begin(), req->node().capabilities().end());
    }
    cv.notify_all();
    out->set_node_id(req->node().node_id());
    // A nonzero epoch and a nonzero lifetime are needed for the node to accept the reply, as the
    // table of malformed replies above shows.
    out->set_lease_epoch(1);
    out->set_lease_remaining_ms(30000);
    out->set_meta_backend_persistence(qel::meta::v1::META_BACKEND_PERSISTENCE_PERSISTENT);
    out->set_meta_backend_healthy(true);
    out->set_meta_persistence_ready(true);
    return ::grpc::Status::OK;
  }
  std::mutex mu;
  std::condition_variable cv;
  // Gets one entry per RegisterNode call, so a node that registers again adds another. The test
  // looks at the first entry only.
  std::vector<std::vector<std::string>> seen;
};

// The running qel-node registers the file systems it serves: a node with
// the DFS says "dfs".
TEST(NodeRegistration, TheRunningNodeSendsTheCapabilitiesOfWhatItServes) {
  RecordingMeta service;
  LoopbackServer loopback(&service);
  ASSERT_TRUE(loopback.server);
  char tmpl[] = "/tmp/qel-node-caps-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string log = dir + "/node.log";
  const pid_t pid = qel_testing::spawn_with_log(
      QEL_NODE_BINARY,
      {"--id", "node-a", "--fs", "dfs", "--data-dir", dir + "/data", "--uds-path",
       dir + "/local.sock", "--grpc-listen", "127.0.0.1:" + std::to_string(free_loopback_port()),
       "--rest-listen", "127.0.0.1:" + std::to_string(free_loopback_port()), "--meta-endpoint",
       loopback.endpoint()},
      log);
  ASSERT_GT(pid, 0);
  std::vector<std::string> first;
  {
    std::unique_lock lock(service.mu);
    // The predicate is tested before waiting, so a registration that arrived earlier is not
    // missed. On timeout the result is the predicate's last value, here false.
    const bool registered = service.cv.wait_for(lock, 30s, [&] { return !service.seen.empty(); });
    if (registered) first = service.seen.front();
    // Released before the child is killed and waited for, so that a handler serving another
    // registration is not held up by this thread.
    lock.unlock();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Asserted only after the child was killed and reaped. A failed ASSERT returns from the test
    // at once, and placed earlier it would leave the node running.
    ASSERT_TRUE(registered) << qel_testing::file_text(log);
  }
  // The comparison is with the whole list: an additional capability fails the test just as a
  // missing one does.
  EXPECT_EQ(first, std::vector<std::string>{"dfs"});
  loopback.server->Shutdown();
  std::filesystem::remove_all(dir);
}

// Every operation of the metadata port through one client against the real
// server: each row runs one operation and checks what the server answered.
TEST_F(MetaFixture, EveryPortOperationRoundTripsThroughOneClient) {
  // The client below acts as node-a with the session node-a-session, the same pair that is
  // registered here. The epoch from this reply is used again by the read-cache calls near the end.
  auto registered = reg::register_node_blocking(attempt_as("node-a", "node-a"));
  ASSERT_TRUE(registered.has_value()) << registered.error().display();
  const auto a = attempt_as("node-a", "node-a");
  auto client =
      dfs::GrpcDfsMeta::connect({a.endpoint, a.tls, 5s, "node-a", "node-a-session", "ns"});
  ASSERT_TRUE(client.has_value()) << client.error().display();
  auto& c = **client;
  // Only the awaitable calls need this runtime: block_on runs them on its threads while the test
  // thread waits. The plain calls are made directly from the test thread.
  auto runtime = qel::node::runtime::Runtime::create({qel::node::runtime::Kind::MultiThread, 2});
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  const auto handle = runtime->handle();

  const ddfs::InodeId root("1");
  const ddfs::CallerContext caller{};
  ddfs::InodeAttributes dir_mode;
  // Octal with the file type included: 040000 marks a directory and 0755 are its permissions. In
  // the same way 0100644 below is a regular file with 0644.
  dir_mode.mode = 040755;
  ddfs::InodeAttributes file_mode;
  file_mode.mode = 0100644;
  file_mode.nlink = 1;
  int next_op = 0;
  // Each call counts up, giving op-1, op-2 and so on, so no two mutations in this test share an
  // operation id.
  const auto op = [&] { return ddfs::OperationId("op-" + std::to_string(++next_op)); };
  const auto name = [](std::string_view n) { return ddfs::Bytes(n.begin(), n.end()); };

  // State the rows hand on to each other.
  ddfs::InodeRecord dir, file, link_target;
  // Replaced by create, open_write and renew_write_lease in turn. The rows that write use the
  // latest one, so a row that obtains a lease has to store it here.
  ddfs::WriteLease lease;

  struct Row {
    const char* op;
    // The closures capture the test's locals by reference, so a row sees what earlier rows stored
    // when it runs, not what was there when the table was built.
    std::function<qel_error::Status()> run;
  };
  // Drops the value and keeps only success or the error, so that operations with different result
  // types fit one Row signature.
  const auto ok = [](auto r) -> qel_error::Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // A refusal from the server itself is a round trip too: its own code.
  const auto refused = [](auto r) -> qel_error::Status {
    // A success fails the row here, because the caller expects the server to say no.
    if (r) return qel_error::fail(code::CLIENT_REMOTE_STATUS, "expected a refusal");
    const auto k = r.error().code();
    // These codes do not count as the server's own verdict: for example a malformed reply, a call
    // that ran out of time, or one refused on a runtime thread. They are handed back as failures
    // of the row.
    if (k == code::CLIENT_REMOTE_STATUS || k == code::CLIENT_PROTOCOL_VIOLATION ||
        k == code::CLIENT_DEADLINE_EXCEEDED || k == code::CLIENT_WORKER_FAILED)
      return std::unexpected(r.error());
    return {};
  };
  // The rows run from top to bottom and build on each other: mkdir makes the directory, create
  // fills it, and unlink and rmdir take it down. Moving a row changes the revisions, link counts
  // and directory entries that later rows expect.
  const Row rows[] = {
      {"mkdir",
       [&] {
         auto r = c.mkdir(op(), root, name("docs"), dir_mode, caller);
         if (r) dir = *r;
         return ok(r);
       }},
      {"create",
       [&] {
         auto r = c.create(op(), dir.inode_id, name("a.txt"), file_mode);
         // create returns the inode together with a write lease, so the file can be written
         // without a separate open_write. The lease must name this client's node and session.
         if (r) {
           file = r->inode;
           lease = r->lease;
           EXPECT_EQ(r->lease.owner_node_id, "node-a");
           EXPECT_EQ(r->lease.owner_session_id, "node-a-session");
         }
         return ok(r);
       }},
      {"lookup",
       [&] {
         auto r = c.lookup(dir.inode_id, name("a.txt"));
         if (r) {
           EXPECT_TRUE(r->has_value());
           if (*r) {
             EXPECT_EQ((*r)->inode_id, file.inode_id);
           }
         }
         // A name that does not exist is a successful answer with an empty optional, not an error,
         // so the two levels of the result are checked separately.
         auto none = c.lookup(dir.inode_id, name("nothing"));
         if (none) {
           EXPECT_FALSE(none->has_value());
         }
         return ok(r);
       }},
      {"get_inode", [&] { return ok(c.get_inode(file.inode_id)); }},
      {"open_write",
       [&] {
         auto r = c.open_write(file.inode_id);
         // The earlier lease from create is given up for the one returned here, even though both
         // belong to the same node.
         if (r) lease = r->lease;
         return ok(r);
       }},
      {"resolve_lock_authority", [&] { return ok(c.resolve_lock_authority(file.inode_id)); }},
      {"resolve_write_authority", [&] { return ok(c.resolve_write_authority(file.inode_id)); }},
      {"observe_write_authority",
       [&] {
         auto r = c.observe_write_authority(file.inode_id);
         if (r) {
           EXPECT_EQ(r->lease.owner_node_id, "node-a");
         }
         return ok(r);
       }},
      {"resolve_write_authority_async",
       [&] {
         // The result has two layers: the outer one tells whether the bridge could run the
         // coroutine, the inner one what the call answered. value() opens the outer layer and
         // throws if it holds an error. The lambda captures nothing and gets its inputs as
         // parameters, because parameters are copied into the coroutine frame while captures live
         // only as long as the closure object.
         return ok(qel::node::bridge::block_on<dfs::GrpcDfsMeta::Result<port::InodeWithLease>>(
                       handle,
                       [](dfs::GrpcDfsMeta* m, ddfs::InodeId id)
                           -> asio::awaitable<
                               qel_error::Result<dfs::GrpcDfsMeta::Result<port::InodeWithLease>>> {
                         auto inner = m->resolve_write_authority_async(std::move(id));
                         auto r = co_await std::move(inner);
                         co_return r;
                       }(&c, file.inode_id))
                       .value());
       }},
      {"renew_write_lease",
       [&] {
         auto r = c.renew_write_lease(lease);
         // The renewed lease replaces the old one, because the metadata sync and the commit below
         // present it to the server.
         if (r) lease = *r;
         return ok(r);
       }},
      {"sync_inode_metadata",
       [&] {
         // The revision and head are read fresh, since file still holds the record from create and
         // may be behind. If the read fails, its error becomes the row's result.
         auto current = c.get_inode(file.inode_id);
         if (!current) return ok(current);
         port::SyncInodeMetadata sync;
         sync.operation_id = op();
         sync.inode_id = file.inode_id;
         sync.write_lease = lease;
         sync.expected_inode_revision = current->revision;
         sync.expected_head_version_id = current->head_version_id;
         sync.metadata_delta.mode = ddfs::CommitMetadataMode::Full;
         sync.metadata_delta.mtime_unix_ms = 1234;
         sync.metadata_delta.ctime_unix_ms = 1234;
         auto r = c.sync_inode_metadata(sync);
         if (r) {
           // 1234 was sent as both times, so reading it back shows that the explicit value was
           // stored and not the server's clock.
           EXPECT_EQ(r->attributes.mtime_unix_ms, 1234u);
         }
         return ok(r);
       }},
      {"commit_file_version",
       [&] {
         // An empty version without chunks: the server judges it.
         auto current = c.get_inode(file.inode_id);
         // The expected revision and head must describe the inode as it is now. The sync row just
         // before this one changed the inode, so the record kept in file is not used.
         if (!current) return ok(current);
         ddfs::CommitFileVersion commit;
         commit.operation_id = op();
         commit.inode_id = file.inode_id;
         commit.write_lease = lease;
         commit.expected_inode_revision = current->revision;
         commit.expected_head_version = current->head_version_id;
         commit.file_version.id = ddfs::FileVersionId("v-empty");
         commit.file_version.inode_id = file.inode_id;
         commit.file_version.layout_root = ddfs::LayoutRootId("l-empty");
         // The same id as file_version.layout_root above, so that the version and the layout sent
         // with it belong together.
         commit.layout_root.id = ddfs::LayoutRootId("l-empty");
         auto r = c.commit_file_version(commit);
         // Both answers pass. If the server accepts, file takes the committed record and its new
         // head; if it refuses, the error must carry the server's own code and file keeps its old
         // head. Later rows test file.head_version_id to follow either path.
         if (r) {
           file = *r;
           return qel_error::Status{};
         }
         return refused(r);
       }},
      {"get_file_version",
       [&] {
         // Without a committed version there is nothing to fetch, so an unknown id is asked for
         // and a refusal is what passes.
         if (!file.head_version_id) return refused(c.get_file_version(ddfs::FileVersionId("none")));
         return ok(c.get_file_version(*file.head_version_id));
       }},
      {"get_file_version_async",
       [&] {
         auto version = file.head_version_id.value_or(ddfs::FileVersionId("none"));
         auto r = qel::node::bridge::block_on<dfs::GrpcDfsMeta::Result<port::VersionWithLayout>>(
             handle,
             [](dfs::GrpcDfsMeta* m, ddfs::FileVersionId v)
                 -> asio::awaitable<
                     qel_error::Result<dfs::GrpcDfsMeta::Result<port::VersionWithLayout>>> {
               auto inner = m->get_file_version_async(std::move(v));
               auto r = co_await std::move(inner);
               co_return r;
             }(&c, version));
         // An outer error means that the coroutine itself could not be run and fails the row. Only
         // the inner result is judged by whether a version exists.
         if (!r) return ok(r);
         return file.head_version_id ? ok(*r) : refused(*r);
       }},
      {"lookup_node_location",
       [&] {
         auto r = c.lookup_node_location("node-a");
         if (r) {
           EXPECT_EQ(r->node_id, "node-a");
         }
         auto unknown = c.lookup_node_location("node-z");
         // An unregistered node is an error for this call, unlike lookup above, where a missing
         // name is an empty success.
         EXPECT_FALSE(unknown.has_value());
         return ok(r);
       }},
      {"current_node_session",
       [&] {
         auto r = c.current_node_session("node-a");
         if (r) {
           EXPECT_EQ(*r, "node-a-session");
         }
         return ok(r);
       }},
      {"current_node_session_async",
       [&] {
         auto r = qel::node::bridge::block_on<dfs::GrpcDfsMeta::Result<std::string>>(
             handle,
             [](dfs::GrpcDfsMeta* m, std::string id)
                 -> asio::awaitable<qel_error::Result<dfs::GrpcDfsMeta::Result<std::string>>> {
               auto inner = m->current_node_session_async(std::move(id));
               auto r = co_await std::move(inner);
               co_return r;
             }(&c, "node-a"));
         if (!r) return ok(r);
         if (*r) {
           // Two dereferences: the first opens the bridge's result, the second the call's own.
           EXPECT_EQ(**r, "node-a-session");
         }
         return ok(*r);
       }},
      {"read_dir_page",
       [&] {
         auto r = c.read_dir_page(dir.inode_id, {}, 100);
         if (r) {
           EXPECT_TRUE(r->end);
           // Only a.txt is in the directory at this point, because the rows that add b.txt, ln,
           // fifo and lazy come later. One entry is well below the limit of 100, so the first page
           // is also the last.
           EXPECT_EQ(r->entries.size(), 1u);
         }
         return ok(r);
       }},
      {"link",
       [&] {
         auto current = c.get_inode(file.inode_id);
         if (!current) return ok(current);
         auto r =
             c.link(op(), file.inode_id, current->revision, dir.inode_id, name("b.txt"), caller);
         if (r) {
           // The file was created with a link count of 1, and the second name b.txt raises it to
           // 2.
           EXPECT_EQ(r->attributes.nlink, 2u);
         }
         return ok(r);
       }},
      {"symlink",
       [&] {
         ddfs::SymlinkRequest s;
         s.caller_id = "node-a";
         s.operation_id = op();
         s.namespace_id = ddfs::NamespaceId("ns");
         s.parent_inode_id = dir.inode_id;
         s.name = name("ln");
         s.target = name("a.txt");
         // 0120000 is the type of a symbolic link and 0777 its permissions.
         s.attributes.mode = 0120777;
         auto r = c.symlink(s);
         // Despite its name, link_target keeps the record of the link itself. read_link below
         // needs that inode id.
         if (r) link_target = *r;
         return ok(r);
       }},
      {"mknod",
       [&] {
         ddfs::MknodRequest m;
         m.caller_id = "node-a";
         m.operation_id = op();
         m.namespace_id = ddfs::NamespaceId("ns");
         m.parent_inode_id = dir.inode_id;
         m.name = name("fifo");
         m.kind = ddfs::SpecialNode::Fifo{};
         // 010000 is the type of a FIFO, in agreement with the kind set above, and 0644 are its
         // permissions.
         m.attributes.mode = 010644;
         auto r = c.mknod(m);
         if (r) {
           EXPECT_NE(r->kind.special(), nullptr);
         }
         return ok(r);
       }},
      {"read_link",
       [&] {
         auto r = c.read_link({link_target.inode_id, ddfs::NamespaceId("ns")});
         if (r) {
           // The stored target comes back as the bytes given to symlink. It is not resolved to the
           // inode of a.txt.
           EXPECT_EQ(*r, name("a.txt"));
         }
         return ok(r);
       }},
      {"set_inode_attributes",
       [&] {
         auto current = c.get_inode(file.inode_id);
         if (!current) return ok(current);
         port::SetInodeAttributesRequest set;
         set.operation_id = op();
         set.inode_id = file.inode_id;
         // The link row changed this inode's link count, so the revision is read again just before
         // it is used.
         set.expected_inode_revision = current->revision;
         set.update.mode = 0100600;
         auto r = c.set_inode_attributes(set);
         if (r) {
           // The mask removes the file type bits, so 0100600 is compared as 0600.
           EXPECT_EQ(r->attributes.mode & 0777, 0600u);
         }
         return ok(r);
       }},
      {"set_xattr",
       [&] {
         auto current = c.get_inode(file.inode_id);
         if (!current) return ok(current);
         port::SetXattrRequest set;
         set.operation_id = op();
         set.inode_id = file.inode_id;
         set.expected_inode_revision = current->revision;
         // The attribute does not exist yet, which is what CreateOnly needs. The rows that get,
         // list and remove user.k depend on this one.
         set.mode = port::SetXattrMode::CreateOnly;
         set.name = name("user.k");
         set.value = name("v");
         return ok(c.set_xattr(set));
       }},
      {"get_xattr",
       [&] {
         auto r = c.get_xattr({caller, file.inode_id, name("user.k")});
         if (r) {
           EXPECT_EQ(*r, name("v"));
         }
         return ok(r);
       }},
      {"list_xattr",
       [&] {
         auto r = c.list_xattr({caller, file.inode_id});
         if (r) {
           // user.k is the only attribute set on the file, so the list has one name. This row has
           // to stay ahead of remove_xattr.
           EXPECT_EQ(r->size(), 1u);
         }
         return ok(r);
       }},
      {"remove_xattr",
       [&] {
         auto current = c.get_inode(file.inode_id);
         if (!current) return ok(current);
         port::RemoveXattrRequest rm;
         rm.operation_id = op();
         rm.inode_id = file.inode_id;
         rm.expected_inode_revision = current->revision;
         rm.name = name("user.k");
         auto r = c.remove_xattr(rm);
         if (r) {
           // The call returns the updated inode, so the removal can be checked without another
           // read.
           EXPECT_TRUE(r->xattrs.empty());
         }
         return ok(r);
       }},
      {"restore_file_chunk",
       [&] {
         // No such chunk in the version: the server refuses with its own code.
         ddfs::RestoreFileChunk restore;
         restore.caller_id = "node-a";
         restore.operation_id = op();
         restore.file_version_id = file.head_version_id.value_or(ddfs::FileVersionId("none"));
         restore.write_lease = lease;
         // No chunk is named in the request. The 2 s are this call's own limit, and running into
         // it would fail the row, because a deadline error is not a server refusal.
         return refused(c.restore_file_chunk(restore, 2s));
       }},
      {"bind_lazy_source",
       [&] {
         // A new file is used instead of a.txt, which may already have a committed version. Its id
         // and revision are taken directly from the reply to create.
         auto made = c.create(op(), dir.inode_id, name("lazy"), file_mode);
         if (!made) return ok(made);
         qel::dfs::lazy_source::BindLazySourceRequest bind;
         bind.caller_id = "node-a";
         bind.caller_session_id = "node-a-session";
         bind.operation_id = op();
         bind.inode_id = made->inode.inode_id;
         bind.expected_inode_revision = made->inode.revision;
         bind.source.length = 10;
         bind.source.binding.kind = "test";
         bind.source.binding.payload = name("{}");
         auto r = c.bind_lazy_source(bind);
         // The server may accept or refuse this binding. In the second case refused makes sure
         // that the answer was the server's own.
         return r ? qel_error::Status{} : refused(r);
       }},
      {"rename",
       [&] {
         // b.txt and a.txt are two names of the same inode here, so this renames one hard link
         // onto the other. The rmdir row also unlinks b.txt, and so works whether or not that name
         // is still there.
         auto r =
             c.rename(op(), dir.inode_id, name("b.txt"), dir.inode_id, name("a.txt"), true, caller);
         return ok(r);
       }},
      {"unlink", [&] { return ok(c.unlink(op(), dir.inode_id, name("a.txt"), caller)); }},
      {"rmdir",
       [&] {
         // Not empty: the server refuses; then the tree is emptied and removed.
         auto busy = c.rmdir(op(), root, name("docs"), caller);
         // The names ln, fifo and lazy from earlier rows are still in the directory, so this first
         // removal has to fail.
         EXPECT_FALSE(busy.has_value());
         // The results are ignored, because a name may be missing, either after the rename or
         // because an earlier row failed. The final rmdir is what shows that the directory is
         // empty.
         for (const char* n : {"ln", "fifo", "lazy", "b.txt"})
           (void)c.unlink(op(), dir.inode_id, name(n), caller);
         return ok(c.rmdir(op(), root, name("docs"), caller));
       }},
  };
  std::set<std::string> covered;
  for (const auto& row : rows) {
    auto r = row.run();
    // An EXPECT lets the remaining rows run after a failure. The text after it is evaluated only
    // when the check fails, so error() is not called on a result that has a value.
    EXPECT_TRUE(r.has_value()) << row.op << ": " << r.error().display();
    covered.insert(row.op);
  }
  // The set drops repeated names, so 32 means 32 different operations. Adding a row for another
  // operation means raising this number as well.
  EXPECT_EQ(covered.size(), 32u);

  // The data-plane and read-engine calls beside the port: the server answers
  // each (a refusal of an empty question comes with the server's own code).
  const auto answered = [&](const char* what, auto r) {
    // Success passes as it is. Otherwise the code decides, as in the helper for refusals above,
    // but here the server is free to accept.
    if (r) return;
    const auto k = r.error().code();
    EXPECT_TRUE(k != code::CLIENT_REMOTE_STATUS && k != code::CLIENT_PROTOCOL_VIOLATION &&
                k != code::CLIENT_DEADLINE_EXCEEDED)
        << what << ": " << r.error().display();
  };
  answered("sources_for", c.sources_for({"node-a",
                                         ddfs::NamespaceId("ns"),
                                         file.head_version_id.value_or(ddfs::FileVersionId("v")),
                                         ddfs::LayoutRootId("l-empty"),
                                         {ddfs::ChunkId("missing")}}));
  answered("validate", c.validate({"node-a", registered->lease_epoch, "node-b", {}}));
  answered("sources_for_async", qel::node::bridge::block_on<dfs::ChunkSourcesReply>(
                                    handle, c.sources_for_async({"node-a",
                                                                 ddfs::NamespaceId("ns"),
                                                                 ddfs::FileVersionId("v"),
                                                                 ddfs::LayoutRootId("l-empty"),
                                                                 {ddfs::ChunkId("missing")}})));

  // Read-cache copies: a copy of a chunk the server does not know is refused
  // by the server; copies that are not Ready verified-cache copies on a node
  // are refused before anything is sent; a passed deadline expires the call.
  const auto far = qel::clock::system_clock()->steady_now() + 5s;
  // The receipt repeats the operation id, node and epoch that the publication below carries. The
  // epoch is the one granted by the registration at the top of this test.
  ddfs::ReplicaAck ack;
  ack.operation_id = ddfs::OperationId("cache-publish:1");
  ack.chunk_id = ddfs::ChunkId("missing");
  ack.node_id = "node-a";
  ack.node_epoch = registered->lease_epoch;
  ack.device_id = "dev";
  ack.device_epoch = 1;
  ack.catalog_revision = 1;
  ack.persisted_bytes = 4;
  const dfs::PublishReadCache publication{"node-a",
                                          "node-a-session",
                                          registered->lease_epoch,
                                          "cache-publish:1",
                                          ddfs::NamespaceId("ns"),
                                          ddfs::FileVersionId("v"),
                                          ddfs::LayoutRootId("l-empty"),
                                          ack};
  answered("publish_read_cache", qel::node::bridge::block_on<ddfs::CopyRecord>(
                                     handle, c.publish_read_cache(publication, far)));
  // Turns the receipt into a copy record with the verified-cache role and the Ready state. This
  // record is the valid starting point from which the refused variants below are made.
  auto cached = ddfs::read_cache_copy(ack);
  ASSERT_TRUE(cached.has_value()) << cached.error().display();
  EXPECT_EQ(cached->role, ddfs::CopyRole::VerifiedCache);
  EXPECT_EQ(cached->state, ddfs::CopyState::Ready);
  const auto retire = [&](ddfs::CopyRecord copy, std::chrono::steady_clock::time_point deadline) {
    // The copy is moved in, so each call consumes its own; the callers pass a named record and
    // keep theirs.
    const dfs::RetireReadCache r{"node-a", "node-a-session", registered->lease_epoch,
                                 "cache-retire:1", std::move(copy)};
    return qel::node::bridge::block_on<std::monostate>(
        handle,
        [](dfs::GrpcDfsMeta* m, dfs::RetireReadCache r, std::chrono::steady_clock::time_point d)
            -> asio::awaitable<qel_error::Result<std::monostate>> {
          auto call = m->retire_read_cache(std::move(r), d);
          auto done = co_await std::move(call);
          // Success carries nothing that the test needs, so it becomes a monostate and block_on
          // still has a value type to return. An error is passed on unchanged.
          if (!done) co_return std::unexpected(done.error());
          co_return std::monostate{};
        }(&c, r, deadline));
  };
  answered("retire_read_cache", retire(*cached, far));
  // Each of the three variants changes one field of the valid copy, so the refusal can be traced
  // to that field.
  ddfs::CopyRecord external = *cached;
  external.location = ddfs::CopyLocation::External{"store", "key", "rev"};
  ddfs::CopyRecord durable = *cached;
  durable.role = ddfs::CopyRole::DurableReplica;
  ddfs::CopyRecord corrupt = *cached;
  corrupt.state = ddfs::CopyState::Corrupt;
  const struct {
    const char* what;
    ddfs::CopyRecord copy;
    // The durable role and the corrupt state expect the same message, so the text alone does not
    // tell which of the two was wrong.
    std::string_view message;
  } local_refusals[] = {
      {"external", external, "read cache retirement requires node copy"},
      {"durable", durable, "read cache retirement requires verified cache"},
      {"corrupt", corrupt, "read cache retirement requires verified cache"},
  };
  for (const auto& row : local_refusals) {
    auto r = retire(row.copy, far);
    // Fatal, because the lines below read error(), which is not allowed on a result that holds a
    // value.
    ASSERT_FALSE(r.has_value()) << row.what;
    EXPECT_EQ(r.error().code(), code::IO_INVALID) << row.what;
    EXPECT_EQ(r.error().message(), row.message) << row.what;
  }
  // One millisecond in the past, so the deadline has expired before either call begins. The
  // publication and the copy are the same ones used above with far, which leaves the deadline as
  // the only difference.
  const auto past = qel::clock::system_clock()->steady_now() - 1ms;
  auto late_publication = qel::node::bridge::block_on<ddfs::CopyRecord>(
      handle, c.publish_read_cache(publication, past));
  ASSERT_FALSE(late_publication.has_value());
  EXPECT_EQ(late_publication.error().code(), code::NODE_TRANSFER_UNAVAILABLE);
  EXPECT_EQ(late_publication.error().message(), "read cache publication expired");
  auto late_retirement = retire(*cached, past);
  ASSERT_FALSE(late_retirement.has_value());
  EXPECT_EQ(late_retirement.error().code(), code::NODE_TRANSFER_UNAVAILABLE);
  EXPECT_EQ(late_retirement.error().message(), "read cache retirement expired");
  // An empty request is enough here: the check is only that the server answers, not what it
  // decides.
  answered("validate_replica_write", c.validate_replica_write({}));
  answered("validate_external_read_grants", c.validate_external_read_grants("node-a", {}));

  // A server refusal arrives as its own error: node-a cannot act as node-b.
  auto posing = dfs::GrpcDfsMeta::connect({a.endpoint, a.tls, 5s, "node-b", "s", "ns"});
  // Connecting as node-b with node-a's certificate succeeds. The mismatch shows only when an
  // operation reaches the server.
  ASSERT_TRUE(posing.has_value());
  auto refusal = (*posing)->mkdir(op(), root, name("x"), dir_mode, caller);
  ASSERT_FALSE(refusal.has_value());
  EXPECT_EQ(refusal.error().kind(), qel_error::ErrorKind::PermissionDenied)
      << refusal.error().display();

  // A blocking operation on a runtime thread is refused and sends nothing.
  auto on_runtime = qel::node::bridge::block_on<qel_error::Error>(
      handle, [](dfs::GrpcDfsMeta* m) -> asio::awaitable<qel_error::Result<qel_error::Error>> {
        // This plain call runs inside a coroutine, on a thread of the runtime, which it would
        // block. The refusal is returned as the coroutine's value, so block_on succeeds and
        // carries it out. Had the call gone through, the other code would make the comparison
        // below fail.
        auto r = m->get_inode(ddfs::InodeId("1"));
        if (r) co_return qel_error::Error::coded(code::CLIENT_REMOTE_STATUS, "ran");
        co_return r.error();
      }(&c));
  ASSERT_TRUE(on_runtime.has_value());
  EXPECT_EQ(on_runtime->code(), code::CLIENT_WORKER_FAILED);
}

// A DfsMeta server whose answers the node must refuse or wait for: Lookup
// answers found without the inode; Mkdir stalls and counts what it applied;
// GetFileVersion answers a layout of `extents` extents.
class OddDfsMeta final : public v1::DfsMeta::Service {
 public:
  // Atomic, because the test thread sets and reads these while the handlers run on gRPC threads.
  std::atomic<int> stall_ms{0};
  std::atomic<int> applied{0};
  std::atomic<int> extents{0};
  ::grpc::Status Lookup(::grpc::ServerContext*, const v1::DfsLookupRequest*,
                        v1::DfsLookupReply* out) override {
    out->set_found(true);
    return ::grpc::Status::OK;
  }
  ::grpc::Status Mkdir(::grpc::ServerContext*, const v1::DfsMkdirRequest*,
                       v1::DfsMkdirReply* out) override {
    // The stall comes before the count, so applied rises only after the waiting client has given
    // up.
    std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms.load()));
    applied.fetch_add(1);
    // Calling the mutable accessor makes the empty attributes present in the reply. GetInode below
    // leaves them out, and the node refuses that.
    out->mutable_inode()->mutable_attributes();
    out->mutable_inode()->set_kind(v1::DFS_INODE_KIND_DIRECTORY);
    return ::grpc::Status::OK;
  }
  ::grpc::Status GetInode(::grpc::ServerContext*, const v1::GetDfsInodeRequest*,
                          v1::GetDfsInodeReply* out) override {
    out->mutable_inode()->set_kind(v1::DFS_INODE_KIND_DIRECTORY);  // no attributes
    return ::grpc::Status::OK;
  }
  ::grpc::Status AuthorizeExternalVersionRead(::grpc::ServerContext* ctx,
                                              const v1::AuthorizeExternalVersionReadRequest*,
                                              v1::AuthorizeExternalVersionReadReply* out) override {
    // The caller's limit is not sent: no grpc-timeout header.
    EXPECT_EQ(ctx->client_metadata().count("grpc-timeout"), 0u);
    out->set_remaining_validity_ms(5001);
    return ::grpc::Status::OK;
  }
  ::grpc::Status ValidateReplicaWrite(::grpc::ServerContext*,
                                      const v1::ValidateDfsReplicaWriteRequest*,
                                      v1::ValidateDfsReplicaWriteReply* out) override {
    // One byte short of the 32 that the node requires of a digest.
    out->mutable_grant()->set_content_digest(std::string(31, 'd'));
    return ::grpc::Status::OK;
  }
  ::grpc::Status PublishReadCache(::grpc::ServerContext*, const v1::PublishDfsReadCacheRequest*,
                                  v1::PublishDfsReadCacheReply* out) override {
    // A fixed id that does not belong to the copy the test publishes, so the node can notice the
    // mismatch.
    out->set_copy_id("cache:another");
    return ::grpc::Status::OK;
  }
  ::grpc::Status GetFileVersion(::grpc::ServerContext*, const v1::GetFileVersionRequest* req,
                                v1::GetFileVersionReply* out) override {
    out->mutable_version()->set_version_id(req->version_id());
    auto* layout = out->mutable_layout();
    for (int i = 0; i < extents.load(); ++i) {
      auto* e = layout->add_inline_extents();
      // Extents lie end to end: number 2 starts at 8388608. The cast comes before the
      // multiplication because a 32-bit int would overflow from i = 512 on.
      e->set_file_offset(static_cast<std::uint64_t>(i) * 4194304);
      e->set_length(4194304);
      // The long id makes the reply big: 40000 extents with 120 bytes each are 4800000 bytes of
      // ids alone, more than the 4194304 bytes of a 4 MiB limit.
      e->set_chunk_id(std::string(120, 'c'));
    }
    return ::grpc::Status::OK;
  }
};

TEST(DfsMetaReplies, InvalidRepliesAreRefusedAndExpiredCallsCancelled) {
  OddDfsMeta service;
  LoopbackServer loopback(&service);
  ASSERT_TRUE(loopback.server);
  auto client =
      dfs::GrpcDfsMeta::connect({loopback.endpoint(), std::nullopt, 5s, "node-a", "s", "ns"});
  ASSERT_TRUE(client.has_value()) << client.error().display();
  const ddfs::Bytes x{'x'};

  auto invalid = (*client)->lookup(ddfs::InodeId("1"), x);
  ASSERT_FALSE(invalid.has_value());
  // The server answered with status OK, so the refusal comes from the node's own check of the
  // reply.
  EXPECT_EQ(invalid.error().code(), code::CLIENT_PROTOCOL_VIOLATION);
  EXPECT_EQ(invalid.error().message(), "Meta reply missing DfsLookup.inode");
  auto no_attributes = (*client)->get_inode(ddfs::InodeId("1"));
  ASSERT_FALSE(no_attributes.has_value());
  EXPECT_EQ(no_attributes.error().message(), "Meta reply missing DfsInodeRecord.attributes");

  // The thread's call deadline, not the 5 s request timeout, bounds the
  // call. The mutation's outcome is in doubt: the server applies it after
  // the node gave up.
  service.stall_ms = 1000;
  // One start time serves both the deadline and the measurement, so took is counted from the same
  // moment as the 200 ms.
  const auto start = qel::clock::system_clock()->steady_now();
  auto late = qel::node::call_deadline::within(start + 200ms, [&] {
    return (*client)->mkdir(ddfs::OperationId("op"), ddfs::InodeId("1"), x, {}, {});
  });
  const auto took = qel::clock::system_clock()->steady_now() - start;
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code(), code::CLIENT_DEADLINE_EXCEEDED);
  EXPECT_EQ(late.error().message(), "DFS Meta request timed out");
  // 900 ms lies between the 200 ms deadline and the server's 1000 ms stall. A slow machine has
  // some room, but a node that waited for the reply would fail.
  EXPECT_LT(took, 900ms);
  // Waits up to 3 s, in 300 steps of 10 ms, for the stalled handler to finish. The exact count of
  // 1 below also shows that no second Mkdir had been applied by then.
  for (int i = 0; i < 300 && service.applied.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service.applied.load(), 1);

  // External reads: a validity past the bound is refused; a server without
  // the current-read method answers that it does not offer it.
  auto validity = (*client)->authorize_external_version_read({});
  // The server granted 5001 ms. The node refuses the whole grant and does not shorten it to the
  // bound.
  ASSERT_FALSE(validity.has_value());
  EXPECT_EQ(validity.error().message(),
            "external version read validity exceeds the supported bound");
  // OddDfsMeta does not override this method, so the generated base class answers UNIMPLEMENTED.
  // The client turns that into an ordinary result with the Unsupported outcome, and callers must
  // look at the outcome and not only at has_value.
  auto current = (*client)->authorize_current_external_read({});
  ASSERT_TRUE(current.has_value()) << current.error().display();
  EXPECT_EQ(current->outcome, dfs::CurrentExternalRead::Outcome::Unsupported);

  auto short_digest = (*client)->validate_replica_write({});
  ASSERT_FALSE(short_digest.has_value());
  EXPECT_EQ(short_digest.error().message(), "DfsReplicaWriteGrant digest must contain 32 bytes");

  // A publication answered with another copy's id is refused, although the
  // server may have recorded it.
  auto runtime = qel::node::runtime::Runtime::create({qel::node::runtime::Kind::MultiThread, 1});
  // publish_read_cache returns an awaitable, so this test needs a runtime too. One thread is
  // enough for the single call.
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  dfs::PublishReadCache publication;
  publication.operation_id = "cache-publish:1";
  // Set to the same id as the publication, so that the id in the server's answer is what differs.
  publication.receipt.operation_id = ddfs::OperationId("cache-publish:1");
  publication.receipt.chunk_id = ddfs::ChunkId("c");
  publication.receipt.node_id = "node-a";
  publication.receipt.device_id = "dev";
  auto other = qel::node::bridge::block_on<ddfs::CopyRecord>(
      runtime->handle(),
      (*client)->publish_read_cache(publication, qel::clock::system_clock()->steady_now() + 5s));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code(), code::CLIENT_PROTOCOL_VIOLATION);
  EXPECT_EQ(other.error().message(), "read cache publication identity differs");

  // A layout reply past gRPC's default 4 MiB receive limit still arrives.
  service.extents = 40000;
  auto big = (*client)->get_file_version(ddfs::FileVersionId("v"));
  ASSERT_TRUE(big.has_value()) << big.error().display();
  // The exact count shows that the large reply was decoded completely.
  EXPECT_EQ(big->layout.inline_extents.size(), 40000u);
  // The deadline bounds the wait for handlers that are still running; after 3 s the server cancels
  // the calls that remain.
  loopback.server->Shutdown(std::chrono::system_clock::now() + 3s);
}

TEST_F(MetaFixture, OwnerRootClientCallsTheRealServer) {
  // The server may hold a registration from another test of this fixture, but this test can also
  // run alone, so it registers for itself.
  auto registered = reg::register_node_blocking(attempt_as("node-a", "node-a"));
  ASSERT_TRUE(registered.has_value()) << registered.error().display();
  const auto a = attempt_as("node-a", "node-a");
  namespace roots = qel::node::rpc::meta::roots;
  auto client = roots::GrpcRootMeta::connect({a.endpoint, a.tls, 5s, "node-a", "node-a-session"});
  ASSERT_TRUE(client.has_value()) << client.error().display();
  auto& c = **client;

  auto none = c.lookup_root("nowhere");
  ASSERT_TRUE(none.has_value()) << none.error().display();
  // An unknown root is a successful answer with nothing in it, while acquiring one below is an
  // error.
  EXPECT_FALSE(none->has_value());

  // The server's refusal arrives as its own coded error.
  auto refused = c.acquire_root("nowhere", 1);
  ASSERT_FALSE(refused.has_value());
  // Success is ruled out above. These two checks add that the error is neither a bare remote
  // status nor a reply that the node could not accept.
  EXPECT_NE(refused.error().code(), code::CLIENT_REMOTE_STATUS) << refused.error().display();
  EXPECT_NE(refused.error().code(), code::CLIENT_PROTOCOL_VIOLATION) << refused.error().display();

  // A reservation is seen pending, listed for its Home, then aborted.
  auto reserved = c.reserve_root("root-1", "intent-1");
  ASSERT_TRUE(reserved.has_value()) << reserved.error().display();
  // The home was not given as an argument; it is the node this client was connected as.
  EXPECT_EQ(reserved->home_node_id, "node-a");
  auto state = c.lookup_root_state("root-1");
  ASSERT_TRUE(state.has_value()) << state.error().display();
  // A root that is only reserved has no location yet, just the reservation.
  EXPECT_FALSE(state->location.has_value());
  ASSERT_TRUE(state->reservation.has_value());
  EXPECT_EQ(*state->reservation, *reserved);
  auto owned = c.list_owner_roots("node-a");
  ASSERT_TRUE(owned.has_value()) << owned.error().display();
  // The count of one relies on no other test of this fixture leaving a reservation for node-a on
  // the shared server.
  EXPECT_EQ(owned->pending.size(), 1u);
  // abort_root takes the reservation itself, as returned by reserve_root. The lookup after it
  // shows that the reservation is gone, so the shared server is left without it.
  auto aborted = c.abort_root(*reserved);
  EXPECT_TRUE(aborted.has_value()) << aborted.error().display();
  auto after = c.lookup_root_state("root-1");
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->reservation.has_value());

  auto outlets = c.list_active_outlet_roots(std::nullopt);
  EXPECT_TRUE(outlets.has_value()) << outlets.error().display();
  auto session = c.current_node_session("node-a");
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_EQ(*session, std::optional<std::string>("node-a-session"));
  auto unknown = c.current_node_session("node-z");
  ASSERT_TRUE(unknown.has_value());
  // This client reports an unknown node's session as an empty optional, so has_value has to be
  // checked on both levels.
  EXPECT_FALSE(unknown->has_value());
  auto home = c.lookup_node_location("node-a");
  ASSERT_TRUE(home.has_value()) << home.error().display();
  // The address that attempt_as put into the descriptor, returned through the server.
  EXPECT_EQ(home->grpc_addr, "127.0.0.1:9000");
  auto absent = c.lookup_node_endpoint("node-z");
  ASSERT_FALSE(absent.has_value());
  // Here an unregistered node is an error with a code of the node's own, in contrast to the empty
  // session above.
  EXPECT_EQ(absent.error().code(), code::NODE_VFS_NOT_FOUND);
  EXPECT_EQ(absent.error().message(), "Home Node is not registered");
  auto batch = c.poll_root_command_batch(0);
  // Only the fact that the server answers is checked; the content of the batch is left open.
  EXPECT_TRUE(batch.has_value()) << batch.error().display();
}

// An OwnerRoots server that answers late, or without the parts the node
// requires.
class OddOwnerRoots final : public v1::OwnerRoots::Service {
 public:
  // Filled by both handlers in the order of the calls and read by the test at the end, always
  // under mu.
  std::vector<std::string> ids;
  std::mutex mu;
  ::grpc::Status AcquireRoot(::grpc::ServerContext* ctx, const v1::AcquireRootRequest* req,
                             v1::AcquireRootReply*) override {
    std::lock_guard lock(mu);
    ids.push_back(req->request_id());
    EXPECT_EQ(ctx->client_metadata().count("traceparent"), 0u);
    // The reply is left empty while the status is OK, so the missing access can be noticed only by
    // the node's own check.
    return ::grpc::Status::OK;
  }
  ::grpc::Status LookupRoot(::grpc::ServerContext*, const v1::LookupRootRequest* req,
                            v1::LookupRootReply* out) override {
    {
      // The lock covers only the push, not the sleep below. Otherwise the test thread, which takes
      // the same mutex after its timeout, would have to wait for the sleep to end.
      std::lock_guard lock(mu);
      ids.push_back(req->request_id());
    }
    // Three times the client's 500 ms timeout, so the answer comes too late.
    std::this_thread::sleep_for(1500ms);
    out->set_found(false);
    return ::grpc::Status::OK;
  }
};

TEST(RootMetaReplies, MissingAccessAndLateAnswersAreRefused) {
  OddOwnerRoots service;
  LoopbackServer loopback(&service);
  ASSERT_TRUE(loopback.server);
  namespace roots = qel::node::rpc::meta::roots;
  auto client =
      roots::GrpcRootMeta::connect({loopback.endpoint(), std::nullopt, 500ms, "node-a", "ps"});
  ASSERT_TRUE(client.has_value()) << client.error().display();

  auto no_access = (*client)->acquire_root("r", 3);
  ASSERT_FALSE(no_access.has_value());
  EXPECT_EQ(no_access.error().code(), code::CLIENT_PROTOCOL_VIOLATION);
  EXPECT_EQ(no_access.error().message(), "Meta reply missing AcquireRoot.access");

  // The request timeout bounds the call, whatever the thread's deadline.
  auto late = qel::node::call_deadline::within(qel::clock::system_clock()->steady_now() + 10s,
                                               [&] { return (*client)->lookup_root("r"); });
  // The surrounding deadline of 10 s would leave time for the answer after 1500 ms, so a failure
  // here can only come from the client's 500 ms. The DFS test above shows the opposite case, where
  // the thread's deadline is the shorter one.
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code(), code::CLIENT_DEADLINE_EXCEEDED);
  EXPECT_EQ(late.error().message(), "Meta control request timed out");

  std::lock_guard lock(service.mu);
  // Two ids mean that both calls reached the server, including the one the client gave up on, and
  // that neither was sent again.
  ASSERT_EQ(service.ids.size(), 2u);
  // The id contains the session ps followed by a number, which goes on from 1 to 2 although the
  // two calls use different methods.
  EXPECT_NE(service.ids[0].find("-ps-1"), std::string::npos) << service.ids[0];
  EXPECT_NE(service.ids[1].find("-ps-2"), std::string::npos) << service.ids[1];
  // service.mu is still held here. Both ids were recorded, so both handlers are past their locked
  // section and the shutdown cannot wait on this lock.
  loopback.server->Shutdown(std::chrono::system_clock::now() + 3s);
}

}  // namespace
