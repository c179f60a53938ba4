/*
 * Starts the metadata server, serves gRPC and REST, and shuts both down again. run builds its
 * parts in dependency order: identity, store, the services over the store, the shared state, the
 * adapters, and last the listeners and servers. Each step may end the start-up with an error, and
 * destructors then release what exists so far. Once running, two tasks wait for shutdown and move
 * their blocking stop calls to a separate executor. ThreadPool supplies threads that run an asio
 * context and are joined on stop.
 */
#include "src/meta/server/run/run.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "lib/logging/logging.h"
#include "lib/thread/thread.h"
#include "lib/tracing/grpc_context.h"
#include "lib/transport/security_manager.h"
#include "src/config/config.h"
#include "src/meta/dfs/gc/gc_service.h"
#include "src/meta/dfs/service.h"
#include "src/meta/owner_roots/authority.h"
#include "src/meta/owner_roots/rpc.h"
#include "src/meta/owner_roots/watch_budget.h"
#include "src/meta/rest/rest.h"
#include "src/meta/rpc/dfs/dfs_meta_service.h"
#include "src/meta/rpc/meta_routes.h"
#include "src/meta/rpc/meta_server.h"
#include "src/meta/rpc/owner_roots_server.h"
#include "src/meta/server/identity.h"
#include "src/meta/server/meta.h"
#include "src/meta/server/rpc_metrics.h"
#include "src/meta/server/store_offload.h"
#include "src/meta/server/store_opening.h"
#include "src/meta/store/engine/store.h"
#include "src/runtime/executor/executor_asio.h"
#include "src/runtime/gate.h"
#include "src/runtime/services.h"
#include "src/runtime/signals.h"

