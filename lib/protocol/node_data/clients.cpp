#include "lib/protocol/node_data/clients.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/protocol/codec/codec.h"
#include "lib/protocol/node_data/methods.h"
#include "qel/node/data/v1/dfs_chunks.pb.h"
#include "qel/node/data/v1/node_data.pb.h"

namespace qel_protocol::node_data {
namespace {

namespace v1 = qel::node::data::v1;

// How long a wait on a clock that does not follow real time goes without
// looking at it again; waits on the system clock sleep to the deadline.
constexpr std::chrono::milliseconds kSlice{10};

// What the reactor's callbacks report, shared with the waiting caller so
// that the last callback (OnDone) touches nothing the caller may free.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool head = false;          // response headers arrived
  bool item = false;          // a received message waits in `Call::in`
  bool read_closed = false;   // no further message will arrive
  bool writing = false;       // a write is in flight
  bool write_failed = false;  // the call no longer takes writes
  std::optional<grpc::Status> done;
  Metadata metadata;
};

grpc::ByteBuffer to_buffer(const WireMessage& message) {
  std::vector<grpc::Slice> slices;
  slices.reserve(message.slices.size());
  for (const Slice& s : message.slices) {
    // The gRPC slice keeps our owner alive until the transport lets go.
    auto* keep = new std::shared_ptr<const void>(s.owner);
    slices.emplace_back(
        const_cast<std::uint8_t*>(s.bytes.data()), s.size(),
        [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); }, keep);
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// A received message as shared slices of gRPC's own buffers, not copied.
std::expected<WireMessage, RpcStatus> from_buffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  grpc::Status dumped = buffer.Dump(&slices);
  if (!dumped.ok()) {
    return std::unexpected(RpcStatus{
        static_cast<int>(dumped.error_code()), dumped.error_message(), dumped.error_details(), {}});
  }
  WireMessage out;
  out.slices.reserve(slices.size());
  for (grpc::Slice& s : slices) {
    auto held = std::make_shared<grpc::Slice>(std::move(s));
    std::span<const std::uint8_t> bytes(held->begin(), held->size());
    out.slices.push_back(Slice{std::move(held), bytes});
  }
  return out;
}

RpcStatus internal(std::string message) {
  return RpcStatus{static_cast<int>(grpc::StatusCode::INTERNAL), std::move(message), {}, {}};
}

// One call of any kind as a bidirectional reactor over raw buffers: gRPC
// frames unary and streaming calls alike, and the path names the method.
class Call final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  Call(const std::shared_ptr<grpc::Channel>& channel, std::string_view path, CallOptions options)
      : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
    for (const auto& [name, value] : options_.metadata) context_.AddMetadata(name, value);
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&context_, std::string(path), grpc::StubOptions(), this);
    // The hold keeps OnDone back until the caller starts no further
    // operation (release): a read started after OnDone would touch a
    // finished call.
    AddHold();
    StartRead(&in_);
    StartCall();
  }

  // The caller owns the call and frees it only after OnDone: a call still
  // running is cancelled first.
  ~Call() override {
    bool running;
    {
      std::lock_guard lock(shared_->mu);
      running = !shared_->done;
    }
    if (running) context_.TryCancel();
    release();
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(lock, [&] { return shared_->done.has_value(); });
  }

  // Sends one message, the last when `last`.
  void send(grpc::ByteBuffer message, bool last) {
    {
      std::lock_guard lock(shared_->mu);
      shared_->writing = true;
    }
    out_ = std::move(message);
    if (last) {
      StartWriteLast(&out_, grpc::WriteOptions());
    } else {
      StartWrite(&out_);
    }
  }

  void close_writes() { StartWritesDone(); }

  // Waits until the previous write is done; false when the call ended or
  // its deadline passed (then the call is cancelled).
  bool wait_writable() {
    std::unique_lock lock(shared_->mu);
    if (!wait(lock, [&] { return !shared_->writing || shared_->done.has_value(); })) return false;
    return !shared_->done && !shared_->write_failed;
  }

  // The next received message; none at the end of the replies (the call's
  // status then tells how it ended).
  std::expected<std::optional<WireMessage>, RpcStatus> receive() {
    std::unique_lock lock(shared_->mu);
    bool in_time = wait(
        lock, [&] { return shared_->item || shared_->read_closed || shared_->done.has_value(); });
    if (!in_time) return std::unexpected(deadline_status());
    if (!shared_->item) return std::optional<WireMessage>{};
    shared_->item = false;
    lock.unlock();
    auto message = from_buffer(in_);
    in_.Clear();
    if (!released_) StartRead(&in_);
    if (!message) return std::unexpected(std::move(message).error());
    return std::optional<WireMessage>(std::move(*message));
  }

  // Waits for the call's end and gives its status.
  std::expected<void, RpcStatus> status() {
    release();
    std::unique_lock lock(shared_->mu);
    if (!wait(lock, [&] { return shared_->done.has_value(); }) || expired_) {
      return std::unexpected(deadline_status());
    }
    const grpc::Status& s = *shared_->done;
    if (s.ok()) return {};
    // A call that never reached a server: the channel could not carry it.
    if (s.error_code() == grpc::StatusCode::UNAVAILABLE && !shared_->head) {
      return std::unexpected(RpcStatus{static_cast<int>(grpc::StatusCode::UNKNOWN),
                                       "Service was not ready: " + s.error_message(),
                                       {},
                                       {}});
    }
    RpcStatus out{static_cast<int>(s.error_code()), s.error_message(), s.error_details(), {}};
    for (const auto& [k, v] : context_.GetServerTrailingMetadata()) {
      out.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    return std::unexpected(std::move(out));
  }

  void cancel() { context_.TryCancel(); }

  const Metadata& metadata() const { return shared_->metadata; }

  void OnReadInitialMetadataDone(bool ok) override {
    Metadata headers;
    if (ok) {
      for (const auto& [k, v] : context_.GetServerInitialMetadata()) {
        headers.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
    }
    std::lock_guard lock(shared_->mu);
    shared_->head = ok;
    shared_->metadata = std::move(headers);
    shared_->cv.notify_all();
  }
  void OnReadDone(bool ok) override {
    std::lock_guard lock(shared_->mu);
    if (ok) {
      shared_->item = true;
    } else {
      shared_->read_closed = true;
    }
    shared_->cv.notify_all();
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(shared_->mu);
    shared_->writing = false;
    if (!ok) shared_->write_failed = true;
    shared_->cv.notify_all();
  }
  void OnWritesDoneDone(bool) override {}
  void OnDone(const grpc::Status& s) override {
    // The caller may free the call as soon as it sees `done`.
    std::shared_ptr<Shared> shared = shared_;
    std::lock_guard lock(shared->mu);
    shared->done = s;
    shared->cv.notify_all();
  }

 private:
  CallOptions options_;
  std::shared_ptr<Shared> shared_;
  grpc::ClientContext context_;
  grpc::ByteBuffer out_;
  grpc::ByteBuffer in_;
  bool expired_ = false;   // the deadline passed and the call was cancelled
  bool released_ = false;  // the caller's hold is given back

  // Gives the hold back; never under the lock, since OnDone may run inline.
  void release() {
    if (released_) return;
    released_ = true;
    RemoveHold();
  }

  // Waits for `ready` until the deadline on the caller's clock; on expiry
  // cancels the call and waits for its end.
  template <class Pred>
  bool wait(std::unique_lock<std::mutex>& lock, Pred ready) {
    const qel::clock::Clock& clock = *options_.clock;
    while (!ready()) {
      auto now = clock.steady_now();
      if (now >= options_.deadline) {
        expired_ = true;
        lock.unlock();
        context_.TryCancel();
        release();
        lock.lock();
        shared_->cv.wait(lock, [&] { return shared_->done.has_value(); });
        return ready() && !shared_->done;
      }
      auto left = options_.deadline - now;
      if (!clock.follows_real_time()) left = std::min<std::chrono::nanoseconds>(left, kSlice);
      shared_->cv.wait_for(lock, left);
    }
    return true;
  }

  static RpcStatus deadline_status() {
    return RpcStatus{
        static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED), "Deadline Exceeded", {}, {}};
  }
};

