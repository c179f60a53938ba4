/*
 * Exercises the transport security layer over real loopback sockets in its three regimes:
 * authentication-only, encrypted, and no TLS at all. The fixture supplies key files, its helpers
 * turn them into a security manager, and the server helper puts an echo service behind the accept
 * loop; a client channel then dials that server through a manager of its own or the same one. Raw
 * sockets and a hand-driven TLS client replace gRPC where a test must stall, break the exchange or
 * read frames. Server decisions are made on other threads and read back from captured log events,
 * so tests poll for them and clear the log between stages.
 */
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "lib/blake3/blake3.h"
#include "lib/clock/clock.h"
#include "lib/testing/echo_service.h"
#include "lib/testing/log_capture.h"
#include "lib/testing/test_pki.h"
#include "lib/transport/authenticated.h"
#include "lib/transport/grpc_config.h"
#include "lib/transport/security_manager.h"

namespace {

using namespace std::chrono_literals;
using qel_error::IoCategory;
using qel_transport::error::GrpcError;
using qel_transport::grpc::config::ChannelEndpoint;
using qel_transport::grpc::config::GrpcConfig;
using qel_transport::grpc::security::Incoming;
using qel_transport::grpc::security::SecurityManager;
using qel_transport::grpc::security::TcpListener;
using qel_transport::grpc::security::TlsConfig;
namespace authn = qel_transport::grpc::authenticated;

// Baseline that tests copy and adjust. Some assertions depend on its numbers: the 5 s request
// timeout bounds the deadline test, and the 30 s tcp_keepalive is read back from an accepted
// socket.
GrpcConfig node_literal() {
  GrpcConfig c;
  c.connect_timeout = 3s;
  c.request_timeout = 5s;
  c.tcp_keepalive = 30s;
  c.keepalive_ping_interval = 10s;
  c.keepalive_ping_timeout = 3s;
  c.concurrency_limit_per_connection = 1024;
  // 2 MiB is 2097152 bytes, well above the largest payloads used here: 300000 bytes in one message
  // and 8 * 64 KiB = 524288 bytes in one stream.
  c.initial_connection_window_size = 2 * 1024 * 1024;
  c.initial_stream_window_size = 2 * 1024 * 1024;
  c.max_concurrent_streams = 1024;
  c.keepalive_ping_while_idle = true;
  return c;
}

// The key files are made once and shared by all tests of the suite. A test may add files to the
// directory, but changing a generated one would affect the tests that run after it.
class Pki : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new qel_testing::PkiFiles(qel_testing::make_test_pki()); }
  // The path has to be read before the delete, because pki_ owns the string. Removing the whole
  // directory also removes files that tests wrote there, such as empty-ca.pem and mixed.pem.
  static void TearDownTestSuite() {
    std::system(("rm -rf " + pki_->dir).c_str());
    delete pki_;
  }
  // Captured events outlive a test, so checks such as "exactly one authenticated event" or "the
  // first rejection" hold only if each test starts with an empty log.
  void SetUp() override { qel_testing::clear_log_events(); }

  // Servers and clients get the same certificate from here, which is why the tests compare the
  // peer hash a server reports with the hash of node_cert.
  static TlsConfig tls(bool encrypted) {
    return TlsConfig{pki_->ca_cert, pki_->node_cert, pki_->node_key, qel_testing::kTestServerName,
                     encrypted};
  }
  // Dereferences the result unchecked, so use it only with settings that create() accepts; tests
  // for refused settings call create() themselves. File paths are not checked at this point: a
  // missing CA file passes here and fails later, when a client or transport is built. nullopt
  // means no TLS.
  static SecurityManager manager(std::optional<TlsConfig> t) {
    return *SecurityManager::create(std::move(t));
  }

  static qel_testing::PkiFiles* pki_;
};
qel_testing::PkiFiles* Pki::pki_ = nullptr;

// A gRPC server behind our accept loop.
struct Server {
  // The order of these members matters: they are destroyed in reverse, so the gRPC server goes
  // before the accept loop attached to it and before the service registered with it.
  qel_testing::EchoService service;
  std::unique_ptr<Incoming> incoming;
  std::unique_ptr<grpc::Server> server;

  // Port 0 lets the system pick a free port, read back through port(); the restart test passes a
  // fixed one. The accept loop is started last, so no connection is taken before a gRPC server
  // exists to receive it.
  static std::unique_ptr<Server> start(const SecurityManager& m, std::uint16_t port = 0,
                                       Incoming::Options opts = {}, GrpcConfig cfg = node_literal(),
                                       const std::string& host = "127.0.0.1") {
    auto s = std::make_unique<Server>();
    auto listener = TcpListener::bind(host, port, cfg.configure_tcp_incoming({}));
    // ASSERT macros return without a value, so in a function that returns a pointer only EXPECT
    // can record the failure.
    EXPECT_TRUE(listener.has_value());
    auto inc = m.incoming(std::move(*listener));
    EXPECT_TRUE(inc.has_value()) << (inc ? "" : inc.error().display());
    s->incoming = std::move(*inc);
    s->incoming->set_options(opts);
    // The echo handler looks its caller up in this table to answer Peer calls, so it is handed
    // over before the server is built.
    s->service.set_table(s->incoming->connections());
    grpc::ServerBuilder b;
    cfg.configure_server(b);
    s->incoming->attach(b);
    b.RegisterCallbackGenericService(s->service.generic());
    s->server = b.BuildAndStart();
    EXPECT_NE(s->server, nullptr);
    auto started = s->incoming->start();
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().display());
    return s;
  }
  std::uint16_t port() const { return incoming->port(); }
  // Written with https in every regime. channel_of passes it through endpoint_uri, which turns it
  // into http for authentication-only mode.
  std::string uri() const { return "https://127.0.0.1:" + std::to_string(port()); }
  // Stops taking connections first, then lets running calls finish for up to one second before
  // gRPC cancels them. The members are destroyed only after that.
  ~Server() {
    incoming->stop();
    server->Shutdown(std::chrono::system_clock::now() + 1s);
  }
};

