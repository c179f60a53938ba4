/*
 * Tests connect_meta and MetaChannel against a real echo server on the loopback address. One test
 * checks which error code a failed first connection gives; the others take the server away and
 * bring it back on the same port to see how soon calls succeed again. The modes 0, 1 and 2 select
 * the TLS settings, the URI scheme and the server's own configuration, so both ends have to be
 * built with the same mode.
 */
#include "src/node/rpc/meta/channel/channel.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "lib/testing/echo_service.h"
#include "lib/testing/test_pki.h"
#include "lib/transport/security_manager.h"

namespace qel::node::rpc::meta::channel {
namespace {

using namespace std::chrono_literals;
namespace security = qel_transport::grpc::security;
using security::TlsConfig;

// A throw-away PKI for the whole program, removed at its end.
class Pki : public ::testing::Environment {
 public:
  void SetUp() override { files = qel_testing::make_test_pki(); }
  void TearDown() override { std::system(("rm -rf " + files.dir).c_str()); }
  qel_testing::PkiFiles files;
};
// GoogleTest owns and deletes the environment; this pointer only reads it. `files` is filled by
// SetUp after main has started, so tls(1) and tls(2) must be called from a running test and not
// from a static initialiser.
Pki* const pki = static_cast<Pki*>(::testing::AddGlobalTestEnvironment(new Pki));

// 0 no TLS, 1 authentication only, 2 encrypted.
std::optional<TlsConfig> tls(int mode) {
  if (mode == 0) return std::nullopt;
  // Modes 1 and 2 share the certificates and differ in the last field alone: false for mode 1,
  // true for mode 2.
  return TlsConfig{pki->files.ca_cert, pki->files.node_cert, pki->files.node_key,
                   qel_testing::kTestServerName, mode == 2};
}

// An echo server behind the accept loop, on a port it can be started
// again on.
struct EchoServer {
  // Members are destroyed in reverse order, so the service outlives the server that has it
  // registered.
  qel_testing::EchoService service;
  std::unique_ptr<security::Incoming> incoming;
  std::unique_ptr<grpc::Server> server;