namespace qel::meta {

namespace code = qel_error::code;
using qel_error::Error;
using qel_error::Status;
namespace sec = qel_transport::grpc::security;

// ---- ThreadPool

namespace {
// The longest time ThreadPool::stop lets queued work finish before it stops the context.
constexpr auto kStopGrace = std::chrono::seconds(2);
}  // namespace

struct ThreadPool::Impl {
  asio::io_context context;
  // While this guard exists, run() does not return on an empty queue, so idle threads stay.
  // Resetting it lets them leave.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // A thread holds a pass while it runs the context: the last leave says
  // the queued work has run out.
  qel::runtime::Gate running;
  std::vector<std::thread> threads;
};

ThreadPool::ThreadPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Joins the threads before impl_ is destroyed, as they use the context and the gate inside it.
ThreadPool::~ThreadPool() { stop(); }

// Starts the threads one by one, each running the same context. Thread names carry the role and an
// index: role rpc with two threads gives qel-rpc-0 and qel-rpc-1.
qel_error::Result<std::unique_ptr<ThreadPool>> ThreadPool::start(std::string role,
                                                                 std::size_t threads) {
  auto impl = std::make_unique<Impl>();
  impl->work.emplace(impl->context.get_executor());
  // The pool takes ownership before the first thread starts, so an early return below runs its
  // destructor, which stops and joins the threads already started.
  std::unique_ptr<ThreadPool> pool(new ThreadPool(std::move(impl)));
  // The threads keep this raw pointer; it stays valid because stop joins them before Impl is
  // freed.
  Impl* s = pool->impl_.get();
  for (std::size_t i = 0; i < threads; ++i) {
    // The pass is taken here rather than inside the new thread, so a stop that follows at once
    // also waits for a thread that has not begun to run.
    auto pass = s->running.try_enter();
    if (!pass) return std::unexpected(Error::coded(code::RUNTIME_INTERNAL, "thread pool closed"));
    auto t = qel_thread::start("qel-" + role + "-" + std::to_string(i),
                               [s, pass = std::move(*pass)]() mutable {
                                 s->context.run();
                                 pass.leave();
                               });
    if (!t) return std::unexpected(t.error());  // the pool stops what started
    s->threads.push_back(std::move(*t));
  }
  return pool;
}

// The executor refers to the pool's context without owning it, so it must not be used after the
// pool is gone.
qel::runtime::Executor ThreadPool::executor() const {
  return qel::runtime::wrap(impl_->context.get_executor());
}

// Ends the pool in two stages: a bounded wait for queued work, then a hard stop. A second call
// finds no threads left to join. It must not run on one of the pool's own threads, since a thread
// cannot join itself.
void ThreadPool::stop() {
  if (!impl_) return;
  impl_->work.reset();
  // Queued work gets a moment to finish (the threads leave once it has run
  // out); what still waits after that (an idle connection's read, say)
  // belongs to nothing that is still running.
  const auto& clock = *qel::clock::system_clock();
  (void)impl_->running.close_and_wait(clock, clock.steady_now() + kStopGrace);
  // Makes run() return in threads that are still waiting; without it the joins below could block
  // forever.
  impl_->context.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
}

namespace {

// The server's gRPC tuning record.
qel_transport::grpc::config::GrpcConfig meta_grpc_config() {
  using namespace std::chrono_literals;
  qel_transport::grpc::config::GrpcConfig c;
  c.connect_timeout = 3s;
  c.request_timeout = 5s;
  c.tcp_keepalive = 30s;
  c.keepalive_ping_interval = 10s;
  c.keepalive_ping_timeout = 3s;
  c.concurrency_limit_per_connection = 1024;
  // Both windows are 2 MiB (2097152 bytes), so a single stream may fill the window of its whole
  // connection.
  c.initial_connection_window_size = 2 * 1024 * 1024;
  c.initial_stream_window_size = 2 * 1024 * 1024;
  c.max_concurrent_streams = 1024;
  c.keepalive_ping_while_idle = true;
  return c;
}

qel::dfs::ReplicationConfig replication_of(const qel::config::Config& c) {
  qel::dfs::ReplicationConfig r;
  r.desired_copies = c.dfs_desired_copies;
  r.sync_required_copies = c.dfs_sync_required_copies;
  r.min_distinct_nodes = c.dfs_min_distinct_nodes;
  r.min_distinct_failure_domains = c.dfs_min_distinct_failure_domains;
  // There is no default case, so a new DfsLocalCopy value needs a case here; otherwise local_copy
  // silently keeps its initial value.
  switch (c.dfs_local_copy) {
    case qel::config::DfsLocalCopy::Required:
      r.local_copy = qel::dfs::LocalCopyPolicy::Required;
      break;
    case qel::config::DfsLocalCopy::Preferred:
      r.local_copy = qel::dfs::LocalCopyPolicy::Preferred;
      break;
    case qel::config::DfsLocalCopy::None:
      r.local_copy = qel::dfs::LocalCopyPolicy::NotRequired;
      break;
  }
  return r;
}

// A configured external backend decides the policy on its own; the copy counts from replication_of
// are still handed to the service beside it.
qel::dfs::DfsDurabilityPolicy durability_of(const qel::config::Config& c) {
  qel::dfs::DfsDurabilityPolicy p;
  if (c.dfs_external_backend) {
    p.value = qel::dfs::DfsDurabilityPolicy::External{c.dfs_external_backend->store_id,
                                                      c.dfs_external_backend->generation};
  } else {
    p.value = qel::dfs::DfsDurabilityPolicy::NodeReplicated{};
  }
  return p;
}

// Every transport security error gets the same code, so only the text tells the causes apart.
Error from_grpc(const sec::GrpcError& e) { return Error::coded(code::IO_UNAVAILABLE, e.display()); }

// What the gRPC serving task owns: the routers, the accept loop and the
// server built over them. Declared so that the server goes first, then the
// accept loop, then the routes it used. The clock dates the immediate
// shutdown of a server that was never stopped gracefully.
struct GrpcParts {
  std::shared_ptr<const qel::clock::Clock> clock;
  std::shared_ptr<qel_protocol::meta::MetaRoutes> routes;
  std::unique_ptr<sec::Incoming> incoming;
  std::unique_ptr<grpc::Server> server;
  // Also runs when start-up fails halfway, when either pointer may still be null. The body runs
  // before the members are destroyed, so both are stopped while everything they use still exists.
  ~GrpcParts() {
    if (incoming) incoming->stop();
    // The deadline is the present moment, so calls still in progress are cancelled instead of
    // being waited for.
    if (server) server->Shutdown(clock->wall_now());
  }
};

// Stops gRPC on a blocking thread: graceful stop waits for calls in progress.
asio::awaitable<void> stop_grpc(std::shared_ptr<GrpcParts> parts,
                                std::shared_ptr<const qel::clock::Clock> clock) {
  parts->incoming->stop();
  // Calls in progress get five seconds to end; gRPC cancels those left at the deadline. This
  // blocks the thread, so it must not run on the runtime.
  parts->server->Shutdown(clock->wall_now() + std::chrono::seconds(5));
  co_return;
}

// Sleeps until shutdown is signalled, then stops the server and returns. The arguments are taken
// by value because they have to live in the coroutine frame across the waits.
asio::awaitable<Status> serve_grpc(qel::runtime::ShutdownReceiver shutdown,
                                   std::shared_ptr<GrpcParts> parts, asio::any_io_executor blocking,
                                   std::shared_ptr<const qel::clock::Clock> clock) {
  co_await qel::runtime::cancelled(std::move(shutdown));
  // Creating the coroutine runs none of it. Its body starts when co_spawn places it on the
  // blocking executor, and this task resumes on its own executor afterwards.
  auto stop = stop_grpc(parts, std::move(clock));
  co_await asio::co_spawn(blocking, std::move(stop), asio::use_awaitable);
  co_return Status{};
}

asio::awaitable<void> stop_rest(std::shared_ptr<rest::RestServer> server) {
  server->stop();
  co_return;
}

// Follows the same pattern as serve_grpc: the stop call runs on the blocking executor, and the
// task ends only when it has returned.
asio::awaitable<Status> serve_rest(qel::runtime::ShutdownReceiver shutdown,
                                   std::shared_ptr<rest::RestServer> server,
                                   asio::any_io_executor blocking) {
  co_await qel::runtime::cancelled(std::move(shutdown));
  auto stop = stop_rest(std::move(server));
  co_await asio::co_spawn(blocking, std::move(stop), asio::use_awaitable);
  co_return Status{};
}

// Completes with success on the first signal, whichever it is. The listener is held by value so
// that it exists for the whole wait.
asio::awaitable<Status> first_signal(qel::runtime::SignalListener listener) {
  co_await listener.wait();
  co_return Status{};
}

}  // namespace

// The configuration is copied into the frame, but observability is a reference and has to outlive
// the whole coroutine. Errors before the serving tasks start are returned directly; after that the
// result is that of run_with_shutdown.
asio::awaitable<Status> run(qel::config::Config config, qel::runtime::Observability& observability,
                            RunContext context) {
  const auto clock = context.clock;
  // 1. Node identity.
  auto identity = server::peer_identity_policy(config);
  if (!identity) co_return std::unexpected(identity.error());

  // 2-3. Store and its metrics.
  server::StoreExecutors executors{context.runtime, context.blocking, clock};
  auto opened = co_await server::open_configured_store(config, executors);
  if (!opened) co_return std::unexpected(opened.error());
  std::shared_ptr<store::MetaStore> store;
  // Opening can succeed without yielding a store. store then stays null, and the later steps test
  // it.
  if (*opened) {
    auto engine = (*opened)->engine;
    if (auto r = engine->register_metrics(observability.registry()); !r) {
      co_return std::unexpected(Error::coded(code::METRICS_FAILED, r.error().display()));
    }
    // Metrics are registered on the engine itself, while everything below sees only this wrapper,
    // so later users of the store go through it.
    store = server::offload_writes(engine, context.admission);
  }

  // 4-6. Owner roots, the DFS service and its persisted policies.
  std::shared_ptr<owner_roots::OwnerRootAuthority> authority;
  std::shared_ptr<dfs::DfsService> dfs_service;
  if (store) {
    authority = std::make_shared<owner_roots::StoreOwnerRootAuthority>(
        store, config.ownerfs_mkdir_load_balance, clock);
    dfs_service = dfs::DfsService::with_durability_policy(store, clock, replication_of(config),
                                                          durability_of(config));
    qel::dfs::ReplicaFailureConfig failure;
    failure.policy =
        config.dfs_replica_failure_policy == qel::config::DfsReplicaFailurePolicy::Strict
            ? qel::dfs::ReplicaFailurePolicy::Strict
            : qel::dfs::ReplicaFailurePolicy::Degrade;
    failure.min_degraded_copies = config.dfs_min_degraded_copies;
    // The failure policy and the grace time are set before initialize_replication_config runs and
    // before any adapter can reach the service.
    dfs_service->set_replica_failure(failure);
    dfs_service->set_gc_grace_ms(config.dfs_gc_grace_ms);
    // The service exists whenever there is a store, but its replication settings are initialised
    // only when DFS is enabled.
    if (config.dfs) {
      auto keep = dfs_service;
      auto init = co_await keep->initialize_replication_config();
      if (!init) co_return std::unexpected(init.error());
    }
  } else {
    // Keeps authority non-null, so the adapters need no null test for it; dfs_service does stay
    // null in this branch.
    authority = std::make_shared<owner_roots::MissingOwnerRootAuthority>();
  }

  // The DFS adapter first: its GC metrics join the registry, and the shared
  // state reads their generation age.
  auto dfs_meta = rpc::make_dfs_meta(
      dfs_service, rpc::NodeIdentityPolicy{identity->in_force, identity->trusted}, context.runtime,
      [requests = observability.requests_total()] {
        // Both callbacks capture the counter family by value, so they hold no reference to
        // observability.
        requests.with_labels({"meta", "dfs_commit_file_version", "ok"}).inc();
      },
      [requests = observability.requests_total()](std::string_view operation, bool ok) {
        requests.with_labels({"meta", operation, ok ? "ok" : "error"}).inc();
      });
  // Stays empty when the adapter has no GC. Calling an empty std::function throws, so readers have
  // to test it first.
  std::function<std::int64_t()> gc_generation_age;
  if (const auto& gc = dfs_meta.gc) {
    if (auto r = gc->metrics().register_in(observability.registry()); !r) {
      co_return std::unexpected(Error::coded(code::METRICS_FAILED, r.error().display()));
    }
    gc->set_requests_total(observability.requests_total());
    // Captures the gauge rather than the GC object, so reading the age does not keep the GC alive.
    gc_generation_age = [age = gc->metrics().generation_age_seconds] { return age.get(); };
  }

  // 7. The shared state.
  auto budget = watch::Budget::standard(context.runtime, clock);
  auto meta = std::make_shared<server::Meta>();
  meta->instance_id = config.id;
  meta->store = store;
  meta->dfs = dfs_service;
  meta->owner_roots = authority;
  meta->identity = *identity;
  meta->registry = observability.registry();
  meta->requests_total = observability.requests_total();
  meta->clock = clock;
  meta->gc_generation_age = std::move(gc_generation_age);
  // From here on the state is shared through a pointer to const. All fields are set above, before
  // another thread can see it, which is why readers need no lock.
  std::shared_ptr<const server::Meta> shared = meta;

  // 8. The three adapters.
  auto meta_rpc = std::make_shared<server::MetaRpc>(shared, context.runtime);
  owner_roots::OwnerRootsRpcOptions roots_options;
  roots_options.authority = authority;
  roots_options.callers = owner_roots::CallerPolicy{identity->in_force, identity->trusted};
  roots_options.watch_budget = budget;
  // Without a store the lookup stays unset, as there are no registered nodes to consult.
  if (store) roots_options.nodes = owner_roots::store_node_lookup(store, clock);
  roots_options.clock = clock;
  roots_options.executor = context.runtime;
  auto roots_rpc = owner_roots::OwnerRootsRpc::create(std::move(roots_options));

  // 9. Listeners: gRPC first, then REST.
  const auto grpc_config = meta_grpc_config();
  // Both ports are bound before either server starts, so an address already in use ends the
  // start-up before any request is served.
  auto listener = sec::TcpListener::bind(config.grpc_listen.ip_text(), config.grpc_listen.port,
                                         grpc_config.configure_tcp_incoming({}));
  if (!listener) co_return std::unexpected(listener.error().to_error());
  auto rest_server = rest::RestServer::bind(config.rest_listen.ip_text(), config.rest_listen.port,
                                            shared, context.runtime);
  if (!rest_server) co_return std::unexpected(rest_server.error());
  std::shared_ptr<rest::RestServer> rest_listener = std::move(*rest_server);

  // 10-12. Service set, transport security.
  qel::runtime::Services services(qel::runtime::unwrap(context.runtime));
  auto security = sec::SecurityManager::create(config.tls_config(), clock);
  if (!security) co_return std::unexpected(from_grpc(security.error()));
  auto incoming = security->incoming(std::move(*listener));
  if (!incoming) co_return std::unexpected(from_grpc(incoming.error()));

  // 13. The gRPC server: request count, then tracing, then the routes.
  auto counting = server::MetaRpcCountLayer::register_in(observability.registry());
  if (!counting)
    co_return std::unexpected(Error::coded(code::METRICS_FAILED, counting.error().display()));
  auto parts = std::make_shared<GrpcParts>();
  parts->clock = clock;
  parts->incoming = std::move(*incoming);
  // parts->incoming is set first because the routes receive a raw pointer to its connections.
  parts->routes = std::make_shared<qel_protocol::meta::MetaRoutes>(
      std::make_shared<qel_protocol::meta::meta_server::MetaServer>(meta_rpc),
      std::make_shared<qel_protocol::meta::owner_roots_server::OwnerRootsServer>(roots_rpc),
      dfs_meta.server, parts->incoming->connections().get());
  grpc::ServerBuilder builder;
  grpc_config.configure_server(builder);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> layers;
  // gRPC creates interceptors in the order of this list, so counting has to be pushed before
  // tracing.
  layers.push_back(counting->factory());
  layers.push_back(qel_tracing::server::GrpcServerTraceLayer{}.factory());
  builder.experimental().SetInterceptorCreators(std::move(layers));
  // The accepted connections and the routes are both tied to the builder before BuildAndStart,
  // since a running server takes no further registrations.
  parts->incoming->attach(builder);
  parts->routes->register_with(builder);
  // Returns null instead of throwing when the server cannot start, hence the test below.
  parts->server = builder.BuildAndStart();
  if (!parts->server) {
    co_return std::unexpected(Error::coded(code::IO_UNAVAILABLE, "gRPC server did not start"));
  }
  // Accepting begins only once a server exists to take the connections. If this or the REST start
  // fails, the destructor of parts shuts the gRPC server down.
  if (auto s = parts->incoming->start(); !s) co_return std::unexpected(s.error());
  if (auto s = rest_listener->start(); !s) co_return std::unexpected(s.error());

  // 14. The two serving tasks.
  const asio::any_io_executor blocking = qel::runtime::unwrap(context.blocking);
  // Each task gets its own shutdown subscription and shares ownership of what it stops, so one
  // task ending does not pull objects away from the other.
  services.spawn(serve_grpc(services.subscribe(), parts, blocking, clock));
  services.spawn(serve_rest(services.subscribe(), rest_listener, blocking));

  // 15. Ready.
  const std::string rest_text = config.rest_listen.text();
  const std::string grpc_text = config.grpc_listen.text();
  QEL_LOG(qel_logging::Level::Info, "meta.ready", {"rest", rest_text}, {"grpc", grpc_text});

  // 16-17. Wait for SIGTERM or SIGINT, or a task ending, then drain.
  auto signals = qel::runtime::SignalListener::listen({SIGTERM, SIGINT});
  if (!signals) co_return std::unexpected(signals.error());
  qel::runtime::ShutdownTimings timings;
  // The caller chooses both limits: grace is taken from context.drain, and abort_wait from the
  // field of the same name.
  timings.grace = context.drain;
  timings.abort_wait = context.abort_wait;
  timings.clock = clock;
  // Takes over the services and the signal wait, and resumes when the shutdown is over. The locals
  // of this frame, among them the adapters and the store, therefore exist until then.
  auto result = co_await qel::runtime::Services::run_with_shutdown(
      std::move(services), first_signal(std::move(*signals)), {}, timings);
  co_return result;
}

}  // namespace qel::meta
