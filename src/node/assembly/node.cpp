#include "src/node/assembly/node.h"

#include <signal.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>

#include "lib/logging/logging.h"
#include "lib/transport/incoming.h"
#include "src/node/api/rest/rest.h"
#include "src/node/api/usrbio/hub.h"
#include "src/node/assembly/common.h"
#include "src/node/assembly/dfs_background.h"
#include "src/node/assembly/dfs_mount.h"
#include "src/node/assembly/grpc.h"
#include "src/node/assembly/local_api.h"
#include "src/node/assembly/shutdown.h"
#include "src/node/assembly/threads.h"
#include "src/node/background/background.h"
#include "src/node/bridge/bridge.h"
#include "src/node/chunk/store.h"
#include "src/node/diagnostics/probe.h"
#include "src/node/diagnostics/storage.h"
#include "src/node/fault/lease_keeper.h"
#include "src/node/fuse/mount.h"
#include "src/node/metrics/read_work_metrics.h"
#include "src/node/read/engine/authority.h"
#include "src/node/read/engine/engine.h"
#include "src/node/read/object_fetch/object_fetch.h"
#include "src/node/readiness/readiness.h"
#include "src/node/readiness/sampler.h"
#include "src/node/registration/heartbeat.h"
#include "src/node/registration/registration.h"
#include "src/node/rpc/control/sweeper.h"
#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"
#include "src/node/vfs/dfs/backend.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::node::assembly {

