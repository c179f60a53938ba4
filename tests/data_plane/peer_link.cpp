#include "tests/data_plane/peer_link.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_callback.h>

#include <condition_variable>
#include <mutex>

#include "lib/clock/clock.h"
#include "lib/transport/grpc_config.h"
#include "lib/transport/security_manager.h"
#include "src/node/rpc/data/router.h"

namespace qel::data_plane_testing {

namespace security = qel_transport::grpc::security;
using namespace std::chrono_literals;

namespace {

qel_transport::grpc::config::GrpcConfig settings() {
  qel_transport::grpc::config::GrpcConfig c;
  c.connect_timeout = 3s;
  c.request_timeout = 60s;
  c.tcp_keepalive = 30s;
  c.keepalive_ping_interval = 10s;
  c.keepalive_ping_timeout = 3s;
  c.concurrency_limit_per_connection = 1024;
  c.initial_connection_window_size = 2 * 1024 * 1024;
  c.initial_stream_window_size = 2 * 1024 * 1024;
  c.max_concurrent_streams = 1024;
  c.keepalive_ping_while_idle = true;
  return c;
}

// The anchor: every call gets the same messages, written one after the other.
class AnchorService final : public ::grpc::CallbackGenericService {
 public:
  explicit AnchorService(std::shared_ptr<const std::vector<std::string>> messages)
      : messages_(std::move(messages)) {}
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext*) override {
    class Reactor final : public ::grpc::ServerGenericBidiReactor {
     public:
      explicit Reactor(std::shared_ptr<const std::vector<std::string>> m)
          : messages_(std::move(m)) {
        StartRead(&request_);
      }
      void OnReadDone(bool) override { next(); }
      void OnWriteDone(bool ok) override {
        if (!ok) return Finish(::grpc::Status::CANCELLED);
        next();
      }
      void OnDone() override { delete this; }

     private:
      void next() {
        if (at_ == messages_->size()) return Finish(::grpc::Status::OK);
        const auto& m = (*messages_)[at_++];
        // The bytes stay owned by the shared list.
        ::grpc::Slice slice(m.data(), m.size(), ::grpc::Slice::STATIC_SLICE);
        reply_ = ::grpc::ByteBuffer(&slice, 1);
        StartWrite(&reply_);
      }
      std::shared_ptr<const std::vector<std::string>> messages_;
      ::grpc::ByteBuffer request_, reply_;
      std::size_t at_ = 0;
    };
    return new Reactor(messages_);
  }

 private:
  std::shared_ptr<const std::vector<std::string>> messages_;
};

}  // namespace

struct PeerLink::Impl {
  std::unique_ptr<security::Incoming> incoming;
  std::unique_ptr<qel::node::rpc::data::Router> router;
  std::unique_ptr<AnchorService> anchor;
  std::unique_ptr<::grpc::Server> server;
  std::shared_ptr<security::Channel> client;
  std::shared_ptr<::grpc::Channel> channel;

  bool start(const std::function<void(::grpc::ServerBuilder&)>& add,
             const security::TlsConfig& server_tls, const security::TlsConfig& client_tls,
             std::string& why) {
    auto manager = security::SecurityManager::create(server_tls);
    if (!manager) return (why = manager.error().display(), false);
    auto cfg = settings();
    auto listener = security::TcpListener::bind("127.0.0.1", 0, cfg.configure_tcp_incoming({}));
    if (!listener) return (why = "bind", false);
    auto in = manager->incoming(std::move(*listener));
    if (!in) return (why = in.error().display(), false);
    incoming = std::move(*in);
    ::grpc::ServerBuilder b;
    cfg.configure_server(b);
    incoming->attach(b);
    add(b);
    server = b.BuildAndStart();
    if (!server) return (why = "server did not start", false);
    if (auto started = incoming->start(); !started) return (why = started.error().display(), false);
    return dial("https://127.0.0.1:" + std::to_string(incoming->port()), client_tls, why);
  }
  bool dial(const std::string& address, const security::TlsConfig& client_tls, std::string& why) {
    auto client_manager = security::SecurityManager::create(client_tls);
    if (!client_manager) return (why = client_manager.error().display(), false);
    auto uri = client_manager->endpoint_uri(address);
    auto endpoint = settings().configure_client(qel_transport::grpc::config::ChannelEndpoint(uri));
    endpoint.max_receive_message_size = -1;
    auto c = client_manager->connect(endpoint);
    if (!c) return (why = c.error().display(), false);
    client = *c;
    auto ch = client->get(qel::clock::system_clock()->steady_now() + 10s);
    if (!ch) return (why = ch.error().display(), false);
    channel = *ch;
    return true;
  }
  ~Impl() {
    channel.reset();
    client.reset();
    if (incoming) incoming->stop();
    if (server) server->Shutdown(std::chrono::system_clock::now() + 2s);
  }
};