  static std::unique_ptr<EchoServer> start(const std::optional<TlsConfig>& tls,
                                           std::uint16_t port) {
    auto s = std::make_unique<EchoServer>();
    auto cfg = node_grpc_config(3s, 3s);
    auto listener = security::TcpListener::bind("127.0.0.1", port, cfg.configure_tcp_incoming({}));
    if (!listener) return nullptr;
    auto manager = security::SecurityManager::create(tls);
    auto inc = manager->incoming(std::move(*listener));
    if (!inc) return nullptr;
    s->incoming = std::move(*inc);
    grpc::ServerBuilder b;
    cfg.configure_server(b);
    s->incoming->attach(b);
    b.RegisterCallbackGenericService(s->service.generic());
    s->server = b.BuildAndStart();
    if (!s->server || !s->incoming->start()) return nullptr;
    return s;
  }
  ~EchoServer() {
    // The accept loop stops first, so no new connection reaches the server while it shuts down.
    // Calls still running after one second are cancelled.
    incoming->stop();
    server->Shutdown(std::chrono::system_clock::now() + 1s);
  }
};

std::uint16_t free_port() {
  // Port 0 lets the system pick an unused port, which is then read back from the listener.
  auto probe = security::TcpListener::bind("127.0.0.1", 0);
  return probe->port();  // closed again when `probe` goes
}

std::string endpoint(int mode, std::uint16_t port) {
  return std::string(mode == 0 ? "http://" : "https://") + "127.0.0.1:" + std::to_string(port);
}

TEST(MetaChannel, FirstConnectionFailuresAreUnavailableAndBadSettingsArguments) {
  const std::uint16_t nobody = free_port();
  struct Case {
    int mode;
    std::string endpoint;
    std::optional<TlsConfig> tls;
    qel_error::ErrorCode code;
  } cases[] = {
      // Nobody listens: the connection is refused, in every mode.
      {0, endpoint(0, nobody), tls(0), qel_error::code::CLIENT_CONNECTION_UNAVAILABLE},
      {1, endpoint(1, nobody), tls(1), qel_error::code::CLIENT_CONNECTION_UNAVAILABLE},
      {2, endpoint(2, nobody), tls(2), qel_error::code::CLIENT_CONNECTION_UNAVAILABLE},
      // The connector cannot dial an endpoint without a port.
      {1, "https://127.0.0.1", tls(1), qel_error::code::CLIENT_ARGUMENT_INVALID},
      // Settings the security manager refuses.
      {2, endpoint(2, nobody),
       TlsConfig{pki->files.ca_cert, pki->files.node_cert, pki->files.node_key, "   ", true},
       qel_error::code::CLIENT_ARGUMENT_INVALID},
      {1, endpoint(1, nobody),
       TlsConfig{pki->files.dir + "/missing.pem", pki->files.node_cert, pki->files.node_key,
                 qel_testing::kTestServerName, false},
       qel_error::code::CLIENT_ARGUMENT_INVALID},
  };
  for (const auto& c : cases) {
    auto ch = connect_meta({c.endpoint, c.tls, 2s, {}}, *qel::clock::system_clock());
    ASSERT_FALSE(ch.has_value()) << c.endpoint;
    EXPECT_EQ(ch.error().code(), c.code)
        << c.mode << " " << c.endpoint << ": " << ch.error().display();
  }
}

// After qel-meta was away for more than 10 s (while the node kept calling),
// the node's channel reaches it again within about a second of its return:
// its reconnect back-off is bounded, not grown to gRPC's default of many
// seconds.
void serves_again_soon_after_a_long_outage(int mode) {
  const std::uint16_t port = free_port();
  auto server = EchoServer::start(tls(mode), port);
  ASSERT_NE(server, nullptr);
  auto ch = connect_meta({endpoint(mode, port), tls(mode), 3s, {}}, *qel::clock::system_clock());
  ASSERT_TRUE(ch.has_value()) << ch.error().display();
  std::string last;
  // A call counts as failed when no channel can be had as well as when the RPC fails; `last` keeps
  // the text for the assertion messages.
  auto call = [&] {
    auto g = (*ch)->get();
    if (!g) {
      last = g.error().display();
      return false;
    }
    auto r = qel_testing::unary_call(*g, "/qel.test.Echo/Unary", "x", 2000ms);
    last = r.status.error_message();
    return r.status.ok();
  };
  ASSERT_TRUE(call()) << last;
  // Destroying the server also gives up the port, which the restart below needs to bind again.
  server.reset();
  const auto away = std::chrono::steady_clock::now();
  int failed = 0;
  // Calling goes on for 11.5 s, beyond the 10 s of the scenario, so the channel keeps trying to
  // reconnect and its back-off has time to grow.
  while (std::chrono::steady_clock::now() - away < 11500ms) {
    if (!call()) ++failed;
    std::this_thread::sleep_for(50ms);
  }
  // Without a failed call the outage was not seen, and the recovery below would prove nothing.
  EXPECT_GT(failed, 0);
  server = EchoServer::start(tls(mode), port);
  ASSERT_NE(server, nullptr);
  const auto back = std::chrono::steady_clock::now();
  bool served = false;
  while (!served && std::chrono::steady_clock::now() - back < 3s) {
    served = call();
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served) << "not served within 3 s of the server's return: " << last;
}

TEST(MetaChannel, PlainChannelServesAgainSoonAfterALongOutage) {
  serves_again_soon_after_a_long_outage(0);
}

TEST(MetaChannel, EncryptedChannelServesAgainSoonAfterALongOutage) {
  serves_again_soon_after_a_long_outage(2);
}

}  // namespace
}  // namespace qel::node::rpc::meta::channel
