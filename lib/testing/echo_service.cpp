/*
 * Serves three echo methods over gRPC's generic callback API and makes blocking calls to them. For
 * each call the service creates a Reactor, which picks its behaviour from the method name, answers
 * with one message and deletes itself when gRPC is done with it. On the client side, unary_call
 * and stream_call turn the callbacks into a plain return value by waiting on a promise that the
 * final callback fulfils. Payloads travel as raw ByteBuffers, with no message format around them.
 */
#include "lib/testing/echo_service.h"

#include <fmt/format.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <future>

#include "lib/blake3/blake3.h"
#include "lib/clock/clock.h"

namespace qel_testing {
namespace {

CallStatus status_of(const grpc::Status& s) {
  return CallStatus{static_cast<int>(s.error_code()), s.error_message()};
}

// A buffer may consist of several slices, which are joined in order. One that cannot be dumped
// gives an empty string.
std::string to_string(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!b.Dump(&slices).ok()) return out;
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer to_buffer(const std::string& s) {
  grpc::Slice slice(s);
  return grpc::ByteBuffer(&slice, 1);
}

// Server side of one call. The buffers handed to StartRead and StartWriteAndFinish must outlive
// the operation, which is why they are members rather than locals of the callbacks.
class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(grpc::GenericCallbackServerContext* ctx,
          std::shared_ptr<const qel_transport::grpc::authenticated::ConnectionTable> table)
      : ctx_(ctx), table_(std::move(table)), sink_(ctx->method() == "/qel.test.Echo/Sink") {
    // Starts the chain: nothing else happens on this call until OnReadDone reports the first
    // message or its absence.
    StartRead(&req_);
  }

  void OnReadDone(bool ok) override {
    // Sink keeps one read outstanding at a time and adds up lengths without keeping the data. A
    // failed read counts as the end of the stream and triggers the reply, so a stream with no
    // messages is answered with "0".
    if (sink_) {
      if (ok) {
        bytes_ += req_.Length();
        req_.Clear();
        StartRead(&req_);
        return;
      }
      resp_ = to_buffer(std::to_string(bytes_));
      StartWriteAndFinish(&resp_, grpc::WriteOptions(), grpc::Status::OK);
      return;
    }
    // The other methods need exactly one message; a client that closes without sending one gets an
    // error instead of an empty echo.
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
      return;
    }
    if (ctx_->method() == "/qel.test.Echo/Unary") {
      resp_ = req_;
    } else if (ctx_->method() == "/qel.test.Echo/Peer") {
      namespace a = qel_transport::grpc::authenticated;
      // Either lookup may come back empty, and the reply keeps its two separators all the same:
      // with no certificates and no address it is "0||".
      auto certs = a::peer_certificates(*ctx_, table_.get());
      auto addr = a::peer_remote_addr(*ctx_, table_.get());
      std::string hash =
          certs && !certs->empty() ? qel::blake3::to_hex(qel::blake3::hash(certs->front())) : "";
      resp_ = to_buffer(
          fmt::format("{}|{}|{}", certs ? certs->size() : 0, hash, addr ? addr->text() : ""));
    } else {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method"));
      return;
    }
    StartWriteAndFinish(&resp_, grpc::WriteOptions(), grpc::Status::OK);
  }

  // CreateReactor allocates with new and gRPC does not free the reactor. OnDone is the last
  // callback, so this is the place to release it.
  void OnDone() override { delete this; }

 private:
  grpc::GenericCallbackServerContext* ctx_;
  std::shared_ptr<const qel_transport::grpc::authenticated::ConnectionTable> table_;
  bool sink_;
  grpc::ByteBuffer req_, resp_;
  std::size_t bytes_ = 0;
};

// Client side of a Sink call. It sends the same payload left_ times, each write started from the
// completion of the one before, because gRPC allows one outstanding write per stream.
class StreamClient final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  StreamClient(std::size_t count, std::string payload)
      : left_(count), payload_(to_buffer(payload)) {}
  void Start() {
    StartRead(&resp_);
    StartCall();
    Next();
  }
  void Next() {
    if (left_ == 0) {
      // Half-closes the stream, which makes the server's next read fail and so brings the reply.
      // With a count of 0 this happens at once.
      StartWritesDone();
      return;
    }
    --left_;
    StartWrite(&payload_);
  }
  void OnWriteDone(bool ok) override {
    // After a failed write nothing more is sent; the call's status arrives through OnDone.
    if (ok) Next();
  }
  void OnReadDone(bool ok) override {
    // One read is enough, as Sink answers with a single message. If the call fails first, body_
    // stays empty.
    if (ok) body_ = to_string(resp_);
  }
  void OnDone(const grpc::Status& s) override { done_.set_value(CallResult{status_of(s), body_}); }
  std::future<CallResult> result() { return done_.get_future(); }

 private:
  std::size_t left_;
  grpc::ByteBuffer payload_, resp_;
  std::string body_;
  std::promise<CallResult> done_;
};

class Service final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // Each reactor takes its own share of the table, so a later set_table affects new calls while
    // running ones keep the table they began with.
    return new Reactor(ctx, table);
  }
  std::shared_ptr<const qel_transport::grpc::authenticated::ConnectionTable> table;
};

}  // namespace

struct EchoService::Impl {
  Service service;
};

EchoService::EchoService() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
EchoService::~EchoService() = default;

void EchoService::set_table(
    std::shared_ptr<const qel_transport::grpc::authenticated::ConnectionTable> t) {
  impl_->service.table = std::move(t);
}

grpc::CallbackGenericService* EchoService::generic() { return &impl_->service; }

CallResult unary_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                      const std::string& body, std::chrono::milliseconds timeout) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(qel::clock::system_clock()->wall_now() + timeout);
  grpc::ByteBuffer req = to_buffer(body), resp;
  std::promise<grpc::Status> done;
  // The callback and the call refer to locals of this function, so it must not return before the
  // callback has run; the get() below waits for that.
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &req, &resp,
                 [&](grpc::Status s) { done.set_value(std::move(s)); });
  grpc::Status s = done.get_future().get();
  return CallResult{status_of(s), to_string(resp)};
}

CallResult stream_call(const std::shared_ptr<grpc::Channel>& channel, std::size_t count,
                       std::size_t size, std::chrono::milliseconds timeout) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(qel::clock::system_clock()->wall_now() + timeout);
  // Three messages of 1000 bytes, for example, come back as the body "3000". The client lives on
  // this stack, and get() blocks until OnDone delivers the result.
  StreamClient client(count, std::string(size, 'x'));
  auto f = client.result();
  stub.PrepareBidiStreamingCall(&ctx, "/qel.test.Echo/Sink", grpc::StubOptions(), &client);
  client.Start();
  return f.get();
}

}  // namespace qel_testing