namespace {

// Running lazy fills end before the DFS drain (admission closed first).
asio::awaitable<qel_error::Status> wait_lazy_fills(
    std::shared_ptr<qel::node::vfs::dfs::DistributedFs> dfs) {
  auto wait = [dfs] {
    dfs->drain_lazy_fills();
    return true;
  };
  auto waited = co_await qel::node::bridge::offload(wait);
  if (!waited) co_return std::unexpected(waited.error().to_error());
  co_return qel_error::Status{};
}

using qel_error::Error;
using qel_error::Status;
using qel_error::code::CONFIG_INVALID;
namespace security = qel_transport::grpc::security;

Error missing(std::string what) { return Error::coded(CONFIG_INVALID, std::move(what)); }

qel_error::Result<security::TcpListener> bind(const qel::config::SocketAddress& at) {
  auto l = security::TcpListener::bind(at.ip_text(), at.port);
  if (!l) return std::unexpected(l.error().to_error());
  return std::move(*l);
}

// The first registration, on the blocking pool, watching SIGTERM/SIGINT.
asio::awaitable<qel_error::Result<InitialRegistration>> first_registration(
    const qel::config::Config& config, const Startup& startup, const std::string& endpoint,
    const NodeDescriptor& descriptor) {
  auto signal = qel::runtime::SignalListener::listen({SIGTERM, SIGINT});
  qel::node::registration::Attempt attempt;
  attempt.endpoint = endpoint;
  attempt.tls = config.tls_config();
  attempt.request_timeout = startup.request_timeout;
  attempt.descriptor = descriptor;
  auto runtime = qel::node::runtime::current();
  RetryDeps deps;
  deps.cancelled = [&signal] { return !signal || signal->fired(); };
  deps.start_attempt = [runtime](qel::node::registration::Attempt a, auto done) {
    if (!runtime) return false;
    auto started = runtime->spawn_blocking(
        [a = std::move(a), done = std::move(done)] { done(register_node_blocking(a)); });
    return started.has_value();
  };
  auto loop = [&] { return retry_initial_registration(attempt, deps); };
  auto r = co_await qel::node::bridge::offload(loop);
  if (!r) co_return std::unexpected(r.error().to_error());
  co_return std::move(*r);
}

// Unmounting waits for the FUSE session to end: on the blocking pool.
asio::awaitable<Status> join_fuse(std::shared_ptr<qel::node::fuse::mount::MountedFuse> mounted) {
  auto join = [mounted] { return mounted->join(); };
  auto joined = co_await qel::node::bridge::offload(join);
  if (!joined) co_return std::unexpected(joined.error().to_error());
  co_return *joined;
}

// The drain's unmount: a failure is the operator's to look at.
asio::awaitable<Status> close_fuse(std::shared_ptr<qel::node::fuse::mount::MountedFuse> mounted) {
  auto joining = join_fuse(std::move(mounted));
  auto joined = co_await std::move(joining);
  if (!joined) {
    QEL_LOG(qel_logging::Level::Error, "node.fuse_closure_failed",
            {"error", joined.error().display()});
  }
  co_return joined;
}

// The DFS drain: commit every accepted write, then send the GC releases of
// the handles and commits that ended meanwhile, on the blocking pool.
asio::awaitable<Status> drain_dfs(std::shared_ptr<qel::node::vfs::dfs::DistributedFs> dfs) {
  auto drain = [dfs]() -> qel_error::Result<std::uint64_t> {
    auto committed = QEL_TRY(dfs->write_pipeline()->drain());
    QEL_CHECK(dfs->flush_gc_releases());
    return committed;
  };
  auto drained = co_await qel::node::bridge::offload(drain);
  if (!drained) {
    QEL_LOG(qel_logging::Level::Error, "dfs.node_drain_worker_failed",
            {"error", drained.error().what});
    co_return std::unexpected(drained.error().to_error());
  }
  if (!*drained) {
    QEL_LOG(qel_logging::Level::Error, "dfs.node_drain_incomplete",
            {"error", drained->error().display()});
    co_return std::unexpected(drained->error());
  }
  if (**drained != 0) {
    QEL_LOG(qel_logging::Level::Info, "dfs.node_drain_versions_committed", {"count", **drained});
  }
  co_return Status{};
}

// The chunk store's background parts, stopped together on the blocking
// pool; the first of their errors is kept.
asio::awaitable<Status> stop_chunk_store(std::shared_ptr<qel::node::chunk::LocalChunkStore> store) {
  auto stop = [store]() -> Status {
    auto committer = store->shutdown_catalog_committer();
    auto peers = store->shutdown_peer_serve();
    auto installer = store->shutdown_sidecar_installer(qel::clock::system_clock()->steady_now() +
                                                       std::chrono::seconds(10));
    for (auto* r : {&committer, &peers, &installer}) {
      if (!*r) return std::unexpected(r->error());
    }
    return {};
  };
  auto stopped = co_await qel::node::bridge::offload(stop);
  if (!stopped) co_return std::unexpected(stopped.error().to_error());
  co_return *stopped;
}

// The heartbeat renews and stops the node's local read authority.
class HeldReadAuthority final : public qel::node::registration::HeartbeatAuthority {
 public:
  explicit HeldReadAuthority(
      std::shared_ptr<qel::node::read::engine::authority::LocalReadAuthority> a)
      : authority_(std::move(a)) {}
  Status refresh(std::uint64_t epoch, qel::node::registration::Instant live_until) override {
    return authority_->refresh(epoch, live_until);
  }
  void stop() override { authority_->stop(); }

 private:
  std::shared_ptr<qel::node::read::engine::authority::LocalReadAuthority> authority_;
};

}  // namespace

Status check_components(const qel::config::Config& config) {
  if (config.dfs_mount && !config.dfs) {
    return std::unexpected(missing("dfs_mount requires the DFS backend"));
  }
  if (config.ownerfs_mount) {
    return std::unexpected(missing("ownerfs_mount requires the OwnerFs backend"));
  }
  if (config.dfs && config.dfs_external_backend) {
    return std::unexpected(missing(
        "dfs_external_backend requires the external object-store backend, which this node does "
        "not have yet"));
  }
  if (config.dfs && config.dfs_peer_cache) {
    return std::unexpected(
        missing("dfs_peer_cache requires the peer cache, which this node does not have yet"));
  }
  if (config.dfs && config.dfs_read_cache_bytes != 0) {
    return std::unexpected(missing(
        "dfs_read_cache_bytes requires the distributed read cache, which this node does not have "
        "yet"));
  }
  if (config.dfs && config.connectors.nydus.enabled) {
    return std::unexpected(missing(
        "connectors.nydus requires the Nydus connector, which this node does not have yet"));
  }
  if (config.ownerfs && config.experimental_ownerfs_workspace_bind) {
    return std::unexpected(missing(
        "experimental_ownerfs_workspace_bind requires the OwnerFs workspace mounts, which this "
        "node does not have yet"));
  }
  return {};
}

