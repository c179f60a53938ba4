#include "src/node/rpc/data/router.h"

#include <fmt/format.h>
#include <grpc/compression.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>

namespace qel::node::rpc::data {

namespace {

namespace auth = qel_transport::grpc::authenticated;

constexpr int kCancelled = 1;
constexpr int kResourceExhausted = 8;
constexpr int kOutOfRange = 11;
constexpr int kUnimplemented = 12;
constexpr int kInternal = 13;

RpcStatus plain(int code, std::string message) {
  return RpcStatus{code, std::move(message), {}, {}};
}

RpcStatus cancelled() { return plain(kCancelled, "Cancelled"); }

RpcStatus request_too_large(std::size_t found) {
  return plain(kOutOfRange, fmt::format("Error, decoded message length too large: found {} "
                                        "bytes, the limit is: {} bytes",
                                        found, kRequestLimit));
}

std::optional<RpcStatus> reply_too_large(std::size_t size) {
  if (size <= 0xFFFFFFFFull) return std::nullopt;
  return plain(kResourceExhausted,
               fmt::format("Cannot return body with more than 4GB of data but got {} bytes", size));
}

// Names a reply's metadata may not set: gRPC and HTTP/2 own them.
bool reserved_reply_name(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kReserved = {
      "te", "content-type", "grpc-message", "grpc-message-type", "grpc-status"};
  for (auto r : kReserved) {
    if (name == r) return true;
  }
  return name.empty() || name.front() == ':';
}

grpc::Status to_grpc(const RpcStatus& s) {
  return grpc::Status(static_cast<grpc::StatusCode>(s.code), s.message, s.details);
}

// The received message's slices, shared rather than copied: every Slice
// holds the one vector of gRPC slices alive.
Message message_of(grpc::ByteBuffer& buffer) {
  auto slices = std::make_shared<std::vector<grpc::Slice>>();
  Message m;
  if (!buffer.Valid() || !buffer.Dump(slices.get()).ok()) return m;
  m.slices.reserve(slices->size());
  for (const auto& s : *slices) {
    if (s.size() == 0) continue;
    m.slices.push_back(Slice{slices, std::span<const std::uint8_t>(s.begin(), s.size())});
  }
  return m;
}

void release_owner(void* owner) { delete static_cast<std::shared_ptr<const void>*>(owner); }

// The reply's slices handed to gRPC without a copy: each gRPC slice keeps a
// reference to its owner until gRPC has sent it.
grpc::ByteBuffer buffer_of(const Message& message) {
  std::vector<grpc::Slice> slices;
  slices.reserve(message.slices.size());
  for (const auto& s : message.slices) {
    if (s.bytes.empty()) continue;
    auto* data = const_cast<std::uint8_t*>(s.bytes.data());
    if (s.owner) {
      slices.emplace_back(data, s.bytes.size(), &release_owner,
                          new std::shared_ptr<const void>(s.owner));
    } else {
      slices.emplace_back(data, s.bytes.size(), grpc::Slice::STATIC_SLICE);
    }
  }
  if (slices.empty()) {
    grpc::Slice empty;
    return grpc::ByteBuffer(&empty, 1);
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

Metadata metadata_of(const grpc::ServerContextBase& ctx) {
  Metadata md;
  md.reserve(ctx.client_metadata().size());
  for (const auto& [k, v] : ctx.client_metadata()) {
    md.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return md;
}

CallInfo call_info_of(const grpc::ServerContextBase& ctx, const auth::ConnectionTable* table) {
  auto ext = std::make_shared<Extensions>();
  ext->peer = ctx.peer();
  ext->connection = auth::peer_connection(ctx, table);
  return CallInfo{metadata_of(ctx), std::move(ext)};
}

class Call;

// The state of one routed call, shared by its reactor and by what the
// handler holds (the completion, the reply sink, the request source). The
// reactor detaches when gRPC is done with it; anything that arrives later
// finds no call and does nothing. gRPC may run a reaction on the thread
// that starts an operation, so the lock is recursive and every operation is
// started last, with the state already consistent.
struct CallState {
  std::recursive_mutex mu;
  std::condition_variable_any changed;
  Call* call = nullptr;
  grpc::GenericCallbackServerContext* ctx = nullptr;
  bool finished = false;  // Finish has been issued (or gRPC is done)
  bool cancelled = false;

  // Request side.
  grpc::ByteBuffer in;
  bool reading = false;
  std::deque<Message> received;  // client streaming: at most one read ahead
  std::optional<Message> first;  // unary and server streaming
  bool request_end = false;      // the caller ended its stream
  std::optional<RpcStatus> broken;

  // Reply side.
  grpc::ByteBuffer out;
  std::deque<grpc::ByteBuffer> queue;
  std::size_t capacity = 4;
  bool writing = false;
  bool end_requested = false;
  std::optional<RpcStatus> end_status;

  void finish_locked(const std::optional<RpcStatus>& status);
  void start_write_locked();
  void start_read_locked();
};

class Call final : public grpc::ServerGenericBidiReactor {
 public:
  Call(grpc::GenericCallbackServerContext* ctx, const Router::Impl& router, const Method* method);

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

  grpc::GenericCallbackServerContext* ctx() const { return ctx_; }

 private:
  void run_handler();

  grpc::GenericCallbackServerContext* ctx_;
  const auth::ConnectionTable* connections_;
  const Method* method_;
  std::shared_ptr<CallState> state_;
};

void CallState::finish_locked(const std::optional<RpcStatus>& status) {
  if (finished || call == nullptr) return;
  finished = true;
  changed.notify_all();
  if (!status) {
    call->Finish(grpc::Status::OK);
    return;
  }
  for (const auto& [k, v] : status->metadata) {
    if (!reserved_reply_name(k)) ctx->AddTrailingMetadata(k, v);
  }
  call->Finish(to_grpc(*status));
}

void CallState::start_write_locked() {
  out = std::move(queue.front());
  queue.pop_front();
  writing = true;
  changed.notify_all();  // room in the queue
  call->StartWrite(&out);
}

void CallState::start_read_locked() {
  in.Clear();
  reading = true;
  call->StartRead(&in);
}

// Completes a unary or client-streaming call once; a completion dropped
// unused fails the call instead of leaving it open.
class Completion {
 public:
  explicit Completion(std::shared_ptr<CallState> state) : state_(std::move(state)) {}
  Completion(Completion&& o) noexcept = default;
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    if (state_) complete(std::unexpected(plain(kInternal, "handler dropped its reply")));
  }

  void operator()(std::expected<Message, RpcStatus> result) { complete(std::move(result)); }

 private:
  void complete(std::expected<Message, RpcStatus> result) {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mu);
    if (state->finished || state->call == nullptr) return;
    if (!result) return state->finish_locked(result.error());
    if (auto bad = reply_too_large(result->size())) return state->finish_locked(*bad);
    state->finished = true;
    state->changed.notify_all();
    state->out = buffer_of(*result);
    state->call->StartWriteAndFinish(&state->out, grpc::WriteOptions(), grpc::Status::OK);
  }

  std::shared_ptr<CallState> state_;
};

class Sink final : public StreamSink {
 public:
  explicit Sink(std::shared_ptr<CallState> state) : state_(std::move(state)) {}
  // A producer that lets go of the stream without ending it fails the call.
  ~Sink() override { end(plain(kInternal, "reply stream dropped without an end"), true); }

  bool push(Message message) override {
    if (auto bad = reply_too_large(message.size())) {
      end(std::move(bad), false);
      return false;
    }
    auto buffer = buffer_of(message);
    std::unique_lock lock(state_->mu);
    auto& s = *state_;
    s.changed.wait(lock, [&] {
      return s.finished || s.cancelled || s.end_requested || s.call == nullptr ||
             s.queue.size() < s.capacity;
    });
    if (s.finished || s.cancelled || s.end_requested || s.call == nullptr) return false;
    s.queue.push_back(std::move(buffer));
    if (!s.writing) s.start_write_locked();
    return true;
  }

  void finish(std::optional<RpcStatus> status) override { end(std::move(status), false); }

 private:
  void end(std::optional<RpcStatus> status, bool dropped) {
    std::lock_guard lock(state_->mu);
    auto& s = *state_;
    if (s.end_requested) return;
    if (dropped && s.finished) return;
    s.end_requested = true;
    s.end_status = std::move(status);
    s.changed.notify_all();
    if (!s.writing && s.queue.empty()) s.finish_locked(s.end_status);
  }

  std::shared_ptr<CallState> state_;
};

class Source final : public StreamSource {
 public:
  explicit Source(std::shared_ptr<CallState> state) : state_(std::move(state)) {}

  std::expected<std::optional<Message>, RpcStatus> next() override {
    std::unique_lock lock(state_->mu);
    auto& s = *state_;
    for (;;) {
      if (!s.received.empty()) {
        Message m = std::move(s.received.front());
        s.received.pop_front();
        // Read one ahead while the handler works on this one.
        if (!s.request_end && !s.broken && !s.reading && !s.finished && s.call != nullptr) {
          s.start_read_locked();
        }
        return m;
      }
      if (s.broken) return std::unexpected(*s.broken);
      if (s.request_end) return std::optional<Message>();
      if (s.cancelled || s.finished || s.call == nullptr) return std::unexpected(cancelled());
      if (!s.reading) s.start_read_locked();
      // The read may have completed on this thread.
      if (!s.received.empty() || s.broken || s.request_end) continue;
      s.changed.wait(lock);
    }
  }

 private:
  std::shared_ptr<CallState> state_;
};

}  // namespace

struct Router::Impl {
  std::vector<Method> methods;
  std::unordered_map<std::string_view, const Method*> by_path;
  std::shared_ptr<const auth::ConnectionTable> connections;

