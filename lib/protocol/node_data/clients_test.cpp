// The DfsChunks and NodeData clients against an in-process gRPC server on
// loopback: frames streamed and ended, a status after frames, replica
// frames sent as shared slices, unary replies and statuses passed through,
// a channel that cannot connect, and an expired deadline.

#include "lib/protocol/node_data/clients.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "qel/node/data/v1/dfs_chunks.grpc.pb.h"
#include "qel/node/data/v1/node_data.grpc.pb.h"

namespace {

namespace v1 = qel::node::data::v1;
namespace nd = qel_protocol::node_data;
using qel_protocol::Slice;
using qel_protocol::WireMessage;

// Scripted server side of the streaming and review calls. gRPC runs the handlers on its own
// threads, so the plain members below are shared with the test thread and are read and written
// under mu.
class Chunks final : public v1::DfsChunks::Service {
 public:
  std::mutex mu;
  std::condition_variable cv;
  // Stays false while a test body runs and turns true in TearDown; a review of the chunk "slow"
  // holds its server thread until then.
  bool released = false;
  std::string crc_mode;
  std::string received;

  grpc::Status ReadRanges(grpc::ServerContext* ctx, const v1::DfsReadRangesRequest* req,
                          grpc::ServerWriter<v1::DfsReadRangesFrame>* out) override {
    {
      // The lock covers only the copy of the metadata value, so no stream write happens while it
      // is held.
      std::lock_guard lock(mu);
      auto it = ctx->client_metadata().find("x-qel-read-crc-mode");
      // The metadata value is a view with a length and no terminating zero, so it is copied by
      // data and size. Without the key, crc_mode keeps what it held before.
      if (it != ctx->client_metadata().end()) crc_mode.assign(it->second.data(), it->second.size());
    }
    v1::DfsReadRangesFrame f;
    // Reading operations(0) requires that the request carries at least one operation; both read
    // tests add one.
    f.mutable_header()->set_chunk_id(req->operations(0).chunk_id());
    out->Write(f);
    // header, data and completion share a oneof, so setting data drops the header and one frame
    // object serves for all the writes. "abc" and "de" make up the 5 bytes that the completion
    // reports.
    f.set_data("abc");
    out->Write(f);
    f.set_data("de");
    out->Write(f);
    // Checked after the third write, so a refused read still delivers the header and both data
    // frames before its status, and no completion.
    if (req->read_id() == "refuse") return {grpc::StatusCode::PERMISSION_DENIED, "no"};
    f.mutable_completion()->set_transferred_bytes(5);
    out->Write(f);
    return grpc::Status::OK;
  }

  grpc::Status PutReplicaStream(grpc::ServerContext*,
                                grpc::ServerReader<v1::DfsPutReplicaFrame>* in,
                                v1::DfsPutReplicaReply* reply) override {
    v1::DfsPutReplicaFrame f;
    auto* ack = reply->add_durable_acks();
    std::string bytes;
    // Read returns false once the client has closed its sending side, so the reply cannot go out
    // before the client finishes writing.
    while (in->Read(&f)) {
      if (f.has_header()) ack->set_chunk_id(f.header().chunk_id());
      if (f.body_case() == v1::DfsPutReplicaFrame::kData) bytes += f.data();
    }
    ack->set_persisted_bytes(bytes.size());
    // Stored before the handler returns its status, so a client that has seen a successful finish
    // finds the complete bytes here.
    std::lock_guard lock(mu);
    received = bytes;
    return grpc::Status::OK;
  }