std::expected<grpc::ByteBuffer, RpcStatus> encoded(const google::protobuf::Message& m) {
  auto bytes = codec::encode(m);
  if (!bytes) return std::unexpected(internal(bytes.error()));
  return to_buffer(WireMessage{{Slice::of(std::move(*bytes))}});
}

std::expected<void, RpcStatus> unary(const std::shared_ptr<grpc::Channel>& channel,
                                     std::string_view path,
                                     const google::protobuf::Message& request,
                                     google::protobuf::Message* reply, const CallOptions& options) {
  auto body = encoded(request);
  if (!body) return std::unexpected(std::move(body).error());
  Call call(channel, path, options);
  call.send(std::move(*body), true);
  auto first = call.receive();
  auto ended = call.status();
  if (!ended) return ended;
  if (!first) return std::unexpected(std::move(first).error());
  if (!*first) return std::unexpected(internal("Missing response message."));
  if (auto d = codec::decode(**first, reply); !d) return std::unexpected(internal(d.error()));
  return {};
}

class GrpcReadRangesStream final : public ReadRangesStream {
 public:
  GrpcReadRangesStream(const std::shared_ptr<grpc::Channel>& channel,
                       const v1::DfsReadRangesRequest& request, CallOptions options) {
    auto body = encoded(request);
    if (!body) {
      failed_ = std::move(body).error();
      return;
    }
    call_ = std::make_unique<Call>(channel, MethodOf<v1::DfsReadRangesRequest>::path,
                                   std::move(options));
    call_->send(std::move(*body), true);
  }

