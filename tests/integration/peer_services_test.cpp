// Two real nodes and a real qel-meta on loopback with mutual TLS: the first
// node's diagnostics probe passes its peer checks against the second, and a
// peer that calls the second node directly (with the first node's
// certificate) gets its NodeControl and NodeData answers and grpc-status 12
// for a path the node does not serve. Both transport modes.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "lib/error/grpc/error_status.h"
#include "lib/transport/grpc_config.h"
#include "lib/transport/security_manager.h"
#include "qel/node/control/v1/node_control.grpc.pb.h"
#include "qel/node/data/v1/node_data.grpc.pb.h"
#include "tests/integration/cluster.h"

namespace qel::integration {
namespace {

using namespace std::chrono_literals;
namespace security = qel_transport::grpc::security;

// The bool parameter is the transport mode: it goes to Cluster and to tls.encryption_enabled, and
// the suite names true "Encrypted" and false "AuthOnly". SetUp runs before each test, so each test
// in each mode starts its own two nodes.
class PeerServices : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Cluster indexes count from 0 while certificate names count from 1: index 0 is the node whose
    // certificate is "node1", and index 1 is the node it probes.
    cluster_ = std::make_unique<Cluster>(GetParam(), 2);
    // The first node probes the second.
    cluster_->add_node_args(0, {"--peer-endpoint", cluster_->node_endpoint(1)});
    // start() hands back an error text, empty on success. A fatal assertion in SetUp keeps the
    // test body from running without a cluster.
    const std::string started = cluster_->start();
    ASSERT_EQ(started, "");
  }

  // A channel to node 2 as node 1 would open it: node 1's certificate (or
  // another certificate of the cluster's CA).
  std::shared_ptr<grpc::Channel> peer_channel(const std::string& who = "node1") {
    qel_transport::grpc::security::TlsConfig tls;
    tls.ca_certificate = cluster_->pki_dir() + "/ca.pem";
    tls.identity_certificate = cluster_->pki_dir() + "/" + who + ".pem";
    tls.identity_private_key = cluster_->pki_dir() + "/" + who + ".key";
    tls.server_name = "meta.qel.test";
    tls.encryption_enabled = GetParam();
    auto manager = security::SecurityManager::create(tls);
    // This helper returns a value, so the ASSERT macros, which return void, cannot be used. A
    // failure is recorded with EXPECT, null is returned, and the caller stops on
    // ASSERT_TRUE(channel).
    EXPECT_TRUE(manager.has_value());
    if (!manager) return nullptr;
    // manager_ and channel_ keep these objects alive after the helper returns, while the test
    // still uses the gRPC channel. A second call in the same test would replace both.
    manager_ = std::make_unique<security::SecurityManager>(std::move(*manager));
    auto channel = manager_->connect(qel_transport::grpc::config::ChannelEndpoint(
        manager_->endpoint_uri(cluster_->node_endpoint(1))));
    EXPECT_TRUE(channel.has_value());
    if (!channel) return nullptr;
    channel_ = std::move(*channel);
    auto grpc_channel = channel_->get(std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(grpc_channel.has_value());
    return grpc_channel ? *grpc_channel : nullptr;
  }

  // Members are destroyed in reverse order, so channel_ and manager_ go before the cluster they
  // talk to. Keep cluster_ first.
  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<security::SecurityManager> manager_;
  std::shared_ptr<security::Channel> channel_;
};

TEST_P(PeerServices, DiagnosticsProbePassesItsPeerChecksAgainstASecondNode) {
  httplib::Client rest("127.0.0.1", cluster_->node_rest_port(0));
  rest.set_read_timeout(30);
  auto r = rest.Post("/v1/diagnostics");
  // The result is false when no HTTP response came back; r->status and r->body may be read only
  // after this check.
  ASSERT_TRUE(r) << "no answer";
  ASSERT_EQ(r->status, 200) << r->body << "\n" << cluster_->node_log(0);
  auto report = nlohmann::json::parse(r->body);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["peer_control"], "pong");
  EXPECT_EQ(report["mode"], "grpc");
}