  grpc::Status ReviewSuspectChunk(grpc::ServerContext*, const v1::DfsReviewSuspectChunkRequest* req,
                                  v1::DfsReviewSuspectChunkReply* reply) override {
    if (req->chunk_id() == "slow") {
      std::unique_lock lock(mu);
      // The predicate covers both a spurious wakeup and a release that came before the wait began.
      cv.wait(lock, [&] { return released; });
    }
    reply->set_reviewed(true);
    return grpc::Status::OK;
  }
};

class Data final : public v1::NodeData::Service {
 public:
  grpc::Status Read(grpc::ServerContext*, const v1::DataReadRequest* req,
                    v1::DataReadReply* reply) override {
    // Code, message and details all differ from their defaults, so the unary test can tell that
    // the client passes on each of the three.
    if (req->name() == "bad") return {grpc::StatusCode::FAILED_PRECONDITION, "refused", "detail"};
    reply->set_data(req->name());
    reply->set_length(static_cast<std::uint32_t>(req->name().size()));
    return grpc::Status::OK;
  }
  grpc::Status Write(grpc::ServerContext*, const v1::DataWriteRequest* req,
                     v1::DataWriteReply* reply) override {
    // Counts the bytes of data that arrived and ignores the request's own length field.
    reply->set_written(static_cast<std::uint32_t>(req->data().size()));
    return grpc::Status::OK;
  }
};

// Runs a fresh server with both services for each test, and a channel to it. Tests that block a
// handler rely on TearDown to let it go.
class NodeDataClients : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port. The number lands in port_ during BuildAndStart, so
    // the channel can only be created after that call.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&chunks_);
    b.RegisterService(&data_);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    {
      // Setting the flag under the mutex means a handler cannot test it, find it false and then
      // miss the notification before it sleeps.
      std::lock_guard lock(chunks_.mu);
      chunks_.released = true;
    }
    chunks_.cv.notify_all();
    // Shutdown without a deadline waits for running handlers, so it must come after the release;
    // otherwise a handler still in the "slow" wait would hang the test.
    server_->Shutdown();
  }

  static nd::CallOptions options() {
    nd::CallOptions o;
    // The deadline is a point on the options' own clock, not a duration. Thirty seconds is only
    // there to turn a hang into a failure.
    o.deadline = o.clock->steady_now() + std::chrono::seconds(30);
    return o;
  }

  // The server holds plain pointers to the services. They are declared before server_, so they are
  // destroyed after it.
  Chunks chunks_;
  Data data_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(NodeDataClients, ReadRangesStreamsFramesThenTheEndOrAStatus) {
  nd::dfs_chunks_client::DfsChunksClient client(channel_);
  v1::DfsReadRangesRequest req;
  req.add_operations()->set_chunk_id("c1");
  auto o = options();
  o.metadata.emplace_back("x-qel-read-crc-mode", "receiver");
  auto stream = client.read_ranges(req, o);
  std::string data;
  int headers = 0, completions = 0;
  while (true) {
    auto item = stream->next();
    // next() has three outcomes: an error, an empty value at a clean end of the stream, or a
    // frame. The error is ruled out first because *item needs a value.
    ASSERT_TRUE(item) << item.error().message;
    if (!*item) break;
    if (auto* h = std::get_if<nd::ReadRangesHeader>(&(*item)->body)) {
      EXPECT_EQ(h->chunk_id, "c1");
      ++headers;
    } else if (auto* d = std::get_if<nd::FrameData>(&(*item)->body)) {
      data += d->bytes.to_string();
    } else if (auto* c = std::get_if<nd::ReadRangesCompletion>(&(*item)->body)) {
      EXPECT_EQ(c->transferred_bytes, 5u);
      ++completions;
    }
  }
  EXPECT_EQ(headers, 1);
  EXPECT_EQ(data, "abcde");
  EXPECT_EQ(completions, 1);
  {
    // The handler wrote crc_mode on a server thread, so the test reads it under the same mutex.
    std::lock_guard lock(chunks_.mu);
    EXPECT_EQ(chunks_.crc_mode, "receiver");
  }

  // Three frames, then the server's status ends the stream.
  req.set_read_id("refuse");
  auto refused = client.read_ranges(req, options());
  for (int i = 0; i < 3; ++i) {
    auto item = refused->next();
    ASSERT_TRUE(item && *item) << i;
  }
  // The fourth call meets the status where a good stream would give a completion, and reports it
  // as an error instead of an empty end.
  auto end = refused->next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code, static_cast<int>(grpc::StatusCode::PERMISSION_DENIED));
  EXPECT_EQ(end.error().message, "no");
}