  std::expected<std::optional<ReadRangesFrame>, RpcStatus> next() override {
    if (failed_) return std::unexpected(*failed_);
    auto item = call_->receive();
    if (item && *item) {
      auto frame = decode_read_ranges_frame(**item);
      if (frame) return std::optional<ReadRangesFrame>(std::move(*frame));
      // A frame that does not decode ends the call.
      call_->cancel();
      failed_ = internal(frame.error());
      return std::unexpected(*failed_);
    }
    auto ended = call_->status();
    if (!item) {
      failed_ = ended ? item.error() : ended.error();
      return std::unexpected(*failed_);
    }
    if (!ended) {
      failed_ = ended.error();
      return std::unexpected(*failed_);
    }
    return std::optional<ReadRangesFrame>{};
  }

  const Metadata& response_metadata() const override {
    static const Metadata kNone;
    return call_ ? call_->metadata() : kNone;
  }

 private:
  std::optional<RpcStatus> failed_;
  std::unique_ptr<Call> call_;
};

class GrpcPutReplicaCall final : public PutReplicaCall {
 public:
  GrpcPutReplicaCall(const std::shared_ptr<grpc::Channel>& channel, CallOptions options)
      : call_(std::make_unique<Call>(channel, MethodOf<v1::DfsPutReplicaFrame>::path,
                                     std::move(options))) {}

  bool write(const WireMessage& frame) override {
    if (closed_ || !call_->wait_writable()) return false;
    call_->send(to_buffer(frame), false);
    return true;
  }

  std::expected<void, RpcStatus> finish(v1::DfsPutReplicaReply* reply) override {
    if (!closed_) {
      closed_ = true;
      if (call_->wait_writable()) call_->close_writes();
    }
    auto first = call_->receive();
    auto ended = call_->status();
    if (!ended) return ended;
    if (!first) return std::unexpected(std::move(first).error());
    if (!*first) return std::unexpected(internal("Missing response message."));
    if (auto d = codec::decode(**first, reply); !d) return std::unexpected(internal(d.error()));
    return {};
  }

 private:
  std::unique_ptr<Call> call_;
  bool closed_ = false;
};

}  // namespace
}  // namespace qel_protocol::node_data

namespace qel_protocol::node_data::dfs_chunks_client {

namespace v1 = qel::node::data::v1;

DfsChunksClient::DfsChunksClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)) {}

std::unique_ptr<ReadRangesStream> DfsChunksClient::read_ranges(
    const v1::DfsReadRangesRequest& request, CallOptions options) const {
  return std::make_unique<GrpcReadRangesStream>(channel_, request, std::move(options));
}

std::unique_ptr<PutReplicaCall> DfsChunksClient::put_replica_stream(CallOptions options) const {
  return std::make_unique<GrpcPutReplicaCall>(channel_, std::move(options));
}

std::expected<void, RpcStatus> DfsChunksClient::review_suspect_chunk(
    const v1::DfsReviewSuspectChunkRequest& request, v1::DfsReviewSuspectChunkReply* reply,
    const CallOptions& options) const {
  return unary(channel_, MethodOf<v1::DfsReviewSuspectChunkRequest>::path, request, reply, options);
}

}  // namespace qel_protocol::node_data::dfs_chunks_client

namespace qel_protocol::node_data::node_data_client {

namespace v1 = qel::node::data::v1;

NodeDataClient::NodeDataClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)) {}

std::expected<void, RpcStatus> NodeDataClient::read(const v1::DataReadRequest& request,
                                                    v1::DataReadReply* reply,
                                                    const CallOptions& options) const {
  return unary(channel_, MethodOf<v1::DataReadRequest>::path, request, reply, options);
}

std::expected<void, RpcStatus> NodeDataClient::write(const v1::DataWriteRequest& request,
                                                     v1::DataWriteReply* reply,
                                                     const CallOptions& options) const {
  return unary(channel_, MethodOf<v1::DataWriteRequest>::path, request, reply, options);
}

}  // namespace qel_protocol::node_data::node_data_client