// Builds the channel lazily, then waits up to 5 s in get() for a usable gRPC channel. Getting one
// does not prove that the peer accepted us: in the mode mismatch test the encrypted client gets
// its channel here and sees the failure only in the call.
std::shared_ptr<grpc::Channel> channel_of(const SecurityManager& m, const std::string& uri,
                                          GrpcConfig cfg = node_literal()) {
  auto ch = m.connect_lazy(cfg.configure_client(ChannelEndpoint(m.endpoint_uri(uri))));
  EXPECT_TRUE(ch.has_value()) << (ch ? "" : ch.error().display());
  auto g = (*ch)->get(qel::clock::system_clock()->steady_now() + 5s);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().display());
  return g ? *g : nullptr;
}

// Polls every 10 ms against the steady clock, so changes of the wall clock do not matter. The last
// check after the loop counts a condition that became true during the final sleep.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = qel::clock::system_clock()->steady_now() + limit;
  while (qel::clock::system_clock()->steady_now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Collects the error text of every refused connection. Each such event must carry an "error"
// field, since the field is dereferenced.
std::vector<std::string> rejected_errors() {
  std::vector<std::string> out;
  for (auto& e : qel_testing::log_events_named("qel.transport.rejected"))
    out.push_back(*e.field("error"));
  return out;
}

// The hash covers the DER bytes of the first certificate in the file, not its PEM text. The server
// reports its peer in the same form, both in the peer_der_hash log field and in the Peer answer.
std::string node_leaf_hash(const std::string& cert_path) {
  auto der = authn::certificates(cert_path);
  return qel::blake3::to_hex(qel::blake3::hash(der->front()));
}

// A hand-driven client: TCP connect and TLS handshake with the given
// identity, then whatever bytes the test writes.
struct RawTlsClient {
  // The -1 and null defaults tell the destructor what there is to release when open() returned
  // early or was never called.
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;

  bool open(std::uint16_t port, const std::string& ca, const std::string& cert,
            const std::string& key) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
    SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    // This client accepts whatever certificate the server shows, so a refused connection in these
    // tests is the server's decision.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // ALPN wire format: each protocol name follows a length byte, here 2 for "h2".
    static const unsigned char h2[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx, h2, sizeof h2);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // True means that the client side finished. With TLS 1.3 that can happen before the server has
    // judged the client certificate, so a refusal may show up only as a later close.
    return SSL_connect(ssl) == 1;
  }
  bool tls_write(std::string_view s) {
    return SSL_write(ssl, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
  }
  // SSL_read may return less than asked for, hence the loop. A close or an error ends it early,
  // and the shortened string then fails the caller's comparison.
  std::string tls_read(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      int r = SSL_read(ssl, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // Writes to the socket beneath the TLS session, so the bytes travel as they are. MSG_NOSIGNAL
  // turns a write to a closed connection into an error instead of a SIGPIPE that would end the
  // test program.
  void raw_write(std::string_view s) {
    [[maybe_unused]] auto r = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
  }
  // True when the server closed the connection.
  bool closed_by_peer(std::chrono::milliseconds limit) {
    // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. The limit
    // applies to each recv, so it starts again whenever data arrives.
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      // Reads below TLS and throws the bytes away, so records the server sent before closing, such
      // as an alert, do not hide the end of the connection.
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      // A reset counts as closed too: a server that closes a socket with unread input sends a
      // reset instead of an orderly end.
      if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
      if (r < 0) return false;  // timed out, still open
    }
  }
  ~RawTlsClient() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it is
    // closed here.
    if (fd >= 0) ::close(fd);
  }
};

// ---- errors, endpoints, settings

TEST(GrpcErrorTest, DisplayTexts) {
  struct Case {
    GrpcError e;
    std::string text;
  } cases[] = {
      {GrpcError::invalid_endpoint("x"), "invalid gRPC endpoint `x`"},
      {GrpcError::invalid_tls_configuration("bad"), "invalid TLS configuration: bad"},
      {GrpcError::read_tls_file("/p", qel_transport::io::IoError::from_errno(ENOENT)),
       "failed to read TLS file `/p`: No such file or directory (os error 2)"},
      {GrpcError::transport("boom"), "gRPC transport failed: boom"},
  };
  for (auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
  // The errno stays available as a category on source(), so callers need not parse the text. An
  // error without an underlying cause, like the invalid endpoint below, returns null.
  EXPECT_EQ(GrpcError::read_tls_file("/p", qel_transport::io::IoError::from_errno(ENOENT))
                .source()
                ->category,
            IoCategory::NotFound);
  EXPECT_EQ(GrpcError::invalid_endpoint("x").source(), nullptr);
}

// Only the authentication-only manager rewrites the scheme, and only where it opens the URI: a
// second https later in the string stays. Encrypted and plain managers return the URI unchanged.
TEST_F(Pki, EndpointUriReplacesOnlyLeadingSecureScheme) {
  auto auth = manager(tls(false));
  struct Case {
    const SecurityManager* m;
    std::string in, out;
  } none_m{nullptr, "", ""};
  (void)none_m;
  auto enc = manager(tls(true));
  auto none = manager(std::nullopt);
  EXPECT_EQ(auth.endpoint_uri("https://h:1"), "http://h:1");
  EXPECT_EQ(auth.endpoint_uri("http://h:1"), "http://h:1");
  EXPECT_EQ(auth.endpoint_uri("https://h:1/https://x"), "http://h:1/https://x");
  // Not at the start: left alone.
  EXPECT_EQ(auth.endpoint_uri("dns:///https://h:1"), "dns:///https://h:1");
  EXPECT_EQ(enc.endpoint_uri("https://h:1"), "https://h:1");
  EXPECT_EQ(none.endpoint_uri("https://h:1"), "https://h:1");
}

TEST(EndpointTest, PartsAndTargets) {
  EXPECT_EQ(authn::parse_endpoint("http://h").error().text, "peer endpoint port absent");
  EXPECT_EQ(authn::parse_endpoint("http://:5").error().text, "peer endpoint host absent");
  EXPECT_EQ(authn::parse_endpoint("http://h").error().category, IoCategory::InvalidInput);
  EXPECT_EQ(*authn::parse_endpoint("http://h:5")->port, 5);
  // The brackets of an IPv6 literal are syntax and not part of the host, so parsing drops them;
  // grpc_target below puts them back.
  auto v6 = authn::parse_endpoint("https://[::1]:7/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(*v6->port, 7);
  using qel_transport::grpc::security::grpc_target;
  // Literal addresses become ipv4: or ipv6: targets, which need no name lookup. Host names go to
  // the DNS resolver, and a unix: target passes through unchanged.
  EXPECT_EQ(*grpc_target("http://127.0.0.1:5"), "ipv4:127.0.0.1:5");
  EXPECT_EQ(*grpc_target("https://[::1]:5"), "ipv6:[::1]:5");
  EXPECT_EQ(*grpc_target("http://meta.example:5"), "dns:///meta.example:5");
  EXPECT_EQ(*grpc_target("unix:/run/qel.sock"), "unix:/run/qel.sock");
}

TEST(EndpointTest, ConnectorFailsOnMissingPortBeforeAnySocket) {
  // No transport needed for the URI check: a manager-built one is used below
  // in the TLS tests; here only the parser runs.
  EXPECT_EQ(authn::parse_endpoint("https://node-2").error().text, "peer endpoint port absent");
}

TEST(GrpcConfigTest, RequestTimeoutOnlyForBoundedClients) {
  auto cfg = node_literal();
  grpc::ClientContext bounded, long_wait;
  cfg.configure_client(ChannelEndpoint("x")).apply_deadline(bounded);
  cfg.configure_long_wait_client(ChannelEndpoint("x")).apply_deadline(long_wait);
  // Taken after the deadlines were applied. They were computed as a slightly earlier time plus 5
  // s, so they cannot exceed now + 5 s; reading the clock first would make the check fail by a few
  // microseconds.
  auto now = qel::clock::system_clock()->wall_now();
  EXPECT_LE(bounded.deadline(), now + 5s);
  // A context without a deadline reports the farthest representable time, so any distant bound
  // such as 24 h tells it from the 5 s one.
  EXPECT_GT(long_wait.deadline(), now + 24h);
  // A call's own shorter deadline wins.
  grpc::ClientContext own;
  own.set_deadline(now + 1s);
  cfg.configure_client(ChannelEndpoint("x")).apply_deadline(own);
  EXPECT_LE(own.deadline(), now + 1s + 10ms);
}

TEST(GrpcConfigTest, AcceptedSocketsGetNoDelayAndKeepAlive) {
  auto listener = TcpListener::bind("127.0.0.1", 0, node_literal().configure_tcp_incoming({}));
  ASSERT_TRUE(listener);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(listener->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Waits until the connection is in the listener's queue, so the accept below has something to
  // take whether or not the listener blocks. poll gets a zero timeout because wait_for does the
  // waiting.
  ASSERT_TRUE(wait_for([&] {
    pollfd p{listener->fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
  int s = ::accept(listener->fd.get(), nullptr, nullptr);
  ASSERT_GE(s, 0);
  // No accept loop runs in this test, so the options the listener carries are applied to the
  // accepted socket by hand.
  ASSERT_TRUE(listener->options.apply(s));
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  EXPECT_EQ(v, 1);
  getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
  EXPECT_EQ(v, 1);
  getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
  EXPECT_EQ(v, 30);
  ::close(s);
  ::close(c);
}

// ---- security manager set-up failures

TEST_F(Pki, NewRefusesBlankServerNameAndKeepsPaddedName) {
  auto t = tls(false);
  // A name made only of spaces counts as empty and is refused by create().
  t.server_name = "   ";
  auto m = SecurityManager::create(t);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(),
            "invalid TLS configuration: server_name must not be empty when mutual TLS is enabled");
  // A padded name passes create() and is stored untrimmed. It fails only in authenticated(), where
  // the transport is built from it.
  t.server_name = " node.qel.test ";
  auto padded = SecurityManager::create(t);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->tls()->server_name, " node.qel.test ");
  auto a = padded->authenticated();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().variant(), GrpcError::Variant::InvalidTlsConfiguration);
}

TEST_F(Pki, ConfigureClientByRegime) {
  auto t = tls(false);
  t.ca_certificate = "/nonexistent/ca.pem";
  // Authentication-only refuses before touching any file.
  auto c = manager(t).configure_client(ChannelEndpoint("x"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(),
            "authentication-only mode requires SecurityManager::connect/connect_lazy");
  // Two layers: the call itself succeeds, and the optional inside is empty because there are no
  // TLS credentials to give.
  EXPECT_FALSE(manager(std::nullopt).configure_client(ChannelEndpoint("x"))->has_value());

  // Missing CA: ReadTlsFile for encrypted, InvalidTlsConfiguration with the
  // system's text for authentication-only.
  t.encryption_enabled = true;
  auto enc = manager(t).configure_client(ChannelEndpoint("x"));
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().variant(), GrpcError::Variant::ReadTlsFile);
  EXPECT_EQ(
      enc.error().display(),
      "failed to read TLS file `/nonexistent/ca.pem`: No such file or directory (os error 2)");
  t.encryption_enabled = false;
  // Lazy refers to dialing only: the TLS files are read at once, so the missing CA is reported
  // here and port 1 is never contacted.
  auto lazy = manager(t).connect_lazy(ChannelEndpoint("https://127.0.0.1:1"));
  ASSERT_FALSE(lazy);
  EXPECT_EQ(lazy.error().display(),
            "invalid TLS configuration: No such file or directory (os error 2)");
}

TEST_F(Pki, KeyAndCaFileFailures) {
  // A key file holding only a certificate.
  auto t = tls(false);
  t.identity_private_key = pki_->node_cert;
  auto m = manager(t);
  // All three ways to use the settings load the identity, so each must report the same missing
  // key, on the client and on the server side.
  for (auto err :
       {m.authenticated().error(), m.connect_lazy(ChannelEndpoint("https://127.0.0.1:1")).error(),
        m.incoming(*TcpListener::bind("127.0.0.1", 0)).error()}) {
    EXPECT_EQ(err.display(), "invalid TLS configuration: peer identity key missing");
  }
  // A CA file without any certificate.
  auto empty_ca = pki_->dir + "/empty-ca.pem";
  qel_testing::write_text(empty_ca, "");
  t = tls(true);
  t.ca_certificate = empty_ca;
  EXPECT_EQ(manager(t).authenticated().error().variant(),
            GrpcError::Variant::InvalidTlsConfiguration);
  // A key that does not fit the certificate.
  t = tls(false);
  // Here both files are valid PEM, and only the pairing of key and certificate is wrong.
  t.identity_private_key = pki_->other_key;
  EXPECT_FALSE(manager(t).authenticated());
}

TEST_F(Pki, CertificatesSkipOtherSections) {
  auto path = pki_->dir + "/mixed.pem";
  // Key first, then two certificates: the result must skip the key and keep the file order, so
  // index 0 is the node certificate and index 1 the CA.
  qel_testing::write_text(path, qel_testing::read_text(pki_->node_key) +
                                    qel_testing::read_text(pki_->node_cert) +
                                    qel_testing::read_text(pki_->ca_cert));
  auto certs = authn::certificates(path);
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0], authn::certificates(pki_->node_cert)->front());
  EXPECT_EQ((*certs)[1], authn::certificates(pki_->ca_cert)->front());
  // Text without any section is a success with an empty list, while a certificate section with
  // undecodable content is an error. A caller that needs a certificate must therefore also check
  // for an empty list.
  EXPECT_TRUE(authn::certificates_from_pem("no sections here")->empty());
  EXPECT_FALSE(authn::certificates_from_pem(
      "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(authn::certificates("/nonexistent").error().category, IoCategory::NotFound);
}

// ---- real connections on loopback

TEST_F(Pki, AuthenticationOnlyPairCarriesACall) {
  auto m = manager(tls(false));
  auto server = Server::start(m);
  auto ch = channel_of(m, server->uri());
  auto r = qel_testing::unary_call(ch, "/qel.test.Echo/Unary", "hello", 5000ms);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.body, "hello");
  // Far larger than one TLS record or a default HTTP/2 frame, 16 KiB each, so the body has to
  // survive being split and joined again.
  auto big = qel_testing::unary_call(ch, "/qel.test.Echo/Unary", std::string(300000, 'z'), 5000ms);
  ASSERT_TRUE(big.status.ok()) << big.status.error_message();
  EXPECT_EQ(big.body.size(), 300000u);
  // The handler sees the verified chain of the caller.
  auto peer = qel_testing::unary_call(ch, "/qel.test.Echo/Peer", "", 5000ms);
  ASSERT_TRUE(peer.status.ok());
  EXPECT_EQ(peer.body.substr(0, peer.body.rfind('|')), "1|" + node_leaf_hash(pki_->node_cert));
  // The client port is chosen by the system, so it is copied from the answer itself and only the
  // address in front of it is checked.
  EXPECT_TRUE(peer.body.ends_with("|127.0.0.1:" + peer.body.substr(peer.body.rfind(':') + 1)));
  auto logged = qel_testing::log_events_named("qel.transport.authenticated");
  // Three calls but one event: authentication is logged per connection, not per call.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("encryption_enabled"), "false");
  EXPECT_EQ(logged[0].field("peer_der_hash"), node_leaf_hash(pki_->node_cert));
  EXPECT_TRUE(logged[0].field("peer")->starts_with("127.0.0.1:"));
}

TEST_F(Pki, IPv6PeersAreFoundInTheConnectionTable) {
  auto m = manager(tls(false));
  // The empty options and the default settings are spelled out only to reach the host parameter.
  auto server = Server::start(m, 0, {}, node_literal(), "::1");
  auto ch = channel_of(m, "https://[::1]:" + std::to_string(server->port()));
  auto peer = qel_testing::unary_call(ch, "/qel.test.Echo/Peer", "", 5000ms);
  ASSERT_TRUE(peer.status.ok()) << peer.status.error_message();
  EXPECT_TRUE(peer.body.starts_with("1|" + node_leaf_hash(pki_->node_cert) + "|[::1]:"))
      << peer.body;
  // IPv4 clients of a dual-stack listener arrive as mapped addresses.
  auto dual = Server::start(m, 0, {}, node_literal(), "::");
  auto v4 = channel_of(m, "https://127.0.0.1:" + std::to_string(dual->port()));
  auto p4 = qel_testing::unary_call(v4, "/qel.test.Echo/Peer", "", 5000ms);
  ASSERT_TRUE(p4.status.ok()) << p4.status.error_message();
  EXPECT_TRUE(p4.body.starts_with("1|" + node_leaf_hash(pki_->node_cert) + "|127.0.0.1:"))
      << p4.body;
}

TEST_F(Pki, EncryptedServerServesStandardTlsClient) {
  auto m = manager(tls(true));
  auto server = Server::start(m);
  auto ch = channel_of(m, server->uri());
  auto r = qel_testing::unary_call(ch, "/qel.test.Echo/Unary", std::string(300000, 'z'), 5000ms);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.body.size(), 300000u);
  auto peer = qel_testing::unary_call(ch, "/qel.test.Echo/Peer", "", 5000ms);
  ASSERT_TRUE(peer.status.ok());
  // gRPC's TLS client may send its CA along; the leaf comes first.
  EXPECT_NE(peer.body.find("|" + node_leaf_hash(pki_->node_cert) + "|127.0.0.1:"),
            std::string::npos)
      << peer.body;
  auto logged = qel_testing::log_events_named("qel.transport.authenticated");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("encryption_enabled"), "true");
  EXPECT_TRUE(rejected_errors().empty());
}

// Encrypted connections share a few pump loops: several connections at once,
// each sending and streaming large messages, keep their own bytes and their
// own peer, and leave the connection table when they end.
TEST_F(Pki, EncryptedConnectionsShareThePumpLoops) {
  Incoming::Options opts;
  // Two loops for four connections, so at least one loop has to serve two or more of them.
  opts.pump_threads = 2;
  // Keep-alive answers may take a while on a loaded machine under a
  // sanitizer; this test is about the bytes, not the pings.
  auto cfg = node_literal();
  cfg.keepalive_ping_timeout = 30s;
  auto server = Server::start(manager(tls(true)), 0, opts, cfg);
  constexpr int kConnections = 4;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  // Each manager builds its own credentials, so each channel has its own
  // connection.
  for (int i = 0; i < kConnections; ++i)
    channels.push_back(channel_of(manager(tls(true)), server->uri(), cfg));
  // Each caller thread writes only the slot of its own index, so these vectors need no lock; they
  // are read after the join.
  std::vector<std::string> peers(kConnections), failures(kConnections);
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kConnections; ++i) {
    callers.emplace_back([&, i] {
      const auto& ch = channels[i];
      // Length and letter both depend on the index: caller 0 sends 200000 times 'a', caller 1
      // sends 200001 times 'b'. Bytes that reached the wrong connection would break the
      // comparison.
      const std::string body(200000 + i, static_cast<char>('a' + i));
      auto echo = qel_testing::unary_call(ch, "/qel.test.Echo/Unary", body, 60000ms);
      auto sunk = qel_testing::stream_call(ch, 8, 64 * 1024, 60000ms);
      auto peer = qel_testing::unary_call(ch, "/qel.test.Echo/Peer", "", 60000ms);
      if (echo.status.ok() && echo.body == body && sunk.status.ok() &&
          sunk.body == std::to_string(8 * 64 * 1024) && peer.status.ok()) {
        peers[i] = peer.body;
        ++ok;
      } else {
        failures[i] = echo.status.error_message() + "/" + sunk.status.error_message() + "/" +
                      peer.status.error_message();
      }
    });
  }
  // Joined before the first ASSERT, which may leave the function: destroying a thread that is
  // still joinable would terminate the program.
  for (auto& t : callers) t.join();
  ASSERT_EQ(ok.load(), kConnections) << ::testing::PrintToString(failures);
  // All callers show the same certificate, so only the client port makes the answers differ. Four
  // distinct answers mean four separate connections.
  std::set<std::string> distinct(peers.begin(), peers.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kConnections));
  for (const auto& p : peers)
    EXPECT_NE(p.find("|" + node_leaf_hash(pki_->node_cert) + "|127.0.0.1:"), std::string::npos)
        << p;
  EXPECT_EQ(server->incoming->connections()->size(), static_cast<std::size_t>(kConnections));
  // Releasing the channels closes their connections. The server notices on its own threads, so the
  // table is polled until it is empty.
  channels.clear();
  EXPECT_TRUE(wait_for([&] { return server->incoming->connections()->size() == 0; }, 10000ms));
}

