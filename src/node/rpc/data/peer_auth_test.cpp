// Peer authentication: the table of trusted certificates, the routine's
// choice of the leaf, and the refusals seen by a real gRPC caller with and
// without a client certificate.
#include "src/node/rpc/data/peer_auth.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "lib/error/grpc/error_status.h"
#include "lib/testing/tls_loopback.h"
#include "src/node/rpc/data/router.h"

namespace qel::node::rpc::data {
namespace {

using namespace std::chrono_literals;
namespace auth = qel_transport::grpc::authenticated;

// These repeat the implementation's messages literally, so changing the wording a caller sees
// there fails the tests here.
constexpr const char* kNoCertificate =
    "OwnerFiles peer connection has no verified mTLS client certificate";
constexpr const char* kNotTrusted =
    "OwnerFiles peer certificate is not trusted for any configured node id";

// nullopt leaves the extensions without a connection, while an empty vector gives a connection
// whose chain has no entries. authenticate_peer reaches "no certificate" by a different condition
// in each case, so the tests need both forms.
CallInfo call_with(std::optional<std::vector<std::string>> chain) {
  auto ext = std::make_shared<Extensions>();
  if (chain) {
    auth::AuthenticatedConnection c;
    c.certificate_chain = std::make_shared<const std::vector<std::string>>(std::move(*chain));
    ext->connection = std::move(c);
  }
  return CallInfo{{}, std::move(ext)};
}

// Gives each test three different certificates from a freshly made PKI. They are converted from
// PEM to DER because the authenticator compares raw DER bytes; a PEM text in the table would not
// match a leaf.
class PeerAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = qel_testing::make_test_pki();
    node_der_ = qel_testing::der_of_pem(qel_testing::read_text(pki_.node_cert));
    other_der_ = qel_testing::der_of_pem(qel_testing::read_text(pki_.other_cert));
    ca_der_ = qel_testing::der_of_pem(qel_testing::read_text(pki_.ca_cert));
  }
  qel_testing::PkiFiles pki_;
  std::string node_der_, other_der_, ca_der_;
};

TEST_F(PeerAuthTest, TrustedTableRefusesEmptyIdsAndSharedCertificates) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> trusted;
    std::optional<std::string> error;
  };
  // An empty table is valid configuration, not an error. In the last row both ids claim node_der_,
  // and the message must name them in the order listed, since the first entry is the one the map
  // keeps.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"Node-A", node_der_}, {"node-b", other_der_}}, std::nullopt},
      {{{"node-a", node_der_}, {"", other_der_}}, "trusted peer certificate node_id is empty"},
      {{{"node-a", node_der_}, {"node-b", node_der_}},
       "the same peer certificate is configured for both node-a and node-b"},
  };
  for (const auto& c : cases) {
    auto made = MtlsPeerAuthenticator::create(c.trusted);
    if (!c.error) {
      EXPECT_TRUE(made.has_value());
      continue;
    }
    // A fatal assertion, because the lines below read error(), which must not be called on a
    // result that holds a value.
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().code(), qel_error::code::CLIENT_ARGUMENT_INVALID);
    EXPECT_EQ(made.error().message(), *c.error);
  }
}

TEST_F(PeerAuthTest, OnlyTheLeafsExactBytesAuthenticate) {
  auto authenticator =
      MtlsPeerAuthenticator::create({{"Node-A", node_der_}, {"node-ca", ca_der_}}).value();
  // Flipping the lowest bit of the last byte keeps the length and the other bytes equal, so the
  // lookup has to compare the encoding to its very end to refuse it.
  std::string reencoded = node_der_;
  reencoded.back() = static_cast<char>(reencoded.back() ^ 1);
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> chain;
    std::optional<std::string> node_id;  // else the refusal below
    const char* refusal;
  };
  // The CA certificate is configured under its own id, so the row with intermediates has two
  // trusted entries and must still answer the leaf's "Node-A", not "node-ca". The reverse row puts
  // a trusted certificate behind an untrusted leaf, and that must not help the caller.
  const std::vector<Case> cases = {
      {"no connection information", std::nullopt, std::nullopt, kNoCertificate},
      {"empty chain", std::vector<std::string>{}, std::nullopt, kNoCertificate},
      {"configured leaf", std::vector<std::string>{node_der_}, "Node-A", nullptr},
      {"leaf with intermediates", std::vector<std::string>{node_der_, ca_der_}, "Node-A", nullptr},
      {"configured certificate as intermediate only",
       std::vector<std::string>{other_der_, node_der_}, std::nullopt, kNotTrusted},
      {"same certificate, other bytes", std::vector<std::string>{reencoded}, std::nullopt,
       kNotTrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = authenticate_peer(*authenticator, call_with(c.chain));
    if (c.node_id) {
      ASSERT_TRUE(id.has_value()) << id.error().message;
      EXPECT_EQ(*id, *c.node_id);
      continue;
    }
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().code, 9);  // FAILED_PRECONDITION
    EXPECT_EQ(id.error().message, c.refusal);
    // The status carries the error detail: the receiver rebuilds the error.
    auto error = qel_transport::grpc::error_status::status_to_error(grpc::Status(
        grpc::StatusCode::FAILED_PRECONDITION, id.error().message, id.error().details));
    EXPECT_EQ(error.code(), qel_error::code::NODE_OWNER_INVALID_GRANT);
    EXPECT_EQ(error.message(), c.refusal);
  }
}

