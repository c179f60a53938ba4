/*
 * Runs calls on raw byte buffers over gRPC's callback reactors. A reactor flattens the request and
 * gives it to the route with metadata and peer details; the handler's completion lands in a
 * CallState, which sends the outcome through the Sink interface that the reactor implements.
 * CallState outlives the reactor if the handler answers late, and its lock orders completions,
 * cancellation, wake-ups and write events. Stream items are written one at a time, each write
 * starting after the last is done. RawService registers a table's methods, while GenericCall takes
 * paths that gRPC matched to none.
 */
#include "src/meta/rpc/reactors.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/byte_buffer.h>

#include <array>
#include <mutex>
#include <string_view>

namespace qel_protocol::meta::reactors {
namespace {

// Names a reply's metadata may not set: gRPC and HTTP/2 own them.
bool reserved_reply_name(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kReserved = {
      "te", "content-type", "grpc-message", "grpc-message-type", "grpc-status"};
  for (auto r : kReserved) {
    if (name == r) return true;
  }
  // HTTP/2 reserves names with a leading colon for pseudo-headers such as ":status"; an empty name
  // is turned down too. Callers skip such entries without an error.
  return name.empty() || name.front() == ':';
}

// Returns nullopt when there is no readable buffer. That stays distinct from an empty string,
// which is a valid message of zero bytes.
std::optional<std::string> flatten(const grpc::ByteBuffer* buffer) {
  if (buffer == nullptr || !buffer->Valid()) return std::nullopt;
  std::vector<grpc::Slice> slices;
  if (!buffer->Dump(&slices).ok()) return std::nullopt;
  std::string out;
  out.reserve(buffer->Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer to_buffer(std::string bytes) {
  grpc::Slice slice(std::move(bytes));
  return grpc::ByteBuffer(&slice, 1);
}

std::shared_ptr<const Extensions> extensions_of(const grpc::ServerContextBase& ctx,
                                                const route::Method& method) {
  auto ext = std::make_shared<Extensions>();
  ext->peer = ctx.peer();
  ext->connection = qel_transport::grpc::authenticated::peer_connection(ctx, method.connections);
  return ext;
}

Metadata metadata_of(const grpc::ServerContextBase& ctx) {
  Metadata md;
  for (const auto& [k, v] : ctx.client_metadata()) {
    // The map refers to memory of the call, so names and values are copied for a handler that may
    // outlive it. A name sent twice gives two entries.
    md.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return md;
}

grpc::Status to_grpc(const RpcStatus& s) {
  return grpc::Status(static_cast<grpc::StatusCode>(s.code), s.message, s.details);
}

void add_trailers(grpc::ServerContextBase* ctx, const Metadata& md) {
  for (const auto& [k, v] : md) {
    if (!reserved_reply_name(k)) ctx->AddTrailingMetadata(k, v);
  }
}

void add_headers(grpc::ServerContextBase* ctx, const Metadata& md) {
  for (const auto& [k, v] : md) {
    if (!reserved_reply_name(k)) ctx->AddInitialMetadata(k, v);
  }
}

// Where a call's result goes; implemented by each reactor. Every method is
// called with the owning CallState's lock held.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void send_reply(grpc::ByteBuffer* reply, const Metadata& md) = 0;
  virtual void send_status(const RpcStatus& status) = 0;
  virtual void send_headers(const Metadata& md) = 0;
  virtual void send_item(const grpc::ByteBuffer* item, grpc::WriteOptions options) = 0;
  virtual void send_end() = 0;
};

// The state of one call, shared between its reactor and the handler's
// completion. The reactor detaches when gRPC is done with it; a completion
// or wake-up that arrives later finds no sink and does nothing.
class CallState : public std::enable_shared_from_this<CallState> {
 public:
  // `method` is an entry of a router's table, which outlives every call.
  CallState(Sink* sink, const route::Method& method) : sink_(sink), method_(method) {}

  const route::Method& method() const { return method_; }

  void detach() {
    std::unique_ptr<owner_roots_server::RootCommandStream> dropped;
    {
      std::lock_guard lock(mu_);
      // The reactor deletes itself right after this call, so no pointer to it may stay.
      sink_ = nullptr;
      dropped = std::move(stream_);
    }
  }

  // The caller went away: drop pending work and end the call.
  void cancel() {
    // Declared before the lock guard and so destroyed after it: the stream's destructor runs with
    // the lock released.
    std::unique_ptr<owner_roots_server::RootCommandStream> dropped;
    std::lock_guard lock(mu_);
    dropped = std::move(stream_);
    end_with(route::status(route::kCancelled, "Cancelled"));
  }

  void fail(RpcStatus status) {
    std::lock_guard lock(mu_);
    end_with(std::move(status));
  }

  void run_unary(route::CallInput input) {
    // The completion shares ownership of the state, which therefore stays valid when the handler
    // answers after the reactor is gone. The lock is not held while the handler is called, so it
    // may also answer from inside this call.
    auto self = shared_from_this();
    method_.unary(std::move(input),
                  [self](route::UnaryResult result) { self->finish_unary(std::move(result)); });
  }

  void run_stream(route::CallInput input) {
    auto self = shared_from_this();
    method_.stream(std::move(input), [self](owner_roots_server::StreamOutcome outcome) {
      self->begin_stream(std::move(outcome));
    });
  }

  void write_done(bool ok) {
    std::lock_guard lock(mu_);
    // Cleared first, since step_locked does nothing while a write is marked as running.
    writing_ = false;
    if (!ok) {
      stream_.reset();
      end_with(route::status(route::kCancelled, "Cancelled"));
      return;
    }
    pump_locked();
  }

 private:
  // Stream items are handed over with the buffer hint while further items
  // are ready and less than this much has gone out since the last hand-over.
  static constexpr std::size_t kSendPiece = 32768;

  // Recursive because a stream may call its waker from inside poll, which re-enters wake on the
  // same thread while the lock is held.
  std::recursive_mutex mu_;
  Sink* sink_;
  const route::Method& method_;
  // Set before the final result goes to the sink. gRPC allows a single Finish per call, so later
  // outcomes are ignored.
  bool finished_ = false;
  // Streaming state.
  std::unique_ptr<owner_roots_server::RootCommandStream> stream_;
  // A result polled early to learn whether more follows. The next step uses it before polling
  // again, so it is not lost; Pending is not kept.
  std::optional<owner_roots_server::Poll> ahead_;
  // A member because gRPC does not copy the item: it must stay unchanged until the write is done.
  grpc::ByteBuffer item_;
  std::size_t since_handover_ = 0;
  bool writing_ = false;
  // This flag and the next turn a nested pump into one more round of the outer loop instead of
  // recursion.
  bool pumping_ = false;
  bool again_ = false;

  void end_with(RpcStatus status) {
    if (finished_ || sink_ == nullptr) return;
    finished_ = true;
    sink_->send_status(status);
  }

  void finish_unary(route::UnaryResult result) {
    std::lock_guard lock(mu_);
    if (finished_ || sink_ == nullptr) return;
    if (result.status) return end_with(std::move(*result.status));
    finished_ = true;
    grpc::ByteBuffer reply = to_buffer(std::move(result.reply));
    sink_->send_reply(&reply, result.reply_metadata);
  }

  void begin_stream(owner_roots_server::StreamOutcome outcome) {
    std::lock_guard lock(mu_);
    if (finished_ || sink_ == nullptr) return;  // dropping the stream releases it
    if (!outcome) return end_with(std::move(outcome).error());
    stream_ = std::move(outcome->stream);
    if (!stream_) return end_with(route::status(route::kInternal, "Missing reply stream."));
    // Sent at once rather than with the first item, so the caller learns that the watch was
    // accepted even while nothing is ready.
    sink_->send_headers(outcome->metadata);
    pump_locked();
  }

  owner_roots_server::Poll poll_locked() {
    // stream_ belongs to this state, so a waker that held a shared pointer could form a cycle that
    // keeps both alive. A wake-up after the state is gone does nothing.
    std::weak_ptr<CallState> weak = weak_from_this();
    return stream_->poll([weak] {
      if (auto self = weak.lock()) self->wake();
    });
  }

  void wake() {
    std::lock_guard lock(mu_);
    pump_locked();
  }

  // Repeats steps while wake-ups keep arriving. One that comes during poll would be lost when the
  // step returns on Pending, so it sets again_ and causes another round. With a write running the
  // loop stops, and write_done resumes it.
  void pump_locked() {
    if (pumping_) {
      again_ = true;
      return;
    }
    pumping_ = true;
    do {
      again_ = false;
      step_locked();
    } while (again_ && !writing_ && !finished_);
    pumping_ = false;
  }

  // Handles one result at most. For a command it encodes, checks the size, looks one result ahead
  // and starts the write.
  void step_locked() {
    using Kind = owner_roots_server::Poll::Kind;
    if (finished_ || writing_ || sink_ == nullptr || !stream_) return;
    owner_roots_server::Poll current = ahead_ ? std::move(*ahead_) : poll_locked();
    ahead_.reset();
    switch (current.kind) {
      case Kind::Pending:
        return;
      case Kind::End:
        stream_.reset();
        finished_ = true;
        sink_->send_end();
        return;
      case Kind::Status:
        stream_.reset();
        end_with(std::move(current.status));
        return;
      case Kind::Command:
        break;
    }
    auto encoded = codec::encode(current.command);
    if (!encoded) {
      stream_.reset();
      return end_with(route::status(route::kInternal, "Error encoding: " + encoded.error()));
    }
    // One item over the reply limit ends the whole stream with a status; items already sent stay
    // sent.
    if (auto bad = route::reply_size_error(encoded->size(), method_.reply_limit)) {
      stream_.reset();
      return end_with(std::move(*bad));
    }
    // Each item counts its encoded size plus 5. With items of 10000 bytes always ready, the count
    // goes 10005, 20010, 30015, each under 32768 and so written with the hint; the fourth reaches
    // 40020, is written without it and resets the count to 0.
    since_handover_ += encoded->size() + 5;
    owner_roots_server::Poll next = poll_locked();
    // The hint lets gRPC hold an item back to join it with later ones. On the last ready item it
    // could delay delivery, so it is given only when another command is in hand.
    bool more_ready = next.kind == Kind::Command;
    if (next.kind != Kind::Pending) ahead_ = std::move(next);
    grpc::WriteOptions options;
    if (more_ready && since_handover_ < kSendPiece) {
      options.set_buffer_hint();
    } else {
      since_handover_ = 0;
    }
    item_ = to_buffer(std::move(*encoded));
    // Set before send_item, so that a completion reported early is not overwritten afterwards.
    writing_ = true;
    sink_->send_item(&item_, options);
  }
};

// Raw unary method.
class UnaryCall final : public grpc::ServerUnaryReactor, public Sink {
 public:
  UnaryCall(grpc::CallbackServerContext* ctx, grpc::ByteBuffer* reply, const route::Method& m)
      : ctx_(ctx), reply_(reply), state_(std::make_shared<CallState>(this, m)) {}

  void start(const grpc::ByteBuffer* request) {
    state_->run_unary(route::CallInput{flatten(request), metadata_of(*ctx_),
                                       extensions_of(*ctx_, state_->method())});
  }

  void OnCancel() override { state_->cancel(); }
  void OnDone() override {
    // Detaching waits for any completion that holds the lock and then clears the sink, so a late
    // one cannot reach the deleted reactor.
    state_->detach();
    delete this;
  }
  // Both reactions are short and never wait (a lock held only to end or
  // detach the call), so gRPC runs them on its own thread: otherwise every
  // call's end costs a hand-off to gRPC's executor thread (one wake-up and
  // context switch per call, measured at qel-meta).
  bool InternalInlineable() override { return true; }

  void send_reply(grpc::ByteBuffer* reply, const Metadata& md) override {
    // Headers and the reply buffer must be in place before Finish, which sends both.
    add_headers(ctx_, md);
    *reply_ = std::move(*reply);
    Finish(grpc::Status::OK);
  }
  void send_status(const RpcStatus& status) override {
    add_trailers(ctx_, status.metadata);
    Finish(to_grpc(status));
  }
  void send_headers(const Metadata&) override {}
  void send_item(const grpc::ByteBuffer*, grpc::WriteOptions) override {}
  void send_end() override { Finish(grpc::Status::OK); }

 private:
  grpc::CallbackServerContext* ctx_;
  grpc::ByteBuffer* reply_;
  std::shared_ptr<CallState> state_;
};

// Raw server-streaming method.
class StreamCall final : public grpc::ServerWriteReactor<grpc::ByteBuffer>, public Sink {
 public:
  StreamCall(grpc::CallbackServerContext* ctx, const route::Method& m)
      : ctx_(ctx), state_(std::make_shared<CallState>(this, m)) {}

  void start(const grpc::ByteBuffer* request) {
    state_->run_stream(route::CallInput{flatten(request), metadata_of(*ctx_),
                                        extensions_of(*ctx_, state_->method())});
  }

  void OnWriteDone(bool ok) override { state_->write_done(ok); }
  void OnCancel() override { state_->cancel(); }
  void OnDone() override {
    state_->detach();
    delete this;
  }

  void send_reply(grpc::ByteBuffer*, const Metadata&) override {}
  void send_status(const RpcStatus& status) override {
    add_trailers(ctx_, status.metadata);
    Finish(to_grpc(status));
  }
  void send_headers(const Metadata& md) override {
    add_headers(ctx_, md);
    StartSendInitialMetadata();
  }
  void send_item(const grpc::ByteBuffer* item, grpc::WriteOptions options) override {
    StartWrite(item, options);
  }
  void send_end() override { Finish(grpc::Status::OK); }

 private:
  grpc::CallbackServerContext* ctx_;
  std::shared_ptr<CallState> state_;
};

// The method of a path that names none: its call ends before it runs.
const route::Method& no_method() {
  static const route::Method none;
  return none;
}

// Catch-all generic call: reads every request message itself, so that the
// first is the request and the others are checked and discarded.
class GenericCall final : public grpc::ServerGenericBidiReactor, public Sink {
 public:
  GenericCall(grpc::GenericCallbackServerContext* ctx, const route::Method* m)
      : ctx_(ctx), state_(std::make_shared<CallState>(this, m ? *m : no_method())) {
    if (m == nullptr) {
      // A path that names no method: status alone, body unread.
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    StartRead(&in_);
  }

  // Runs once per message and a last time with ok false, when no further one comes. Only then is
  // the handler called: with three messages sent, all three are checked and the first is passed
  // on.
  void OnReadDone(bool ok) override {
    if (ok) {
      std::optional<std::string> payload = flatten(&in_);
      if (!payload) payload.emplace();
      // A failed check ends the call without another read, so the handler is not started.
      if (auto bad = state_->method().check(*payload)) return state_->fail(std::move(*bad));
      if (!first_) first_ = std::move(payload);
      in_.Clear();
      StartRead(&in_);
      return;
    }
    // first_ is empty when the caller sent no message; the watch route answers that with its
    // missing-request status.
    route::CallInput input{std::move(first_), metadata_of(*ctx_),
                           extensions_of(*ctx_, state_->method())};
    if (state_->method().streaming) {
      state_->run_stream(std::move(input));
    } else {
      state_->run_unary(std::move(input));
    }
  }

  void OnWriteDone(bool ok) override { state_->write_done(ok); }
  void OnCancel() override { state_->cancel(); }
  void OnDone() override {
    state_->detach();
    delete this;
  }

  void send_reply(grpc::ByteBuffer* reply, const Metadata& md) override {
    add_headers(ctx_, md);
    // The passed buffer is a local of finish_unary, so it is moved into a member that lives until
    // the write completes.
    out_ = std::move(*reply);
    StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void send_status(const RpcStatus& status) override {
    add_trailers(ctx_, status.metadata);
    Finish(to_grpc(status));
  }
  void send_headers(const Metadata& md) override {
    add_headers(ctx_, md);
    StartSendInitialMetadata();
  }
  void send_item(const grpc::ByteBuffer* item, grpc::WriteOptions options) override {
    StartWrite(item, options);
  }
  void send_end() override { Finish(grpc::Status::OK); }

 private:
  grpc::GenericCallbackServerContext* ctx_;
  std::shared_ptr<CallState> state_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  std::optional<std::string> first_;
};

}  // namespace

grpc::ServerUnaryReactor* start_unary(grpc::CallbackServerContext* ctx,
                                      const grpc::ByteBuffer* request, grpc::ByteBuffer* reply,
                                      const route::Method& method) {
  auto* call = new UnaryCall(ctx, reply, method);
  // The handler may answer inside start, before the reactor is returned; gRPC allows Finish that
  // early and calls OnDone, which deletes the reactor, only later.
  call->start(request);
  return call;
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* start_stream(grpc::CallbackServerContext* ctx,
                                                         const grpc::ByteBuffer* request,
                                                         const route::Method& method) {
  auto* call = new StreamCall(ctx, method);
  call->start(request);
  return call;
}

grpc::ServerGenericBidiReactor* start_generic(grpc::GenericCallbackServerContext* ctx,
                                              const route::Method* method) {
  return new GenericCall(ctx, method);
}

namespace {

// The raw methods of a router's table. The generated service classes would
// add one handler type per method; here one handler type serves them all.
class RawService final : public grpc::Service {
 public:
  // Keeps pointers to the entries, so the vector must not grow or be destroyed while the service
  // is in use.
  explicit RawService(const std::vector<route::Method>* methods) {
    // gRPC keeps the name pointers: the paths are reserved first and never
    // move.
    paths_.reserve(methods->size());
    for (const auto& m : *methods) paths_.push_back(m.path);
    for (std::size_t i = 0; i < methods->size(); ++i) {
      const route::Method* m = &(*methods)[i];
      using grpc::internal::RpcMethod;
      // Added without a handler; MarkMethodRawCallback below installs one by index, so each round
      // must add exactly one method, in table order. The service takes ownership of both objects.
      AddMethod(new grpc::internal::RpcServiceMethod(
          paths_[i].c_str(), m->streaming ? RpcMethod::SERVER_STREAMING : RpcMethod::NORMAL_RPC,
          nullptr));
      const int index = static_cast<int>(i);
      if (m->streaming) {
        MarkMethodRawCallback(
            index,
            new grpc::internal::CallbackServerStreamingHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                [m](grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request) {
                  return start_stream(ctx, request, *m);
                }));
      } else {
        MarkMethodRawCallback(
            index,
            new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                [m](grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                    grpc::ByteBuffer* reply) { return start_unary(ctx, request, reply, *m); }));
      }
    }
  }

 private:
  std::vector<std::string> paths_;
};

}  // namespace

// grpc::Service has a virtual destructor, so this destroys the whole RawService, including paths_.
void ServiceDelete::operator()(grpc::Service* service) const { delete service; }

ServicePtr raw_service(const std::vector<route::Method>* methods) {
  return ServicePtr(new RawService(methods));
}

}  // namespace qel_protocol::meta::reactors
