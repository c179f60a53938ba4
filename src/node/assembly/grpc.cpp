#include "src/node/assembly/grpc.h"

#include <grpcpp/grpcpp.h>

#include <asio/this_coro.hpp>

#include "lib/clock/clock.h"
#include "lib/transport/security_manager.h"
#include "src/config/tls.h"
#include "src/node/bridge/bridge.h"
#include "src/node/rpc/control/node_control.h"
#include "src/node/rpc/data/dfs_read_grant_meta.h"
#include "src/node/rpc/data/dfs_replica_forward.h"
#include "src/node/rpc/data/dfs_replica_methods.h"
#include "src/node/rpc/data/node_control_methods.h"
#include "src/node/rpc/data/node_data.h"
#include "src/node/rpc/data/peer_auth.h"
#include "src/node/rpc/data/router.h"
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

// How long a peer's replica receive may take from its arrival: the wait
// for a slot and the whole call, its forward to the next member included.
constexpr std::chrono::seconds kReplicaAdmissionWait{10};

Error transport_error(const qel_transport::error::GrpcError& e) {
  return Error::coded(qel_error::code::CLIENT_ARGUMENT_INVALID, e.display());
}

namespace data = qel::node::rpc::data;
namespace control = qel::node::rpc::control;

// NodeData's view of the node's probe store.
class ProbeStoreFiles final : public data::ProbeFiles {
 public:
  explicit ProbeStoreFiles(std::shared_ptr<const qel::node::diagnostics::DiagnosticStorage> store)
      : store_(std::move(store)) {}
  qel_error::Result<std::uint64_t> write(std::string_view name, std::uint64_t offset,
                                         const std::vector<std::uint8_t>& bytes) const override {
    auto written = store_->write_blocking(name, offset, bytes);
    if (!written) return std::unexpected(written.error().to_error());
    return *written;
  }
  qel_error::Result<std::vector<std::uint8_t>> read(std::string_view name, std::uint64_t offset,
                                                    std::uint32_t length) const override {
    auto bytes = store_->read_blocking(name, offset, length);
    if (!bytes) return std::unexpected(bytes.error().to_error());
    return std::move(*bytes);
  }

 private:
  std::shared_ptr<const qel::node::diagnostics::DiagnosticStorage> store_;
};

// The DfsChunks methods over the node's chunk store, its authenticator and
// its data sessions: the DfsChunks service joins the router here.
std::vector<data::Method> dfs_chunks_methods(
    const qel::config::Config& config, const PeerServiceParts& parts,
    std::shared_ptr<const data::PeerAuthenticator> authenticator,
    const security::SecurityManager& manager) {
  namespace replica = qel::node::rpc::data::dfs_replica_methods;
  auto authenticate = [authenticator](const data::CallInfo& call) {
    return data::authenticate_peer(*authenticator, call);
  };
  // ReadRanges, over the read authoriser of the metadata server's grants.
  data::DfsReadParts read;
  read.store = parts.chunk_store;
  read.meta = parts.dfs_meta;
  read.node_id = parts.node_id;
  read.node_epoch = parts.lease_epoch;
  read.authenticate_peer = authenticate;
  read.runtime = parts.runtime;
  read.registry = parts.registry;
  read.read_work_metrics = parts.read_metrics;
  auto service = data::build_dfs_chunks_service(read);
  std::vector<data::Method> methods = data::dfs_chunks_read_methods(service);

  // PutReplicaStream, the suspect review, ConfirmReplica and the RDMA
  // methods. A forward to the next chain member gets the whole call's
  // time at most. RDMA negotiations share ReadRanges' read slots and its
  // read authoriser.
  replica::ReplicaMethodsConfig c;
  c.store = parts.chunk_store;
  c.authenticate = authenticate;
  c.replica_authorizer =
      replica::make_replica_authorizer(config.id, parts.dfs_meta, parts.lease_epoch);
  c.replica_admission_wait = kReplicaAdmissionWait;
  if (parts.chunk_store) {
    c.replica_plane = std::make_shared<qel::node::rpc::data::dfs_replica_forward::GrpcForwardPlane>(
        manager, kReplicaAdmissionWait);
  }
  if (parts.payload_metrics) c.counters = replica::replica_counters(*parts.payload_metrics);
  c.take_read_slot = [service]() -> std::shared_ptr<const void> {
    auto permit = service->read_slots()->try_acquire();
    if (!permit) return nullptr;
    return std::make_shared<data::SlotSemaphore::Permit>(std::move(*permit));
  };
  c.read_authority = [service](const std::string& peer, const data::Slice& request) {
    return data::authorize_read_authority(*service, peer, request);
  };
  c.close_session = [sessions = parts.data_sessions](
                        const std::string& node_id, std::uint64_t epoch,
                        std::uint64_t session_id) -> std::optional<data::RpcStatus> {
    auto closed =
        sessions.close_for(control::PeerSessionIdentity::for_transport(node_id, epoch), session_id);
    if (!closed) return closed.error();
    return std::nullopt;
  };
  for (auto& m : replica::replica_methods(std::move(c), parts.runtime))
    methods.push_back(std::move(m));
  return methods;
}