TEST_F(Pki, ConnectorExchangeInEncryptedMode) {
  auto m = manager(tls(true));
  auto server = Server::start(m);
  auto transport = *m.authenticated();
  // The connector is called directly, without gRPC on top, so the test can look at the connection
  // it returns.
  auto connect = authn::AuthenticatedTransport::connector(transport);
  auto wire = connect(server->uri(), qel::clock::system_clock()->steady_now() + 5s);
  ASSERT_TRUE(wire) << wire.error().display();
  EXPECT_TRUE(wire->is_tls());
  ASSERT_TRUE(wait_for(
      [] { return !qel_testing::log_events_named("qel.transport.authenticated").empty(); }));
  EXPECT_EQ(
      qel_testing::log_events_named("qel.transport.authenticated")[0].field("encryption_enabled"),
      "true");
}

TEST_F(Pki, ModeMismatchIsRefused) {
  // A standard TLS client against an authentication-only server.
  {
    auto server = Server::start(manager(tls(false)));
    auto enc_client = manager(tls(true));
    auto ch = channel_of(enc_client, server->uri());
    auto r = qel_testing::unary_call(ch, "/qel.test.Echo/Unary", "x", 2000ms);
    EXPECT_FALSE(r.status.ok());
    ASSERT_TRUE(wait_for([] { return !rejected_errors().empty(); }));
    // Takes the first entry instead of expecting exactly one, because the gRPC client may dial
    // again after a refusal and log further ones.
    EXPECT_EQ(rejected_errors().front(), "peer bulk mode mismatch");
  }
  qel_testing::clear_log_events();
  // An authentication-only connector against an encrypted server.
  {
    auto server = Server::start(manager(tls(true)));
    auto transport = *manager(tls(false)).authenticated();
    auto wire = transport->connect(server->uri(), qel::clock::system_clock()->steady_now() + 5s);
    ASSERT_FALSE(wire);
    // The server closes without telling the client why, so the client sees an unexpected end of
    // input; the reason stands only in the server's log.
    EXPECT_EQ(wire.error().category, IoCategory::UnexpectedEof);
    ASSERT_TRUE(wait_for([] { return !rejected_errors().empty(); }));
    EXPECT_EQ(rejected_errors().front(), "peer bulk mode mismatch");
  }
}