PeerLink::PeerLink() : impl_(std::make_unique<Impl>()) {}
PeerLink::~PeerLink() = default;

bool PeerLink::start(std::vector<qel::node::rpc::data::Method> methods,
                     const security::TlsConfig& server, const security::TlsConfig& client,
                     std::string& why) {
  return impl_->start(
      [&](::grpc::ServerBuilder& b) {
        impl_->router = std::make_unique<qel::node::rpc::data::Router>(
            std::move(methods), impl_->incoming->connections());
        impl_->router->register_with(b);
      },
      server, client, why);
}

bool PeerLink::start_anchor(std::shared_ptr<const std::vector<std::string>> messages,
                            const security::TlsConfig& server, const security::TlsConfig& client,
                            std::string& why) {
  impl_->anchor = std::make_unique<AnchorService>(std::move(messages));
  return impl_->start(
      [&](::grpc::ServerBuilder& b) {
        b.SetMaxReceiveMessageSize(-1);
        b.RegisterCallbackGenericService(impl_->anchor.get());
      },
      server, client, why);
}

bool PeerLink::dial(const std::string& endpoint, const security::TlsConfig& client,
                    std::string& why) {
  return impl_->dial(endpoint, client, why);
}

const std::shared_ptr<grpc::Channel>& PeerLink::channel() const { return impl_->channel; }

StreamedReply call_server_stream(const std::shared_ptr<grpc::Channel>& channel,
                                 const std::string& path, const std::string& request,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 bool keep) {
  class Reader final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
   public:
    Reader(::grpc::GenericStub& stub, ::grpc::ClientContext* ctx, const std::string& path,
           const std::string& request, bool keep, StreamedReply& out)
        : keep_(keep), out_(out) {
      ::grpc::Slice slice(request);
      request_ = ::grpc::ByteBuffer(&slice, 1);
      stub.PrepareBidiStreamingCall(ctx, path, ::grpc::StubOptions(), this);
      StartWrite(&request_);
      StartRead(&reply_);
      StartCall();
    }
    void OnWriteDone(bool) override { StartWritesDone(); }
    void OnReadDone(bool ok) override {
      if (!ok) return;
      const auto n = reply_.Length();
      out_.bytes += n;
      if (keep_) {
        std::vector<::grpc::Slice> slices;
        (void)reply_.Dump(&slices);
        std::string m;
        m.reserve(n);
        for (const auto& s : slices) m.append(reinterpret_cast<const char*>(s.begin()), s.size());
        out_.messages.push_back(std::move(m));
      }
      reply_.Clear();
      StartRead(&reply_);
    }
    void OnDone(const ::grpc::Status& s) override {
      std::lock_guard lock(mu_);
      out_.code = s.error_code();
      out_.message = s.error_message();
      done_ = true;
      cv_.notify_all();
    }
    void wait() {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return done_; });
    }

   private:
    bool keep_;
    StreamedReply& out_;
    ::grpc::ByteBuffer request_, reply_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
  };
  StreamedReply out;
  ::grpc::GenericStub stub(channel);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  for (const auto& [k, v] : headers) ctx.AddMetadata(k, v);
  Reader reader(stub, &ctx, path, request, keep, out);
  reader.wait();
  return out;
}

}  // namespace qel::data_plane_testing