  class CatchAll final : public grpc::CallbackGenericService {
   public:
    explicit CatchAll(const Impl* impl) : impl_(impl) {}
    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* ctx) override {
      return new Call(ctx, *impl_, impl_->find(ctx->method()));
    }

   private:
    const Impl* impl_;
  };
  std::unique_ptr<CatchAll> catch_all;

  const Method* find(std::string_view path) const {
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    auto it = by_path.find(path);
    return it == by_path.end() ? nullptr : it->second;
  }
};

namespace {

Call::Call(grpc::GenericCallbackServerContext* ctx, const Router::Impl& router,
           const Method* method)
    : ctx_(ctx), connections_(router.connections.get()), method_(method) {
  if (method_ == nullptr) {
    // No such method: the status alone, the body left unread.
    Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    return;
  }
  state_ = std::make_shared<CallState>();
  state_->call = this;
  state_->ctx = ctx;
  state_->capacity = std::max<std::size_t>(method_->stream_capacity, 1);
  std::lock_guard lock(state_->mu);
  if (std::holds_alternative<ClientStreamHandler>(method_->handler)) {
    // The handler runs at once and pulls the request stream itself.
    run_handler();
    return;
  }
  state_->start_read_locked();
}

void Call::OnReadDone(bool ok) {
  auto state = state_;
  std::lock_guard lock(state->mu);
  auto& s = *state;
  s.reading = false;
  const bool streaming_request = std::holds_alternative<ClientStreamHandler>(method_->handler);
  if (!ok) {
    if (ctx_->IsCancelled()) {
      s.broken = cancelled();
    } else {
      s.request_end = true;
    }
    s.changed.notify_all();
    if (streaming_request || s.broken || s.finished) return;
    if (!s.first) return s.finish_locked(plain(kInternal, "Missing request message."));
    return run_handler();
  }
  const std::size_t size = s.in.Length();
  if (size > kRequestLimit) {
    s.broken = request_too_large(size);
    s.changed.notify_all();
    // A streaming handler sees the status as the stream's next item; the
    // other shapes end before their handler runs.
    if (!streaming_request) s.finish_locked(s.broken);
    return;
  }
  Message m = message_of(s.in);
  if (streaming_request) {
    s.received.push_back(std::move(m));
    s.changed.notify_all();
    return;
  }
  // The first message is the request; later ones are checked and dropped.
  if (!s.first) {
    s.first = std::move(m);
  } else if (method_->check_further) {
    if (auto bad = method_->check_further(m)) return s.finish_locked(*bad);
  }
  if (!s.finished) s.start_read_locked();
}

void Call::run_handler() {
  CallInfo info = call_info_of(*ctx_, connections_);
  std::visit(
      [&](const auto& handler) {
        using H = std::decay_t<decltype(handler)>;
        if constexpr (std::is_same_v<H, UnaryHandler>) {
          Message request = std::move(*state_->first);
          state_->first.reset();
          handler(std::move(info), std::move(request), ReplyDone(Completion(state_)));
        } else if constexpr (std::is_same_v<H, ServerStreamHandler>) {
          Message request = std::move(*state_->first);
          state_->first.reset();
          handler(std::move(info), std::move(request), std::make_shared<Sink>(state_));
        } else {
          handler(std::move(info), std::make_shared<Source>(state_), ReplyDone(Completion(state_)));
        }
      },
      method_->handler);
}

void Call::OnWriteDone(bool ok) {
  auto state = state_;
  std::lock_guard lock(state->mu);
  auto& s = *state;
  s.writing = false;
  s.changed.notify_all();
  if (!ok) {
    // The caller is gone: the producer stops at its next push.
    s.cancelled = true;
    s.queue.clear();
    return s.finish_locked(cancelled());
  }
  if (s.finished) return;
  if (!s.queue.empty()) return s.start_write_locked();
  if (s.end_requested) s.finish_locked(s.end_status);
}

void Call::OnCancel() {
  if (!state_) return;
  auto state = state_;
  std::lock_guard lock(state->mu);
  auto& s = *state;
  s.cancelled = true;
  s.queue.clear();
  s.changed.notify_all();
  // A write in flight completes (not ok) and finishes the call there.
  if (!s.writing) s.finish_locked(cancelled());
}

void Call::OnDone() {
  if (state_) {
    std::lock_guard lock(state_->mu);
    state_->call = nullptr;
    state_->finished = true;
    state_->changed.notify_all();
  }
  delete this;
}

}  // namespace

Router::Router(std::vector<Method> methods,
               std::shared_ptr<const auth::ConnectionTable> connections)
    : impl_(std::make_unique<Impl>()) {
  impl_->methods = std::move(methods);
  impl_->connections = std::move(connections);
  for (const auto& m : impl_->methods) impl_->by_path.try_emplace(m.path, &m);
  impl_->catch_all = std::make_unique<Impl::CatchAll>(impl_.get());
}

Router::~Router() = default;

void Router::register_with(grpc::ServerBuilder& builder) {
  builder.RegisterCallbackGenericService(impl_->catch_all.get());
  // Nothing is compressed in either direction.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
  builder.SetMaxReceiveMessageSize(kTransportReceiveLimit);
  builder.SetMaxSendMessageSize(-1);
}

const Method* Router::find(std::string_view path) const { return impl_->find(path); }

}  // namespace qel::node::rpc::data