TEST_F(NodeDataClients, PutReplicaStreamSendsSharedFramesAndGetsTheReply) {
  nd::dfs_chunks_client::DfsChunksClient client(channel_);
  auto call = client.put_replica_stream(options());
  v1::DfsPutReplicaHeader header;
  header.set_chunk_id("c9");
  ASSERT_TRUE(call->write(nd::encode_put_replica_header(header.SerializeAsString())));
  // Both strings go into one frame as two slices, 170000 bytes under a single length prefix, which
  // shows that a payload need not be contiguous.
  std::string a(100000, 'a'), b(70000, 'b');
  WireMessage two;
  two.slices.push_back(Slice::of(a));
  two.slices.push_back(Slice::of(b));
  ASSERT_TRUE(call->write(nd::encode_put_replica_data(two)));
  ASSERT_TRUE(call->write(nd::encode_put_replica_data(WireMessage{{Slice::of("tail")}})));
  v1::DfsPutReplicaReply reply;
  // The server's read loop ends only when the client's sending side closes, so finish comes after
  // the last write and the reply is valid once it succeeds.
  auto done = call->finish(&reply);
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(reply.durable_acks_size(), 1);
  EXPECT_EQ(reply.durable_acks(0).chunk_id(), "c9");
  // 100000 + 70000 + 4 for "tail" gives 170004 bytes; the header frame adds nothing to the count.
  EXPECT_EQ(reply.durable_acks(0).persisted_bytes(), a.size() + b.size() + 4);
  std::lock_guard lock(chunks_.mu);
  EXPECT_EQ(chunks_.received, a + b + "tail");
}

TEST_F(NodeDataClients, UnaryCallsAnswerOrPassTheServersStatusOn) {
  nd::dfs_chunks_client::DfsChunksClient chunks(channel_);
  v1::DfsReviewSuspectChunkRequest review;
  review.set_chunk_id("c");
  v1::DfsReviewSuspectChunkReply reviewed;
  ASSERT_TRUE(chunks.review_suspect_chunk(review, &reviewed, options()));
  EXPECT_TRUE(reviewed.reviewed());

  nd::node_data_client::NodeDataClient data(channel_);
  v1::DataReadRequest read;
  read.set_name("probe");
  v1::DataReadReply got;
  ASSERT_TRUE(data.read(read, &got, options()));
  EXPECT_EQ(got.data(), "probe");
  v1::DataWriteRequest write;
  write.set_data("12345");
  v1::DataWriteReply wrote;
  ASSERT_TRUE(data.write(write, &wrote, options()));
  EXPECT_EQ(wrote.written(), 5u);

  read.set_name("bad");
  auto refused = data.read(read, &got, options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION));
  EXPECT_EQ(refused.error().message, "refused");
  EXPECT_EQ(refused.error().details, "detail");
}

TEST_F(NodeDataClients, ChannelNotReadyAndDeadlinePassed) {
  // A port that nothing listens on any more.
  Data gone_service;
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&gone_service);
  auto gone = b.BuildAndStart();
  ASSERT_NE(gone, nullptr);
  // Binding and then shutting down yields a port number that was just free, so connecting to it
  // should be refused without a hard-coded port.
  gone->Shutdown();
  gone.reset();
  nd::node_data_client::NodeDataClient nowhere(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  v1::DataReadReply got;
  auto r = nowhere.read(v1::DataReadRequest(), &got, options());
  ASSERT_FALSE(r);
  // Code 2 is UNKNOWN in gRPC's numbering, not UNAVAILABLE, so the message prefix is what marks a
  // channel that did not connect.
  EXPECT_EQ(r.error().code, 2);
  // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
  // the text is left open.
  EXPECT_EQ(r.error().message.rfind("Service was not ready: ", 0), 0u) << r.error().message;

  // A deadline that the caller's clock has reached: the call is cancelled.
  auto clock = std::make_shared<qel::clock::ManualClock>();
  nd::CallOptions o;
  o.clock = clock;
  // The deadline equals the clock's present reading, so it has already been reached when the call
  // starts and the test does not have to sleep.
  o.deadline = clock->steady_now();
  nd::dfs_chunks_client::DfsChunksClient chunks(channel_);
  v1::DfsReviewSuspectChunkRequest slow;
  slow.set_chunk_id("slow");
  v1::DfsReviewSuspectChunkReply reply;
  // The handler for "slow" does not answer before TearDown, so no reply can win the race against
  // the deadline.
  auto late = chunks.review_suspect_chunk(slow, &reply, o);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));
  EXPECT_EQ(late.error().message, "Deadline Exceeded");
}

}  // namespace