TEST_F(Pki, ClientFromAnotherCaIsRejected) {
  auto server = Server::start(manager(tls(false)));
  RawTlsClient c;
  // The result is not checked: depending on when the server refuses the certificate, the client's
  // own handshake may or may not have finished.
  c.open(server->port(), pki_->ca_cert, pki_->other_cert, pki_->other_key);
  EXPECT_TRUE(c.closed_by_peer(2000ms));
  ASSERT_TRUE(wait_for([] { return !rejected_errors().empty(); }));
  EXPECT_TRUE(qel_testing::log_events_named("qel.transport.authenticated").empty());
}

TEST_F(Pki, SilentClientIsRejectedAtTheDeadline) {
  Incoming::Options opts;
  opts.accept_deadline = 300ms;
  auto server = Server::start(manager(tls(false)), 0, opts);
  RawTlsClient c;
  // TLS completes, then the client sends nothing. The deadline must therefore also cover the
  // exchange that follows the handshake.
  ASSERT_TRUE(c.open(server->port(), pki_->ca_cert, pki_->node_cert, pki_->node_key));
  EXPECT_TRUE(c.closed_by_peer(3000ms));
  ASSERT_TRUE(wait_for([] { return !rejected_errors().empty(); }));
  EXPECT_EQ(rejected_errors().front(), "peer handshake deadline");
}

