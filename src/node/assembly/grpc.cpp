#include "src/node/assembly/grpc.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <asio/this_coro.hpp>

#include "lib/clock/clock.h"
#include "lib/transport/security_manager.h"
#include "src/config/tls.h"
#include "src/node/bridge/bridge.h"
#include "src/node/rpc/meta/channel/channel.h"
#include "src/runtime/shutdown_flag.h"

namespace qel::node::assembly::grpc {

namespace {

using qel_error::Error;
namespace security = qel_transport::grpc::security;
namespace grpc_config = qel_transport::grpc::config;

grpc_config::GrpcConfig server_literal() {
  return qel::node::rpc::meta::channel::node_grpc_config(std::chrono::seconds(3),
                                                         std::chrono::seconds(5));
}

Error transport_error(const qel_transport::error::GrpcError& e) {
  return Error::coded(qel_error::code::CLIENT_ARGUMENT_INVALID, e.display());
}

// Answers every method path that no assembled service serves.
class Unrouted final : public ::grpc::CallbackGenericService {
 public:
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext*) override {
    class Reactor final : public ::grpc::ServerGenericBidiReactor {
     public:
      Reactor() { Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "unknown method")); }
      void OnDone() override { delete this; }
    };
    return new Reactor();
  }
};

struct Serving {
  Unrouted unrouted;
  std::unique_ptr<security::Incoming> incoming;
  std::unique_ptr<::grpc::Server> server;
  // The trusted peer certificates (node id, DER), for the peer services.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> trusted;
};

}  // namespace

qel_error::Status start(const qel::config::Config& config, security::TcpListener listener,
                        qel::runtime::Services& services) {
  auto receiver = services.subscribe();
  const auto settings = server_literal();
  auto manager = security::SecurityManager::create(config.tls_config());
  if (!manager) return std::unexpected(transport_error(manager.error()));
  listener.options = settings.configure_tcp_incoming(listener.options);
  auto incoming = manager->incoming(std::move(listener));
  if (!incoming) return std::unexpected(transport_error(incoming.error()));

  auto serving = std::make_shared<Serving>();
  serving->incoming = std::move(*incoming);
  for (const auto& [node_id, path] : config.trusted_node_certs) {
    auto der = qel::config::tls::read_certificate_der(path);
    if (!der) return std::unexpected(der.error());
    serving->trusted.emplace_back(node_id, std::move(*der));
  }

  ::grpc::ServerBuilder builder;
  settings.configure_server(builder);
  if (config.ownerfs && !config.dfs)
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, 262144);
  serving->incoming->attach(builder);
  // The peer services (node data and control, OwnerFs, DFS owner and chunk
  // services) join here as they are assembled; until then every call is
  // answered UNIMPLEMENTED.
  builder.RegisterCallbackGenericService(&serving->unrouted);
  serving->server = builder.BuildAndStart();
  if (!serving->server) {
    return qel_error::fail(qel_error::code::CLIENT_CONNECTION_UNAVAILABLE,
                           "node gRPC server could not start");
  }
  if (auto started = serving->incoming->start(); !started) {
    serving->server->Shutdown();
    return std::unexpected(started.error());
  }

  auto task = [](std::shared_ptr<Serving> s,
                 qel::runtime::ShutdownReceiver flag) -> qel::runtime::Services::Task {
    co_await qel::runtime::cancelled(flag);
    // Stop accepting, let open calls finish, then wait for the connections.
    s->incoming->stop();
    // Named: GCC 12 destroys a capturing lambda temporary inside a co_await
    // twice, which released `s` once too often (the serving state was freed
    // while this frame still held it).
    auto stop_server = [s] {
      s->server->Shutdown(qel::clock::system_clock()->wall_now() + std::chrono::seconds(5));
      s->server->Wait();
      return 0;
    };
    auto stopping = qel::node::bridge::offload(std::move(stop_server));
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return std::unexpected(stopped.error().to_error());
    co_return qel_error::Status{};
  };
  services.spawn(task(std::move(serving), std::move(receiver)));
  return {};
}

}  // namespace qel::node::assembly::grpc