asio::awaitable<Status> run_node(std::function<void()> hook, qel::config::Config config,
                                 qel::runtime::Observability& observability) {
  // Listened for before anything is bound or mounted: a SIGTERM that comes
  // while the node starts (its mount already visible) is kept and starts
  // the drain once the node serves, instead of reaching no listener and
  // leaving the node up until the watchdog ends it.
  auto shutdown_requested = shutdown::shutdown_signal();
  if (auto ok = check_components(config); !ok) co_return ok;

  // The file-system request families, exported from 0 for both file
  // systems; the mounts record into them.
  auto fuse_metrics =
      observability.registry().get_or_register<qel::node::fuse::metrics::FuseRequestMetrics>();
  if (!fuse_metrics) {
    co_return std::unexpected(
        Error::coded(qel_error::code::METRICS_FAILED, fuse_metrics.error().display()));
  }

  // Both ports are bound from here; nothing accepts until the servers start.
  auto grpc_listener = bind(config.grpc_listen);
  if (!grpc_listener) co_return std::unexpected(grpc_listener.error());
  // The REST handlers read `rest_node`, filled in before the server starts.
  auto rest_node = std::make_shared<qel::node::api::rest::RestNode>();
  auto rest_server = qel::node::api::rest::RestServer::bind(config.rest_listen.ip_text(),
                                                            config.rest_listen.port, rest_node);
  if (!rest_server) co_return std::unexpected(rest_server.error());
  std::shared_ptr<qel::node::api::rest::RestServer> rest = std::move(*rest_server);

  // File-system work runs in place, with the worker's other tasks handed on.
  auto startup = qel::node::bridge::local_io([&] { return Startup::resolve(config); });
  if (!startup) co_return std::unexpected(startup.error());

  // Node storage: the probe store under "diagnostics"; the chunk store
  // joins here. The store goes to the data-plane and local data services.
  auto probe_store = qel::node::bridge::local_io([&] {
    return qel::node::diagnostics::DiagnosticStorage::create(config.data_dir + "/diagnostics");
  });
  if (!probe_store) co_return std::unexpected(probe_store.error());

  // The data path's metric families, registered before the chunk store
  // opens; the read-timing table is attached when enabled.
  std::optional<qel::node::metrics::ReadWorkMetrics> read_metrics;
  std::optional<qel::node::background::WritebackPassMetrics> writeback_passes;
  if (config.dfs) {
    auto registered = qel::node::metrics::ReadWorkMetrics::register_in(observability.registry());
    if (!registered) {
      co_return std::unexpected(
          Error::coded(qel_error::code::METRICS_FAILED, registered.error().display()));
    }
    read_metrics = std::move(*registered);
    // The writeback pass series are exported from 0 once DFS runs.
    if (auto passes =
            qel::node::background::WritebackPassMetrics::register_in(observability.registry());
        !passes) {
      co_return std::unexpected(
          Error::coded(qel_error::code::METRICS_FAILED, passes.error().display()));
    } else {
      writeback_passes = std::move(*passes);
    }
    if (config.dfs_read_diagnostics_enabled) {
      read_metrics->attach_diagnostics(qel::node::metrics::ReadDiagnostics::create());
    }
  }

  // The DFS chunk store opens before registration: the node registers its
  // device so placement can assign copies to it.
  const bool dfs_backend = config.dfs && startup->needs_metadata;
  std::shared_ptr<qel::node::chunk::LocalChunkStore> dfs_store;
  if (dfs_backend) {
    auto opened = qel::node::bridge::local_io([&] { return dfs_mount::open_store(config); });
    if (!opened) co_return std::unexpected(opened.error());
    dfs_store = std::move(*opened);
  }

  // The node advertises the file systems it serves. OwnerFs has no back
  // end in this node yet: advertising it would make this node the Home of
  // owner roots it cannot serve.
  auto descriptor = node_descriptor(
      config, *startup, qel::node::registration::served_capabilities(false, dfs_backend));
  if (descriptor && dfs_store) {
    auto device = dfs_mount::storage_device(*dfs_store);
    if (!device) co_return std::unexpected(device.error());
    descriptor->second.storage_devices.push_back(std::move(*device));
  }
  InitialRegistration registration;
  if (descriptor) {
    auto reg = co_await first_registration(config, *startup, descriptor->first, descriptor->second);
    if (!reg) co_return std::unexpected(reg.error());
    // Its lease epoch and lifetime feed the peer services and the heartbeat
    // as they join the assembly.
    registration = std::move(*reg);
  }

  // The node's right to hand out DFS bytes: the registration's epoch until
  // its live-until instant, renewed by the heartbeat and stopped when
  // admission closes. Without a registration it is unbounded.
  auto read_authority = registration.readiness
                            ? qel::node::read::engine::authority::LocalReadAuthority::create(
                                  registration.lease_epoch, registration.readiness->live_until)
                            : qel::node::read::engine::authority::LocalReadAuthority::unbounded();

  // The DFS stack: the metadata client and the backend over it.
  std::shared_ptr<qel::node::vfs::dfs::DistributedFs> dfs;
  dfs_mount::FaultParts faults;
  faults.registry = &observability.registry();
  if (dfs_backend) {
    auto built = qel::node::bridge::local_io([&] {
      return dfs_mount::assemble(config, *startup, dfs_store, registration.lease_epoch,
                                 *read_metrics, &faults, read_authority);
    });
    if (!built) co_return std::unexpected(built.error());
    dfs = std::move(*built);
  }

  auto executor = co_await asio::this_coro::executor;
  qel::node::api::local::LocalApiOptions local_options;
  local_options.backend = dfs;
  if (dfs) local_options.served_namespace = "default";  // the namespace of the DFS backend
  local_options.registry = observability.registry();
  const auto thread_plan = threads::plan(config);
  local_options.blocking_threads = thread_plan.local_api_blocking;
  local_options.usrbio_read_threads = thread_plan.usrbio_reads;
  auto local = co_await qel::node::bridge::offload([&] {
    return local_api::serve_local_api_blocking(config.uds_path, executor, local_options,
                                               *probe_store);
  });
  if (!local) co_return std::unexpected(local.error().to_error());
  if (!*local) co_return std::unexpected(local->error());
  auto local_server = std::make_shared<local_api::LocalApiServer>(std::move(**local));

  // The DFS mount; a failure leaves no mount and shuts the local API down.
  std::shared_ptr<qel::node::fuse::mount::MountedFuse> dfs_fuse;
  if (config.dfs_mount && dfs) {
    auto runtime = qel::node::runtime::current();
    if (!runtime) {
      co_return std::unexpected(
          Error::coded(qel_error::code::NODE_VFS_UNAVAILABLE, "DFS mount needs the node runtime"));
    }
    auto fuse_executor = dfs_mount::runtime_executor(*runtime);
    auto mounted = co_await qel::node::bridge::offload(
        [&]() -> qel_error::Result<std::unique_ptr<qel::node::fuse::mount::MountedFuse>> {
          // The local API serves this backend, so it has made its hub; the
          // check stands as a second guard.
          auto hub = local_server->hub();
          if (!hub || !hub->bridge()) {
            return qel_error::fail(qel_error::code::NODE_VFS_UNAVAILABLE, "DFS fd bridge missing");
          }
          return dfs_mount::mount(config, dfs, fuse_executor, dfs_mount::fd_hooks(hub->bridge()),
                                  read_metrics ? &*read_metrics : nullptr, *fuse_metrics);
        });
    if (!mounted || !*mounted) {
      Error e = !mounted ? mounted.error().to_error() : mounted->error();
      (void)co_await local_server->shutdown(std::chrono::seconds(10));
      co_return std::unexpected(std::move(e));
    }
    dfs_fuse = std::move(**mounted);
  }

  qel::runtime::Services services(executor);
  // The data-plane payload families, exported from 0 until a peer service
  // records into them.
  auto payload = qel::node::metrics::DfsPayloadMetrics::register_in(observability.registry());
  if (!payload) {
    if (dfs_fuse) (void)co_await join_fuse(dfs_fuse);
    co_return std::unexpected(
        Error::coded(qel_error::code::METRICS_FAILED, payload.error().display()));
  }
  // The RDMA session registries: the data plane's (NodeControl, NodeData,
  // DfsChunks) and the owner services' own table.
  auto data_sessions = qel::node::rpc::control::RdmaSessionRegistry::create(config.rdma_device);
  auto owner_sessions = qel::node::rpc::control::RdmaSessionRegistry::create(config.rdma_device);
  auto node_runtime = qel::node::runtime::current();
  if (!node_runtime) {
    if (dfs_fuse) (void)co_await join_fuse(dfs_fuse);
    co_return qel_error::fail(qel_error::code::RUNTIME_INTERNAL,
                              "node start-up runs outside the node runtime");
  }
  // The DFS stack's metadata client validates peers' read grants and
  // replica writes.
  grpc::PeerServiceParts peer_parts{*node_runtime,
                                    *probe_store,
                                    data_sessions,
                                    dfs_store,
                                    registration.lease_epoch,
                                    config.id,
                                    faults.meta,
                                    &observability.registry(),
                                    read_metrics,
                                    *payload};
  // Reads the trusted certificate files.
  auto start_grpc = [&] {
    return grpc::start(config, std::move(*grpc_listener), std::move(peer_parts), services);
  };
  if (auto started = qel::node::bridge::local_io(start_grpc); !started) {
    // The mount is released before the error goes back.
    if (dfs_fuse) (void)co_await join_fuse(dfs_fuse);
    co_return started;
  }

  shutdown::DrainPlan plan;
  // Set by close_admission before anything it stops, read by the heartbeat.
  auto admission_closed = std::make_shared<std::atomic<bool>>(false);
  plan.on_close_admission(
      [admission_closed] { admission_closed->store(true, std::memory_order_release); });
  // New DFS writes and lazy fills are refused first.
  if (dfs && dfs->write_pipeline()) {
    plan.on_close_admission([dfs] {
      dfs->write_pipeline()->close_admission();
      dfs->close_lazy_fill_admission();
    });
  }
  // The chunk store's committer and sidecar installer finish what is queued
  // within 10 s; peers are refused from now on.
  if (dfs_store) {
    plan.on_close_admission([dfs_store] {
      const auto deadline = qel::clock::system_clock()->steady_now() + std::chrono::seconds(10);
      dfs_store->note_stop(deadline);
      dfs_store->sidecar_installer().close(deadline);
      dfs_store->close_peer_serve_admission();
      dfs_store->outboard_budget()->stop_range_work();
    });
  }
  // No DFS bytes are handed out once admission closed.
  plan.on_close_admission([read_authority] { read_authority->stop(); });
  if (faults.engine && faults.engine->object_fetcher()) {
    plan.on_close_admission([fetcher = faults.engine->object_fetcher()] { fetcher->close(); });
  }

  // The shared readiness record, seeded by the start-up registration.
  qel::node::readiness::Creation creation;
  creation.registration_required = registration.readiness.has_value();
  if (registration.readiness) creation.lease_epoch = registration.lease_epoch;
  creation.registered_at = registration.obtained_at;
  creation.rdma_device = config.rdma_device;
  if (dfs_fuse) {
    creation.dfs_mount = qel::node::readiness::QelMountIdentity::from_mounted(
        dfs_fuse->path(), dfs_fuse->mount_id(), "qel-dfs");
  }
  auto readiness =
      std::make_shared<qel::node::readiness::NodeReadiness>(creation, qel::clock::system_clock());
  readiness->set_allow_volatile_meta(config.allow_volatile_meta);
  qel::node::readiness::start_readiness_sampler(readiness, config.data_dir, services);
  if (registration.readiness) {
    readiness->note_registration_meta_capability(registration.readiness->persistence);
    qel::node::registration::HeartbeatInputs beat;
    beat.attempt.endpoint = descriptor->first;
    beat.attempt.tls = config.tls_config();
    beat.attempt.request_timeout = startup->request_timeout;
    beat.attempt.descriptor = descriptor->second;
    beat.startup_epoch = registration.lease_epoch;
    beat.readiness = readiness;
    beat.admission_closed = admission_closed;
    beat.authority = std::make_shared<HeldReadAuthority>(read_authority);
    qel::node::registration::start_meta_heartbeat(std::move(beat), services);
  }
  // Background writeback and the DFS housekeeping.
  if (dfs && writeback_passes) {
    qel::node::background::start_dfs_background_tick(
        dfs_mount::background_tick_inputs(
            dfs, std::chrono::milliseconds(config.dfs_background_commit_ms), *writeback_passes),
        services);
  }

  rest_node->node_id = config.id;
  rest_node->data_dir = config.data_dir;
  rest_node->session_id = startup->instance_identity;
  rest_node->ownerfs = config.ownerfs;
  rest_node->dfs = config.dfs;
  rest_node->readiness = readiness;
  rest_node->registry = &observability.registry();
  if (auto* writes = dfs ? dfs->write_pipeline() : nullptr; writes != nullptr) {
    // The resource family is the one the data-path metrics registered.
    const qel_metrics::GaugeFamily* resources =
        read_metrics ? &read_metrics->writes().native_write.family : nullptr;
    if (auto registered = writes->register_metrics(observability.registry(), resources);
        !registered) {
      if (dfs_fuse) (void)co_await join_fuse(dfs_fuse);
      co_return registered;
    }
  }
  rest_node->requests_total = observability.requests_total();
  if (dfs_store && read_metrics) {
    rest_node->before_metrics = [store = dfs_store, engine = faults.engine,
                                 metrics = *read_metrics] {
      dfs_mount::sample_store_gauges(*store, engine.get(), metrics);
    };
  }
  rest_node->dfs_read_diagnostics_enabled = config.dfs_read_diagnostics_enabled;
  if (read_metrics) rest_node->read_diagnostics = read_metrics->diagnostics();
  {
    qel::node::diagnostics::ProbeSettings probe;
    probe.meta_endpoint = config.meta_endpoint;
    probe.peer_endpoint = config.peer_endpoint;
    probe.node_id = config.id;
    probe.timeout = std::chrono::milliseconds(config.timeout_ms);
    probe.data_mode = config.data_mode == qel::config::DataMode::Rdma   ? "rdma"
                      : config.data_mode == qel::config::DataMode::Auto ? "auto"
                                                                        : "grpc";
    probe.rdma_device = config.rdma_device;
    probe.tls = config.tls_config();
    rest_node->diagnose = [probe = std::move(probe)] {
      auto transport = qel::node::diagnostics::grpc_probe_transport();
      return qel::node::diagnostics::diagnose(probe, *transport);
    };
  }
  if (auto started = rest->start(); !started) {
    if (dfs_fuse) (void)co_await join_fuse(dfs_fuse);
    co_return started;
  }
  auto rest_task = [](std::shared_ptr<qel::node::api::rest::RestServer> server,
                      qel::runtime::ShutdownReceiver flag) -> qel::runtime::Services::Task {
    co_await qel::runtime::cancelled(flag);
    // Stops accepting and lets open requests finish.
    auto stop = [server] {
      server->stop();
      return 0;
    };
    auto stopped = co_await qel::node::bridge::offload(std::move(stop));
    if (!stopped) co_return std::unexpected(stopped.error().to_error());
    co_return qel_error::Status{};
  };
  services.spawn(rest_task(rest, services.subscribe()));
  // Expired RDMA sessions are swept every 5 s, the data plane's first.
  qel::node::rpc::control::start_session_sweeper({data_sessions, owner_sessions}, services);
  // GC passes, the scrub of the local copies, the repair worker and the
  // suspect-copy reviewer.
  dfs_mount::start_fault_loops(faults, services);
  if (dfs_fuse) {
    plan.add(shutdown::Phase::FuseMounts,
             {"dfs mount", [dfs_fuse]() { return close_fuse(dfs_fuse); }});
  }
  // The write path: lease renewal as a service, then the drain commits
  // every accepted write.
  if (dfs && dfs->write_pipeline()) {
    qel::node::fault::lease_keeper::LeaseKeeper::start(
        [dfs]() -> Status {
          auto renewed = dfs->write_pipeline()->renew_active_write_leases();
          if (!renewed) return std::unexpected(std::move(renewed).error());
          return {};
        },
        services);
    plan.add(shutdown::Phase::Dfs, {"lazy fills", [dfs] { return wait_lazy_fills(dfs); }});
    plan.add(shutdown::Phase::Dfs, {"dfs drain", [dfs] { return drain_dfs(dfs); }});
  }
  // The stores stop once nothing writes to them any more.
  if (dfs_store) {
    plan.add(shutdown::Phase::DfsStores,
             {"chunk store", [dfs_store] { return stop_chunk_store(dfs_store); }});
  }
  if (faults.engine && faults.engine->object_fetcher()) {
    plan.add(shutdown::Phase::DfsStores,
             {"object fetcher",
              [fetcher = faults.engine->object_fetcher()] { return fetcher->shutdown(); }});
  }
  if (faults.write_buffers) {
    plan.add(shutdown::Phase::DfsStores,
             {"write buffers", [pool = faults.write_buffers]() -> asio::awaitable<Status> {
                pool->stop();
                const auto counters = pool->snapshot();
                QEL_LOG(qel_logging::Level::Info, "dfs.write_buffers_stopped",
                        {"idle_bytes", counters.idle_bytes}, {"live_bytes", counters.live_bytes});
                co_return Status{};
              }});
  }
  // The local API server's unexpected end shuts the node down.
  qel::node::background::start_local_api_watch(
      [task = local_server->abort_handle()] { return task.is_finished(); }, services);
  plan.add(shutdown::Phase::LocalApi,
           {"local api", [local_server]() -> asio::awaitable<Status> {
              co_return co_await local_server->shutdown(std::chrono::seconds(10));
            }});
  shutdown::ReadyInfo ready{config.dfs, config.ownerfs, config.uds_path, config.rest_listen.text(),
                            config.grpc_listen.text()};
  auto close_then_hook = [&plan, hook = std::move(hook)] {
    plan.close_admission();
    if (hook) hook();
  };
  auto result = co_await shutdown::serve_until_shutdown(
      std::move(services), std::move(shutdown_requested), close_then_hook, plan, ready);
  co_return result;
}

asio::awaitable<Status> run_with_shutdown(qel::config::Config config,
                                          qel::runtime::ShutdownTrigger trigger,
                                          qel::runtime::Observability& observability) {
  auto hook = [trigger] { trigger.arm(); };
  co_return co_await run_node(hook, std::move(config), observability);
}

}  // namespace qel::node::assembly