TEST_F(Pki, CutoverBarrierChecks) {
  struct Case {
    std::string barrier;
    bool close_after;
    std::string error;
  } cases[] = {
      {"OG", false, "peer cutover barrier differs"},
      {"G", true, "failed to fill whole buffer"},
  };
  auto server = Server::start(manager(tls(false)));
  for (const auto& k : cases) {
    qel_testing::clear_log_events();
    RawTlsClient c;
    ASSERT_TRUE(c.open(server->port(), pki_->ca_cert, pki_->node_cert, pki_->node_key));
    // The explicit length of 5 keeps the trailing zero byte, which a plain C string would lose.
    // The server must answer with the same five bytes before the barrier is due.
    ASSERT_TRUE(c.tls_write(std::string("QEL1\0", 5)));
    EXPECT_EQ(c.tls_read(5), std::string("QEL1\0", 5));
    c.raw_write(k.barrier);
    // Ends only the sending direction, so the server runs out of input after one byte instead of
    // waiting for its accept deadline.
    if (k.close_after) ::shutdown(c.fd, SHUT_WR);
    ASSERT_TRUE(wait_for([] { return !rejected_errors().empty(); })) << k.barrier;
    EXPECT_EQ(rejected_errors().front(), k.error);
  }
}

TEST_F(Pki, PendingAcceptsAreBounded) {
  Incoming::Options opts;
  // Long enough to outlast the 200 ms pause below. The 33rd connection gets its own 1.5 s only
  // after a place is freed, so all should be done after about 3 s, inside the 6 s limit.
  opts.accept_deadline = 1500ms;
  auto server = Server::start(manager(tls(false)), 0, opts);
  std::vector<int> fds;
  // One more than the 32 allowed. All 33 connects succeed, because the kernel completes them in
  // the listen queue before the server accepts.
  for (int i = 0; i < 33; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds.push_back(c);
  }
  ASSERT_TRUE(wait_for([&] { return server->incoming->pending() == 32; }));
  // Gives the accept loop time to take a 33rd connection if the limit did not hold.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server->incoming->pending(), 32u);  // the 33rd waits in the listener queue
  // All 33 end at their deadlines; the last one only after a place freed.
  ASSERT_TRUE(wait_for([] { return rejected_errors().size() == 33; }, 6000ms));
  for (int c : fds) ::close(c);
}