// A router whose one method answers the caller's authenticated node id.
std::vector<Method> who_am_i(std::shared_ptr<const PeerAuthenticator> authenticator) {
  std::vector<Method> methods;
  methods.push_back(
      {"/t.S/Who", UnaryHandler([authenticator](CallInfo info, Message, ReplyDone done) {
         // `done` is called once on either path: the refusal returns at once, and a success
         // replies with the id as the raw message bytes, without a protobuf wrapper.
         auto id = authenticate_peer(*authenticator, info);
         if (!id) return done(std::unexpected(id.error()));
         done(Message{{Slice::of(*id)}});
       })});
  return methods;
}

// Makes the asynchronous generic call synchronous: it sends one byte, blocks until the callback
// has stored the status and returns it. `reply` is written on OK and left untouched on a failure.
grpc::Status ask(const std::shared_ptr<grpc::Channel>& channel, std::string* reply) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  // The wait below has no timeout of its own; the deadline is what makes the callback run, with an
  // error, if the server never answers.
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  grpc::Slice slice(std::string("x"));
  grpc::ByteBuffer request(&slice, 1), response;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<grpc::Status> status;
  stub.UnaryCall(&ctx, "/t.S/Who", grpc::StubOptions(), &request, &response, [&](grpc::Status s) {
    // Notifying while the lock is held keeps `mu` and `cv` alive: the waiter cannot return and
    // destroy them before the callback has finished with the condition variable.
    std::lock_guard lock(mu);
    status = std::move(s);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // The predicate also covers a callback that ran before this thread began to wait.
  cv.wait(lock, [&] { return status.has_value(); });
  if (status->ok()) {
    std::vector<grpc::Slice> slices;
    (void)response.Dump(&slices);
    reply->clear();
    for (auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return *status;
}

// The table and the leaf choice again, this time with a certificate that arrived through a real
// mutual-TLS handshake, so the connection information comes from the transport and not from
// call_with.
TEST_F(PeerAuthTest, RealCallersAreTiedToTheirCertificatesNodeId) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> trusted;
    std::string node_id;  // empty: refused as not trusted
  };
  // The loopback client presents the node certificate.
  const std::vector<Case> cases = {
      {"certificate configured for the caller", {{"node-a", ""}}, "node-a"},
      {"certificate mapped to another node only", {{"node-b", other_der_}}, ""},
      {"no trusted certificates", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qel_testing::TlsLoopback loopback;
    auto trusted = c.trusted;
    // An empty certificate in a row is replaced by the node certificate of this row's loopback,
    // which is not known when the table is written. {"node-a", ""} thus maps the client's own
    // certificate to node-a.
    for (auto& [id, der] : trusted) {
      if (der.empty()) der = loopback.node_der();
    }
    Router router(who_am_i(MtlsPeerAuthenticator::create(trusted).value()), nullptr);
    ASSERT_TRUE(loopback.start([&](grpc::ServerBuilder& b) { router.register_with(b); }));
    std::string reply;
    auto status = ask(loopback.channel(), &reply);
    if (!c.node_id.empty()) {
      EXPECT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(reply, c.node_id);
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      EXPECT_EQ(status.error_message(), kNotTrusted);
    }
    // The router is declared after the loopback and so is destroyed first; stopping here ends the
    // serving while the router still exists.
    loopback.stop();
  }
}

// A plaintext channel has no TLS handshake and so no peer certificate. The refusal must be the
// no-certificate one, although the table does hold a trusted entry.
TEST_F(PeerAuthTest, CallerWithoutClientCertificateIsRefused) {
  auto authenticator = MtlsPeerAuthenticator::create({{"node-a", node_der_}}).value();
  Router router(who_am_i(authenticator), nullptr);
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free port; `port` is filled in by BuildAndStart, so it may be
  // read only after that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  router.register_with(builder);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  std::string reply;
  auto status = ask(channel, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), kNoCertificate);
  // Calls still running after two seconds are cancelled, so the shutdown cannot hang on them.
  server->Shutdown(std::chrono::system_clock::now() + 2s);
}

}  // namespace
}  // namespace qel::node::rpc::data