// The peer services' methods in mount order.
std::vector<data::Method> mounted_methods(
    const qel::config::Config& config, const PeerServiceParts& parts,
    std::shared_ptr<const data::PeerAuthenticator> authenticator,
    const security::SecurityManager& manager) {
  std::vector<data::Method> methods;
  auto mount = [&methods](std::vector<data::Method> service) {
    for (auto& m : service) methods.push_back(std::move(m));
  };
  mount(data::node_control_methods(
      std::make_shared<const control::NodeControlService>(parts.data_sessions)));
  mount(data::node_data_methods(
      std::make_shared<const data::NodeDataService>(
          parts.data_sessions, std::make_shared<const ProbeStoreFiles>(parts.probe_store)),
      parts.runtime));
  // OwnerControl, OwnerFiles and DfsOwnerControl are not served by this node.
  mount(dfs_chunks_methods(config, parts, std::move(authenticator), manager));
  // DfsOwnerFiles is not served by this node.
  return methods;
}

struct Serving {
  std::unique_ptr<security::Incoming> incoming;
  // Declared before the server, which must be destroyed first.
  std::unique_ptr<data::Router> router;
  std::unique_ptr<::grpc::Server> server;
};

}  // namespace

qel_error::Status start(const qel::config::Config& config, security::TcpListener listener,
                        PeerServiceParts parts, qel::runtime::Services& services) {
  auto receiver = services.subscribe();
  const auto settings = server_literal();
  auto manager = security::SecurityManager::create(config.tls_config());
  if (!manager) return std::unexpected(transport_error(manager.error()));
  listener.options = settings.configure_tcp_incoming(listener.options);
  auto incoming = manager->incoming(std::move(listener));
  if (!incoming) return std::unexpected(transport_error(incoming.error()));

  auto serving = std::make_shared<Serving>();
  serving->incoming = std::move(*incoming);
  // The trusted peer certificates (node id, DER), read once; one
  // authenticator over them serves every service that authenticates.
  std::vector<std::pair<std::string, std::string>> trusted;
  for (const auto& [node_id, path] : config.trusted_node_certs) {
    auto der = qel::config::tls::read_certificate_der(path);
    if (!der) return std::unexpected(der.error());
    trusted.emplace_back(node_id, std::string(der->begin(), der->end()));
  }
  auto authenticator = data::MtlsPeerAuthenticator::create(trusted);
  if (!authenticator) return std::unexpected(authenticator.error());
  serving->router = std::make_unique<data::Router>(
      mounted_methods(config, parts, std::move(*authenticator), *manager),
      serving->incoming->connections());

  ::grpc::ServerBuilder builder;
  settings.configure_server(builder);
  if (config.ownerfs && !config.dfs)
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, 262144);
  serving->incoming->attach(builder);
  // A path that names no mounted method is answered by the router.
  serving->router->register_with(builder);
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