TEST_F(Pki, ConnectionWithoutAThreadIsRefusedAndServingGoesOn) {
  // The first handshake thread cannot start; that connection alone is
  // refused, with the system's error, and the next one is served.
  Incoming::Options opts;
  // Shared, because the callback stored in the options increments the counter on the server's side
  // while the test reads it at the end.
  auto failures = std::make_shared<std::atomic<int>>(0);
  opts.start_thread = [failures](
                          std::string name,
                          std::move_only_function<void()> body) -> qel_error::Result<std::thread> {
    // The name is compared first, so other threads neither fail nor count. fetch_add returns the
    // old value: 0 for the first handshake, which is refused, and 1 for the second, which starts.
    if (name == "qel-handshake" && failures->fetch_add(1) == 0) {
      return std::unexpected(qel_error::Error::from_errno(EAGAIN));
    }
    return qel_thread::start(std::move(name), std::move(body));
  };
  auto server = Server::start(manager(tls(false)), 0, opts);
  RawTlsClient refused;
  refused.open(server->port(), pki_->ca_cert, pki_->node_cert, pki_->node_key);
  EXPECT_TRUE(refused.closed_by_peer(2000ms));
  ASSERT_TRUE(wait_for([] { return !rejected_errors().empty(); }));
  EXPECT_EQ(rejected_errors().front(), qel_error::Error::from_errno(EAGAIN).display());
  // The refused connection must give its place back; otherwise each such failure would permanently
  // lower the number of handshakes allowed at once.
  EXPECT_EQ(server->incoming->pending(), 0u);

  auto ch = channel_of(manager(tls(false)), server->uri());
  ASSERT_NE(ch, nullptr);
  auto r = qel_testing::unary_call(ch, "/qel.test.Echo/Unary", "hello", 5000ms);
  EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.body, "hello");
  // One request for the refused client and one for the channel: the calls reused that single
  // connection.
  EXPECT_EQ(failures->load(), 2);
}