TEST_P(PeerServices, APeerGetsProbeAnswersAndStatus12ForWhatIsNotServed) {
  auto channel = peer_channel();
  ASSERT_TRUE(channel);
  // A lambda and not a fixed time: each call gets 20 s from its own start, so slow earlier calls
  // do not use up the time of later ones.
  auto deadline = [] { return std::chrono::system_clock::now() + 20s; };

  auto control = qel::node::control::v1::NodeControl::NewStub(channel);
  {
    qel::node::control::v1::PingRequest req;
    req.set_payload("ping");
    qel::node::control::v1::PingReply reply;
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    auto s = control->Ping(&ctx, req, &reply);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(reply.payload(), "pong");
  }

  namespace pb = qel::node::data::v1;
  auto data = pb::NodeData::NewStub(channel);
  std::string block(1048576, 'q');
  // One byte differs from the fill, so a reply of the right length but with shifted content does
  // not equal block.
  block[777] = 'r';
  struct Case {
    std::size_t size;
    grpc::StatusCode code;
  };
  // 1048576 bytes is exactly 1 MiB and must be accepted; one byte more must be refused. The
  // accepted write leaves the data that the read below fetches by the same transfer and name.
  for (const auto& c : std::vector<Case>{{1048576, grpc::StatusCode::OK},
                                         {1048577, grpc::StatusCode::INVALID_ARGUMENT}}) {
    SCOPED_TRACE(c.size);
    pb::DataWriteRequest req;
    req.set_transfer(1);
    req.set_name("peer-probe");
    req.set_data(c.size == block.size() ? block : block + "x");
    pb::DataWriteReply reply;
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    auto s = data->Write(&ctx, req, &reply);
    EXPECT_EQ(s.error_code(), c.code) << s.error_message();
    if (s.ok()) {
      EXPECT_EQ(reply.written(), c.size);
    } else {
      EXPECT_EQ(s.error_message(), "transfer exceeds 1MiB");
      EXPECT_EQ(qel_transport::grpc::error_status::status_to_error(s).code(),
                qel_error::code::NODE_TRANSFER_INVALID);
    }
  }
  {
    pb::DataReadRequest req;
    req.set_transfer(1);
    req.set_name("peer-probe");
    req.set_length(1048576);
    pb::DataReadReply reply;
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    auto s = data->Read(&ctx, req, &reply);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(reply.data(), block);
    EXPECT_EQ(reply.length(), 1048576u);
  }

  // Near misses and a plain miss: ReadRange where the last test calls ReadRanges, read in lower
  // case where Read exists, a method NodeControl does not serve, and an unknown service.
  for (const char* path :
       {"/qel.node.data.v1.DfsChunks/ReadRange", "/qel.node.data.v1.NodeData/read",
        "/qel.node.control.v1.NodeControl/Pin", "/qel.none.v1.X/Y"}) {
    SCOPED_TRACE(path);
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    grpc::Slice slice(std::string("x"));
    grpc::ByteBuffer request(&slice, 1), response;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<grpc::Status> status;
    stub.UnaryCall(&ctx, path, grpc::StubOptions(), &request, &response, [&](grpc::Status s) {
      // The callback runs on a gRPC thread. It notifies while holding the lock, so the waiter
      // cannot go on and destroy cv before notify_all has returned.
      std::lock_guard lock(mu);
      status = std::move(s);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    // The wait needs no timeout of its own: the context's deadline ends the call with a status,
    // and that runs the callback.
    cv.wait(lock, [&] { return status.has_value(); });
    EXPECT_EQ(status->error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status->error_message(), "");
  }
}

// One unary or server-streaming call with `payload` as its only message.
grpc::Status call_once(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                       const std::string& payload) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  grpc::CompletionQueue cq;
  auto stream = stub.PrepareCall(&ctx, path, &cq);
  void* tag;
  bool ok;
  // One operation is pending at a time, so the tag need not be looked at. False means that the
  // operation did not succeed.
  auto wait = [&] { return cq.Next(&tag, &ok) && ok; };
  stream->StartCall(reinterpret_cast<void*>(1));
  // Results up to WritesDone are ignored: if the server refuses the call early these steps may
  // report false, and Finish still yields the status.
  wait();
  grpc::Slice slice(payload);
  grpc::ByteBuffer b(&slice, 1);
  stream->Write(b, reinterpret_cast<void*>(2));
  wait();
  stream->WritesDone(reinterpret_cast<void*>(3));
  wait();
  for (;;) {
    grpc::ByteBuffer in;
    stream->Read(&in, reinterpret_cast<void*>(4));
    // A read reports false once no further message is coming, after one reply for a unary call or
    // after the last one of a stream.
    if (!wait()) break;
  }
  grpc::Status status;
  stream->Finish(&status, reinterpret_cast<void*>(5));
  cq.Next(&tag, &ok);
  // A completion queue must be shut down and drained until Next returns false before it is
  // destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

TEST_P(PeerServices, ACallerWhoseCertificateNamesNoNodeIsRefusedByDfsChunks) {
  // The metadata server's certificate: signed by the cluster's CA, so the
  // connection is accepted, but configured for no node id.
  auto channel = peer_channel("meta");
  ASSERT_TRUE(channel);
  for (const char* path :
       {"/qel.node.data.v1.DfsChunks/ReadRanges", "/qel.node.data.v1.DfsChunks/ReviewSuspectChunk",
        "/qel.node.data.v1.DfsChunks/CloseRdma"}) {
    SCOPED_TRACE(path);
    auto s = call_once(channel, path, "");
    EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << s.error_message();
    EXPECT_EQ(s.error_message(),
              "OwnerFiles peer certificate is not trusted for any configured node id");
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PeerServices, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Encrypted" : "AuthOnly"; });

}  // namespace
}  // namespace qel::integration