TEST_F(Pki, StartFailsWithNothingRunningWhenAThreadCannotStart) {
  // Each of the two threads fails in turn, so whichever start() launches first, one round makes it
  // undo a thread that is already running.
  for (const std::string failing : {"qel-conn-watch", "qel-accept"}) {
    auto m = manager(std::nullopt);
    auto inc = m.incoming(*TcpListener::bind("127.0.0.1", 0));
    ASSERT_TRUE(inc.has_value());
    Incoming::Options opts;
    opts.start_thread =
        [failing](std::string name,
                  std::move_only_function<void()> body) -> qel_error::Result<std::thread> {
      if (name == failing) return std::unexpected(qel_error::Error::from_errno(EAGAIN));
      return qel_thread::start(std::move(name), std::move(body));
    };
    (*inc)->set_options(opts);
    auto started = (*inc)->start();
    ASSERT_FALSE(started.has_value()) << failing;
    EXPECT_EQ(started.error(), qel_error::Error::from_errno(EAGAIN));
    (*inc)->stop();  // returns at once: no thread is left to join
  }
}

TEST_F(Pki, ServerAnnouncesItsStreamLimit) {
  auto cfg = node_literal();
  // Differs from the 1024 of the baseline, so finding 77 on the wire shows that the setting was
  // really passed on.
  cfg.max_concurrent_streams = 77;
  auto server = Server::start(manager(std::nullopt), 0, {}, cfg);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The fixed 24-byte HTTP/2 client preface, then an empty SETTINGS frame: a 9-byte header with
  // length 0, type 4, no flags and stream 0. The explicit 9 is needed because the header contains
  // zero bytes.
  const std::string preface =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  ASSERT_EQ(::send(c, preface.data(), preface.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(preface.size()));
  // The server's first frame is its SETTINGS; find MAX_CONCURRENT_STREAMS (3).
  std::uint8_t head[9];
  ASSERT_EQ(::recv(c, head, 9, MSG_WAITALL), 9);
  ASSERT_EQ(head[3], 4);  // SETTINGS
  // The frame length is a 24-bit big-endian number: header bytes 0, 0, 18 would mean 18 bytes of
  // body, which is three settings.
  const std::size_t len = std::size_t{head[0]} << 16 | std::size_t{head[1]} << 8 | head[2];
  std::vector<std::uint8_t> body(len);
  ASSERT_EQ(::recv(c, body.data(), len, MSG_WAITALL), static_cast<ssize_t>(len));
  std::optional<std::uint32_t> streams;
  // Each setting takes six bytes, a 16-bit identifier and a 32-bit value, both big-endian. A limit
  // of 77 arrives as 0 3 0 0 0 77.
  for (std::size_t i = 0; i + 6 <= len; i += 6) {
    if ((body[i] << 8 | body[i + 1]) == 3)
      streams = std::uint32_t{body[i + 2]} << 24 | std::uint32_t{body[i + 3]} << 16 |
                std::uint32_t{body[i + 4]} << 8 | body[i + 5];
  }
  EXPECT_EQ(streams, 77u);
  ::close(c);
}

TEST_F(Pki, FailedConnectionsAreTransportErrors) {
  // A port with nobody listening.
  auto probe = TcpListener::bind("127.0.0.1", 0);
  const auto port = probe->port();
  // Replacing the descriptor closes the listener, and its port number is then one that nobody
  // serves.
  probe->fd = authn::UniqueFd();
  // A category is given only for authentication-only mode, where the error keeps its cause. For
  // the plain and encrypted cases the test asks for no more than the Transport variant.
  struct Case {
    std::optional<TlsConfig> tls;
    std::string uri;
    std::optional<IoCategory> category;
    std::string text;
  } cases[] = {
      {tls(false), "https://127.0.0.1:" + std::to_string(port), IoCategory::ConnectionRefused, ""},
      {tls(false), "https://node-2.qel.test", IoCategory::InvalidInput,
       "peer endpoint port absent"},
      {std::nullopt, "http://127.0.0.1:" + std::to_string(port), std::nullopt, ""},
      {tls(true), "https://127.0.0.1:" + std::to_string(port), std::nullopt, ""},
  };
  for (const auto& k : cases) {
    auto m = manager(k.tls);
    auto cfg = node_literal();
    cfg.connect_timeout = 500ms;
    auto lazy = m.connect_lazy(cfg.configure_client(ChannelEndpoint(m.endpoint_uri(k.uri))));
    ASSERT_TRUE(lazy) << k.uri;  // no network I/O yet
    auto eager = m.connect(cfg.configure_client(ChannelEndpoint(m.endpoint_uri(k.uri))));
    ASSERT_FALSE(eager) << k.uri;
    EXPECT_EQ(eager.error().variant(), GrpcError::Variant::Transport) << k.uri;
    if (k.category) {
      ASSERT_NE(eager.error().source(), nullptr);
      EXPECT_EQ(eager.error().source()->category, *k.category) << k.uri;
      if (!k.text.empty()) {
        EXPECT_EQ(eager.error().source()->text, k.text);
      }
    }
  }
}

TEST_F(Pki, PlainConnectionsHaveAddressButNoCertificates) {
  auto m = manager(std::nullopt);
  auto server = Server::start(m);
  auto ch = channel_of(m, "http://127.0.0.1:" + std::to_string(server->port()));
  auto peer = qel_testing::unary_call(ch, "/qel.test.Echo/Peer", "", 5000ms);
  ASSERT_TRUE(peer.status.ok()) << peer.status.error_message();
  // Zero certificates and an empty hash between the bars, followed by the address.
  EXPECT_TRUE(peer.body.starts_with("0||127.0.0.1:")) << peer.body;
  auto big = qel_testing::unary_call(ch, "/qel.test.Echo/Unary", std::string(300000, 'z'), 5000ms);
  ASSERT_TRUE(big.status.ok()) << big.status.error_message();
  EXPECT_TRUE(qel_testing::log_events_named("qel.transport.authenticated").empty());
}

TEST_F(Pki, RestartedServerIsReachedAfterOneRedial) {
  auto m = manager(tls(false));
  auto server = Server::start(m);
  const auto port = server->port();
  auto cfg = node_literal();
  // Keeps the outer channel instead of the gRPC channel taken from it, because get() is the point
  // where a lost connection is noticed and dialed again.
  auto channel =
      *m.connect_lazy(cfg.configure_client(ChannelEndpoint(m.endpoint_uri(server->uri()))));
  auto call = [&] {
    auto ch = channel->get(qel::clock::system_clock()->steady_now() + 5s);
    if (!ch) return qel_testing::CallStatus{grpc::StatusCode::UNAVAILABLE, ch.error().display()};
    return qel_testing::unary_call(*ch, "/qel.test.Echo/Unary", "a", 3000ms).status;
  };
  ASSERT_TRUE(call().ok());
  EXPECT_EQ(channel->dials(), 1u);
  // The old server must be gone before the new one binds the same port. Assigning directly would
  // run start() while the old listener still holds it.
  server.reset();
  server = Server::start(m, port);
  // The hang-up reaches the client socket shortly after the old server ends.
  std::this_thread::sleep_for(100ms);
  // Many callers at once: one re-dial serves them all.
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      if (call().ok()) ++ok;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 8);
  // The first dial plus one after the restart; the eight callers must not dial once each.
  EXPECT_EQ(channel->dials(), 2u);
}

TEST_F(Pki, IdleKeepAlivePingsAreAccepted) {
  auto cfg = node_literal();
  // The idle time of 1.5 s leaves room for about 15 pings at this interval. A gRPC server with
  // default limits treats such frequent pings as abuse and closes the connection, so the server is
  // built from the same settings.
  cfg.keepalive_ping_interval = 100ms;
  cfg.keepalive_ping_timeout = 1s;
  auto m = manager(tls(false));
  auto server = Server::start(m, 0, {}, cfg);
  auto channel =
      *m.connect_lazy(cfg.configure_client(ChannelEndpoint(m.endpoint_uri(server->uri()))));
  auto ch = *channel->get(qel::clock::system_clock()->steady_now() + 5s);
  ASSERT_TRUE(qel_testing::unary_call(ch, "/qel.test.Echo/Unary", "a", 3000ms).status.ok());
  std::this_thread::sleep_for(1500ms);  // idle, pinging
  auto again = *channel->get(qel::clock::system_clock()->steady_now() + 5s);
  // The same channel object and a dial count of 1 show that the connection survived the idle time;
  // the successful call alone could also come from a silent re-dial.
  EXPECT_EQ(again, ch);
  EXPECT_TRUE(qel_testing::unary_call(again, "/qel.test.Echo/Unary", "b", 3000ms).status.ok());
  EXPECT_EQ(channel->dials(), 1u);
}

}  // namespace
