/*
 * Wires the DFS data path of a node together and hands the pieces to whoever runs them. A store is
 * opened and bounded first; the backend is then assembled over it and the metadata client, and the
 * mount puts FUSE on top of that backend. Reads go from the backend to the engine, which asks the
 * metadata adapter for sources and reads local chunks from the store, while writes go through a
 * pipeline into the same store. Assembly also fills the fault parts, from which the background
 * loops are started later. Ownership is shared through shared pointers, so the engine, the loops
 * and the backend keep alive what they use.
 */
#include "src/node/assembly/dfs_mount.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "lib/logging/logging.h"
#include "lib/metrics/metrics.h"
#include "src/node/api/usrbio/fd.h"
#include "src/node/assembly/read_counting_meta.h"
#include "src/node/assembly/read_work_hooks.h"
#include "src/node/assembly/threads.h"
#include "src/node/bridge/bridge.h"
#include "src/node/chunk/catalog_commit.h"
#include "src/node/chunk/outboard_budget.h"
#include "src/node/chunk/store.h"
#include "src/node/fault/loops.h"
#include "src/node/fault/repair.h"
#include "src/node/fault/scrub.h"
#include "src/node/fault/suspect.h"
#include "src/node/fuse/executor.h"
#include "src/node/fuse/mount.h"
#include "src/node/gc/collect.h"
#include "src/node/gc/release_metrics.h"
#include "src/node/read/engine/engine.h"
#include "src/node/read/engine/local_store.h"
#include "src/node/replication/plan.h"
#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"
#include "src/node/rpc/meta/ports/meta_ports.h"
#include "src/node/vfs/dfs/backend.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::node::assembly::dfs_mount {

namespace {

// Adapts the node runtime to the executor interface FUSE expects. It holds only a handle, and
// every posting method checks for a stopped runtime first.
class RuntimeExecutor final : public qel::node::fuse::Executor {
 public:
  explicit RuntimeExecutor(qel::node::runtime::Handle runtime) : runtime_(std::move(runtime)) {}

  void post(std::function<void()> fn) override {
    // A task posted after the stop is dropped without a word to the caller, since this method has
    // no result. Work whose loss matters needs post_blocking, which reports a refusal.
    if (runtime_.stopped()) return;
    asio::post(qel::runtime::unwrap(runtime_.executor()), std::move(fn));
  }

  void post_at(std::chrono::steady_clock::time_point when, std::function<void()> fn) override {
    if (runtime_.stopped()) return;
    // The timer is shared because it must outlive this call: destroying a steady_timer cancels its
    // pending wait, and the task would then never run.
    auto timer =
        std::make_shared<asio::steady_timer>(qel::runtime::unwrap(runtime_.executor()), when);
    // The handler holds the timer itself, which keeps it alive until the wait ends. A cancelled
    // wait arrives with an error set and the task is skipped. A time point already in the past
    // completes the wait at once, still through the executor and not inline.
    timer->async_wait([timer, fn = std::move(fn)](const std::error_code& ec) {
      if (!ec) fn();
    });
  }

  // False means the task was not taken, either because the runtime has stopped or because the
  // blocking pool refused it. The caller then still has to deal with the work.
  bool post_blocking(std::function<void()> fn) override {
    if (runtime_.stopped()) return false;
    return runtime_.spawn_blocking(std::move(fn)).has_value();
  }

  // True when the calling thread has a current runtime, that runtime is this one, and the thread
  // is driving it. The order of the tests matters: the handle is dereferenced only after it is
  // known to exist.
  bool runs_tasks_here() const override {
    auto now = qel::node::runtime::current();
    return now && *now == runtime_ && qel::node::runtime::drives_current();
  }

 private:
  qel::node::runtime::Handle runtime_;
};

namespace rd = qel::node::read::engine;

namespace client = qel::node::rpc::meta::dfs;

// Builds the client's typed request from the engine's plain one. The result holds its own ids, so
// an asynchronous call can keep it after the engine's request is gone.
client::ChunkSourcesRequest client_request(const rd::DfsChunkSourcesRequest& request) {
  client::ChunkSourcesRequest r;
  r.caller_id = request.caller_id;
  r.namespace_id = qel::dfs::NamespaceId(request.namespace_id);
  r.file_version_id = qel::dfs::FileVersionId(request.file_version_id);
  r.layout_root_id = qel::dfs::LayoutRootId(request.layout_root_id);
  for (const auto& id : request.chunk_ids) r.chunk_ids.emplace_back(id);
  return r;
}

// Takes the reply by value so that locations, grants and endpoints can be moved out instead of
// copied. Chunks and their candidates keep the order of the reply, and a chunk with no sources
// still yields an entry, with an empty candidate list.
std::vector<rd::ChunkSources> engine_sources(client::ChunkSourcesReply reply) {
  std::vector<rd::ChunkSources> out;
  out.reserve(reply.chunks.size());
  for (auto& c : reply.chunks) {
    rd::ChunkSources s;
    s.chunk_id = c.chunk_id.str();
    s.object = std::move(c.chunk);
    for (const auto& a : c.allowed_ranges) s.allowed_ranges.push_back({a.offset, a.length});
    for (auto& w : c.sources) {
      rd::SourceCandidate cand;
      cand.location = std::move(w.location);
      cand.copy_id = w.copy_id.str();
      cand.chunk_id = w.chunk_id.str();
      cand.read_grant = std::move(w.read_grant);
      cand.data_endpoint = std::move(w.data_endpoint);
      cand.load_hint = w.load_hint;
      cand.role = w.role;
      cand.state = w.state;
      s.candidates.push_back(std::move(cand));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// `scope` times the metadata call, from the first resumption to its answer.
asio::awaitable<rd::Result<std::vector<rd::ChunkSources>>> sources_async(
    std::shared_ptr<client::GrpcDfsMeta> meta, client::ChunkSourcesRequest request,
    qel::node::metrics::ReadWorkMetrics metrics) {
  // An asio awaitable does not run until it is awaited, so the client, request and metrics are
  // taken by value and live in the coroutine frame. References could dangle by the time this line
  // runs.
  auto scope = metrics.authorization_scope("meta_rpc");
  auto call = meta->sources_for_async(std::move(request));
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return engine_sources(std::move(*reply));
}

// The metadata server's chunk sources for the read engine. The blocking
// read-cache calls run the client's asynchronous ones through the runtime
// current at assembly.
class MetaSourceProvider final : public rd::ReadSourceProvider {
 public:
  MetaSourceProvider(std::shared_ptr<client::GrpcDfsMeta> meta,
                     std::optional<qel::node::runtime::Handle> runtime,
                     qel::node::metrics::ReadWorkMetrics metrics)
      : meta_(std::move(meta)), runtime_(std::move(runtime)), metrics_(std::move(metrics)) {}

  // The asynchronous form runs this one on the blocking pool: each call is
  // counted once, before it is sent, whatever its outcome.
  rd::Result<std::vector<rd::ChunkSources>> sources_for(
      const rd::DfsChunkSourcesRequest& request) override {
    metrics_.read_rpc_call("get_chunk_sources");
    // The scope is a local that lives to the end of the function, so it covers the conversion of
    // the reply as well as the call.
    auto scope = metrics_.authorization_scope("meta_rpc");
    auto reply = meta_->sources_for(client_request(request));
    if (!reply) return std::unexpected(std::move(reply).error());
    return engine_sources(std::move(*reply));
  }

  // Bounded by the client's request timeout from its first resumption.
  asio::awaitable<rd::Result<std::vector<rd::ChunkSources>>> sources_for_async(
      const rd::DfsChunkSourcesRequest& request, rd::Instant) override {
    metrics_.read_rpc_call("get_chunk_sources");
    // The request is converted before the awaitable is returned, so the caller's reference is
    // needed only during this call. The count above is likewise made at the call, not when the
    // awaitable is first resumed.
    return sources_async(meta_, client_request(request), metrics_);
  }

  rd::Status publish_read_cache(const rd::PublishReadCacheRequest& request,
                                std::chrono::steady_clock::time_point deadline) override {
    // Checked first because block_on below dereferences the handle.
    if (!runtime_) return no_runtime();
    // The copy on this node is its own receipt, under the publication's id.
    auto receipt =
        qel::dfs::node_copy_receipt(request.receipt, qel::dfs::OperationId(request.operation_id));
    // Fails before anything is sent, so a receipt that does not describe a node copy never reaches
    // the metadata server.
    if (!receipt)
      return qel_error::fail(qel_error::code::NODE_TRANSFER_INVALID,
                             "cache intent must identify a node copy");
    // The values are given by position, so their order must follow the declaration of
    // PublishReadCache. Adding or moving a field there means changing this list too. The session
    // and node epoch travel with the operation id.
    client::PublishReadCache r{request.caller_id,
                               request.caller_session_id,
                               request.caller_node_epoch,
                               request.operation_id,
                               qel::dfs::NamespaceId(request.namespace_id),
                               qel::dfs::FileVersionId(request.file_version_id),
                               qel::dfs::LayoutRootId(request.layout_root_id),
                               std::move(*receipt)};
    auto published = qel::node::bridge::block_on<qel::dfs::CopyRecord>(
        *runtime_, meta_->publish_read_cache(std::move(r), deadline));
    if (!published) return std::unexpected(std::move(published).error());
    // The copy record in the answer is dropped; the engine learns only that the publication
    // succeeded.
    return {};
  }

  // Counterpart of publish_read_cache with the same runtime requirement, but it passes on the copy
  // named in the request and needs no receipt conversion.
  rd::Status retire_read_cache(const rd::RetireReadCacheRequest& request,
                               std::chrono::steady_clock::time_point deadline) override {
    if (!runtime_) return no_runtime();
    client::RetireReadCache r{request.caller_id, request.caller_session_id,
                              request.caller_node_epoch, request.operation_id, request.copy};
    // The client answers with a plain status while block_on is used here with a value type, so the
    // call is wrapped to return an empty value on success.
    auto retired_copy = qel::node::bridge::block_on<std::monostate>(
        *runtime_, retired(meta_->retire_read_cache(std::move(r), deadline)));
    if (!retired_copy) return std::unexpected(std::move(retired_copy).error());
    return {};
  }

 private:
  static rd::Status no_runtime() {
    return qel_error::fail(qel_error::code::CLIENT_WORKER_FAILED,
                           "read-cache calls need the node runtime");
  }
  // Owns the awaitable it is given, which keeps the inner call alive while it is awaited. Errors
  // pass through unchanged.
  static asio::awaitable<rd::Result<std::monostate>> retired(asio::awaitable<rd::Status> call) {
    auto r = co_await std::move(call);
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return std::monostate{};
  }

  std::shared_ptr<client::GrpcDfsMeta> meta_;
  // Empty when the provider was built where no runtime was current. Source lookups still work
  // then; publishing and retiring read-cache copies fail with CLIENT_WORKER_FAILED.
  std::optional<qel::node::runtime::Handle> runtime_;
  qel::node::metrics::ReadWorkMetrics metrics_;
};

// No peer data plane on this node yet: chunks without a local copy fail.
class NoPeerTransfer final : public rd::ChunkTransfer {
 public:
  // Fails without touching the output buffer, so the caller must not read it after an error.
  rd::Status read_ranges(const rd::PeerReadBatch&, std::span<std::uint8_t>) override {
    return qel_error::fail(qel_error::code::NODE_TRANSFER_UNAVAILABLE,
                           "DFS peer reads are not available on this node");
  }
  rd::Status read_crc32c_range(const rd::PeerReadBatch&, const qel::dfs::ChunkObject&,
                               std::span<std::uint8_t>) override {
    return qel_error::fail(qel_error::code::NODE_TRANSFER_UNAVAILABLE,
                           "DFS peer reads are not available on this node");
  }
  // No asynchronous native reads without a peer transport: the mount reads
  // synchronously (in parallel on read-only handles of clean files). On this
  // node every chunk is local, and the asynchronous route, which hands each
  // read between the FUSE, runtime and blocking-pool threads, reads 4 KiB
  // random blocks at a fraction of the synchronous rate.
  bool supports_async_native_read() const override { return false; }
};

// No peer data plane on this node yet: a repair copy that must go to
// another node fails, and the worker reports that to the metadata server.
class NoPeerDataPlane final : public qel::node::replication::ReplicaDataPlane {
 public:
  // An answer is required by the interface, but it has no effect on the operations below, which
  // fail in any mode.
  Mode mode() const override { return Mode::Grpc; }
  qel_error::Status prepare_peer(const qel::node::replication::ReplicaPeerOp&) override {
    return unavailable();
  }
  qel_error::Result<std::vector<qel::dfs::ReplicaAck>> put_peer_replica(
      const qel::node::replication::ReplicaPeerOp&,
      const qel::node::chunk::staged::StagedChunk&) override {
    return unavailable();
  }

 private:
  // Returns a bare std::unexpected because that converts both to the plain status and to the
  // result holding acknowledgements, so both operations can share it.
  static std::unexpected<qel_error::Error> unavailable() {
    return std::unexpected(
        qel_error::Error::coded(qel_error::code::NODE_TRANSFER_UNAVAILABLE,
                                "DFS peer writes are not available on this node"));
  }
};

}  // namespace

std::shared_ptr<qel::node::fuse::Executor> runtime_executor(qel::node::runtime::Handle runtime) {
  return std::make_shared<RuntimeExecutor>(std::move(runtime));
}

qel_error::Result<std::shared_ptr<qel::node::chunk::LocalChunkStore>> open_store(
    const qel::config::Config& config) {
  // The store is not handed out until the budget, the peer-serve bounds and the install limit have
  // been accepted. A step that fails ends the function with its error, and no half-configured
  // store is returned.
  auto store = QEL_TRY(qel::node::chunk::open_dfs_storage(config.data_dir, config.id,
                                                          config.dfs_catalog_commit_queue));
  // One node-wide ledger for the store, peer serving and the read path.
  QEL_CHECK(store->with_outboard_budget(qel::node::chunk::outboard::OutboardBudget::create(
      qel::node::chunk::outboard::kNodeOutboardLimit,
      std::chrono::milliseconds(config.dfs_outboard_work_wait_ms))));
  QEL_CHECK(store->with_peer_serve_config(config.dfs_peer_serve_resident_objects,
                                          config.dfs_peer_serve_payload_bytes));
  QEL_CHECK(store->with_peer_serve_wait(std::chrono::milliseconds(config.dfs_peer_serve_wait_ms)));
  QEL_CHECK(store->sidecar_installer().set_limit(config.dfs_sidecar_install_queue));
  return store;
}

qel_error::Result<qel::node::registration::StorageDevice> storage_device(
    const qel::node::chunk::LocalChunkStore& store) {
  // The descriptor is a local copy, so its strings can be moved into the registration while the
  // store stays unchanged.
  auto d = QEL_TRY(store.device_descriptor());
  return qel::node::registration::StorageDevice{std::move(d.device_id), d.device_epoch,
                                                d.catalog_revision, std::move(d.failure_domain)};
}

qel_error::Result<std::shared_ptr<qel::node::vfs::dfs::DistributedFs>> assemble(
    const qel::config::Config& config, const Startup& startup,
    std::shared_ptr<qel::node::chunk::LocalChunkStore> store, std::uint64_t node_epoch,
    const qel::node::metrics::ReadWorkMetrics& metrics, FaultParts* faults,
    std::shared_ptr<qel::node::read::engine::authority::LocalReadAuthority> authority) {
  namespace client = qel::node::rpc::meta::dfs;
  // The options stay in use after connect: their namespace id is also given to the read engine
  // below, so that the client and the engine work on the same namespace.
  client::Options options;
  options.endpoint = startup.meta_endpoint.value_or("");
  options.tls = config.tls_config();
  options.request_timeout = startup.request_timeout;
  options.node_id = config.id;
  options.session_id = startup.instance_identity;
  options.namespace_id = "default";
  auto meta = client::GrpcDfsMeta::connect(options);
  if (!meta) return std::unexpected(std::move(meta).error());
  // Set as soon as the client exists. A later step can still fail, and what is already in `faults`
  // is not cleared then, so the caller must judge by the returned result and not by which parts
  // are filled.
  if (faults != nullptr) faults->meta = *meta;
  rd::DfsReadConfig read_config;
  read_config.max_ops_per_batch = config.dfs_read_max_ops_per_batch;
  read_config.max_inflight_bytes = config.dfs_read_max_inflight_bytes;
  read_config.source_lookahead_chunks = config.dfs_source_lookahead_chunks;
  read_config.source_cache_bytes = config.dfs_source_cache_bytes;
  read_config.readahead_max_bytes = config.dfs_readahead_max_bytes;
  read_config.source_cache_ttl = std::chrono::milliseconds(config.dfs_source_cache_max_ms);
  // Limits that do not fit together are rejected here, before the engine is built from them.
  QEL_CHECK(read_config.validate());
  // The store's readers and the engine record into the data-path metrics.
  store->with_read_work_metrics(metrics);
  auto local = std::make_shared<rd::StoreChunkSource>(store, store->outboard_budget());
  // The asynchronous read pipeline's reply budget and task timeout are the
  // mount's.
  auto transfer = std::make_shared<NoPeerTransfer>();
  // Keep the order of the arguments in mind: the provider captures the runtime current on this
  // thread. Assembly therefore has to run where the node runtime is current, or the read-cache
  // calls cannot work.
  auto distributed =
      rd::DfsReadEngine::create(
          options.namespace_id, config.id, std::move(local),
          std::make_shared<MetaSourceProvider>(*meta, qel::node::runtime::current(), metrics),
          transfer, read_config)
          .with_distribution(config.dfs_read_parallelism, config.dfs_read_stripe_bytes);
  if (!distributed) return std::unexpected(std::move(distributed).error());
  // Bytes go out only while the registration holds and admission is open.
  rd::DfsReadEngine authorized =
      authority ? std::move(*distributed).with_read_authority(authority) : std::move(*distributed);
  // Each builder step consumes the engine and returns a new one, so `authorized` must not be used
  // after this statement.
  auto built = std::move(authorized)
                   .with_work_metrics(read_work_sink(metrics), read_activities(metrics))
                   .with_read_pipeline(config.dfs_read_pipeline);
  if (!built) return std::unexpected(std::move(built).error());
  // One engine, shared as const, serves the backend and, when fault parts are wanted, the suspect
  // reviewer as well.
  auto engine = std::make_shared<const rd::DfsReadEngine>(std::move(*built));
  engine->reply_pool()->attach_metrics(buffer_metrics_sink(metrics));
  qel::node::vfs::dfs::DistributedFsOptions o;
  o.node_id = config.id;
  o.session_id = startup.instance_identity;
  // The backend gets the client through a counting wrapper. The GC ports, the placement source and
  // the source provider use the client directly, and the provider does its own counting.
  o.meta = count_read_rpcs(*meta, metrics);
  o.read_engine = engine;
  o.version_cache_entries = config.dfs_version_cache_entries;
  o.version_cache_bytes = config.dfs_version_cache_bytes;
  // Connectors register their origin handlers here; none is built yet.
  o.lazy_registry = std::make_shared<const qel::node::vfs::lazy_fill::LazyFillRegistry>();
  // Stays null when the caller passes no `faults`; the write pipeline below then receives a null
  // reference holder.
  std::shared_ptr<qel::node::gc::GcReferences> gc_references;
  if (faults != nullptr) {
    // GC references go through the same client: open handles pin the
    // versions they read, created files hold the reference their create
    // made, and the reaper sends the releases.
    auto ports = std::make_shared<qel::node::rpc::meta::ports::MetaPorts>(
        *meta, config.id, startup.instance_identity);
    std::optional<qel::node::gc::GcReleaseMetrics> release_metrics;
    qel::node::fault::scrub::Counter scrub_counter;
    // Without a registry the release metrics stay empty and the scrub counter keeps its default.
    // With one, a failed registration ends the whole assembly as a configuration error.
    if (faults->registry != nullptr) {
      auto m = qel::node::gc::register_release_metrics(*faults->registry);
      if (!m) return qel_error::fail(qel_error::code::CONFIG_INVALID, m.error().display());
      release_metrics = std::move(*m);
      auto s = qel::node::gc::scrub_counter(*faults->registry);
      if (!s) return qel_error::fail(qel_error::code::CONFIG_INVALID, s.error().display());
      scrub_counter = std::move(*s);
    }
    // The same reference holder goes to the backend, the collector and the write pipeline, so a
    // version pinned by an open handle is known to the collector that would release it.
    auto references = qel::node::gc::GcReferences::build(ports, std::move(release_metrics));
    gc_references = references;
    o.gc_references = references;
    faults->collector = std::make_shared<qel::node::gc::Collector>(
        config.id, references, nullptr, qel::node::gc::LocalTarget{store});
    qel::node::fault::scrub::Config scrub;
    scrub.bytes_per_second = config.dfs_scrub_bytes_per_second;
    scrub.start_delay = std::chrono::seconds(config.dfs_scrub_start_delay_seconds);
    scrub.round_interval = std::chrono::seconds(config.dfs_scrub_round_interval_seconds);
    faults->scrub = std::make_shared<qel::node::fault::scrub::ScrubService>(
        store, scrub, qel::clock::system_clock(), std::move(scrub_counter));
    // The copies the store quarantines go to the metadata server; a
    // replication task's copy to another node waits for the peer data plane.
    auto chain = std::make_shared<qel::node::replication::ReplicaChain>(
        config.id, store, std::make_shared<NoPeerDataPlane>(), node_epoch);
    faults->repair = std::make_shared<qel::node::fault::repair::ReplicationWorker>(
        config.id, node_epoch, startup.instance_identity, store, ports, std::move(chain));
    // The reviewer needs the very engine whose reads fill the suspect queue, and the transport
    // that engine reads through, so both are shared here and not built again.
    faults->engine = engine;
    faults->transfer = transfer;
    faults->metrics = metrics;
  }
  // Written chunks go to this node's own store: one copy, on the group the
  // current placement assigns this node's device, until replication places
  // more.
  namespace wp = qel::node::vfs::dfs::write_pipeline;
  wp::WritePipelineOptions w;
  w.pool =
      qel::node::chunk::write_buffer::WriteBufferPool::create(config.dfs_write_buffer_idle_bytes);
  // Shares the pool itself, so that stopping it through `faults` acts on the buffers the write
  // path uses.
  if (faults != nullptr) faults->write_buffers = w.pool;
  // A write waits this long for admission, as fsync does for its commit.
  w.wait_limit = std::chrono::milliseconds(config.dfs_write_timeout_ms);
  o.fsync_timeout = w.wait_limit;
  w.budget = qel::node::chunk::payload_live::DirtyBudget::create(config.dfs_dirty_budget_bytes,
                                                                 qel::clock::system_clock());
  w.upload_inflight_chunks = config.dfs_upload_inflight_chunks;
  w.unpublished_descriptors = config.dfs_unpublished_descriptors;
  // Every commit fences its write generation against the collector.
  w.gc_references = std::move(gc_references);
  // Sealed chunks upload on the runtime's blocking pool.
  if (auto runtime = qel::node::runtime::current()) {
    // The closure keeps its own copy of the runtime handle and returns false when the pool refuses
    // the task. If no runtime is current, this hook is left unset.
    w.spawn_upload = [runtime = *runtime](std::function<void()> task) {
      return runtime.spawn_blocking(std::move(task)).has_value();
    };
  }
  // The last use of `meta`, which is moved into the closure; code added below must not use it. The
  // closure asks for a snapshot each time it is called, so a new placement revision is picked up
  // without reassembly.
  wp::PlacementSource placement = [client = std::move(*meta),
                                   id = config.id]() -> qel_error::Result<wp::LocalPlacement> {
    auto snapshot = QEL_TRY(client->placement_snapshot(id));
    return wp::LocalPlacement{snapshot.revision, std::move(snapshot.replica_groups),
                              snapshot.replication};
  };
  // The registration epoch of this process: the heartbeat ends the node
  // when it changes.
  wp::LocalStoreSink::EpochSource epoch = [node_epoch] { return node_epoch; };
  // The store is moved too, so it cannot be used past this point. The engine, collector, scrub and
  // repair worker took their own shared copies above.
  w.sink = std::make_shared<wp::LocalStoreSink>(std::move(store), config.id, std::move(epoch),
                                                std::move(placement));
  // statfs answers with the storage behind the chunk sink.
  o.capacity = [sink = w.sink]() -> qel_error::Result<qel::node::vfs::types::FsStats> {
    auto c = QEL_TRY(sink->capacity());
    // Filled by position, and the order of FsStats differs from a reading by kind: free and
    // available blocks come before the file counts, and the two sizes surround the name length.
    return qel::node::vfs::types::FsStats{c.blocks, c.bfree, c.bavail,  c.files,
                                          c.ffree,  c.bsize, c.namelen, c.frsize};
  };
  // Has to come after the capacity closure, which copies `w.sink`; once `w` is moved the sink can
  // no longer be taken from it.
  o.write_pipeline = std::move(w);
  return std::make_shared<qel::node::vfs::dfs::DistributedFs>(std::move(o));
}

void sample_store_gauges(qel::node::chunk::LocalChunkStore& store,
                         const qel::node::read::engine::DfsReadEngine* engine,
                         const qel::node::metrics::ReadWorkMetrics& metrics) {
  // Gauges are signed while the counts are unsigned. Values above the signed maximum are clamped:
  // 9223372036854775808 is shown as 9223372036854775807, where a plain cast would turn it
  // negative.
  auto as_gauge = [](std::uint64_t v) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
  };
  const auto& budget = *store.outboard_budget();
  auto& outboard = metrics.outboard();
  outboard.metadata_bytes.set(as_gauge(budget.charged()));
  outboard.resident_bytes.set(as_gauge(budget.resident_charged()));
  outboard.metadata_limit_bytes.set(as_gauge(budget.total_limit()));
  outboard.resident_limit_bytes.set(as_gauge(budget.resident_limit()));
  // The four numbers come from a single call, so they are reported from one sample and not from
  // four separate queries.
  const auto sidecar = store.sidecar_installer().counts();
  metrics.sidecar_install_counts(sidecar.queued, sidecar.active, sidecar.limit,
                                 sidecar.control_bytes);
  const auto c = store.committer_stats();
  // Flags are reported as numbers beside the counts: a failed committer gives 1 and a working one
  // 0. The limit is a constant, included so that the reserved bytes can be compared with it.
  const qel::node::metrics::NamedValue committed[] = {
      {"requests", c.requests},
      {"reserved_bytes", c.reserved_bytes},
      {"peak_reserved_bytes", c.peak_reserved_bytes},
      {"actual_peak_bytes", c.actual_peak_bytes},
      {"control_limit_bytes", qel::node::chunk::catalog_commit::kControlLimit},
      {"groups", c.groups},
      {"max_group", c.max_group},
      {"failed", c.failed ? 1u : 0u},
      {"exclusive", c.exclusive ? 1u : 0u}};
  metrics.catalog_commit_resources(committed);
  // Without an engine the source cache gauges are not touched and keep whatever they last held.
  if (engine != nullptr) {
    auto& shared = engine->source_cache();
    qel::node::read::engine::SourceCacheGauges g;
    {
      // The lock covers only the copying of the gauges. They are published after it is released,
      // so a scrape does not hold up reads that need the cache.
      std::lock_guard lock(shared.mu);
      g = shared.cache.gauges();
    }
    metrics.source_cache_resources(g.entries, g.bytes, g.peak_bytes, g.limit_bytes);
  }
}

// Each part is tested on its own, so a default FaultParts starts nothing. The call must follow an
// assembly that was given the same `faults`, since that is what fills them.
void start_fault_loops(const FaultParts& faults, qel::runtime::Services& services) {
  if (faults.collector) qel::node::fault::start_reaper(faults.collector, services);
  if (faults.scrub) qel::node::fault::start_scrub(faults.scrub, services);
  if (faults.repair) qel::node::fault::start_repair(faults.repair, services);
  if (faults.engine && faults.transfer) {
    namespace suspect = qel::node::fault::suspect;
    // The queue lives as long as the engine that fills it.
    std::shared_ptr<suspect::SuspectQueue> queue(faults.engine, &faults.engine->suspects());
    // A coroutine lambda reaches its captures through the closure, so the closure must outlive
    // every awaitable it returns. The copy is taken by reference and must stay valid until the
    // review ends.
    suspect::SuspectReviewer::Review review =
        [transfer = faults.transfer](
            const suspect::SuspectCopy& copy) -> asio::awaitable<qel_error::Result<bool>> {
      auto asked = transfer->review_suspect_chunk_async(copy);
      auto answer = co_await std::move(asked);
      if (!answer) co_return std::unexpected(std::move(answer).error());
      // True needs both a review that took place and a verdict of invalid. A reply with reviewed
      // false and copy_invalid true gives false, so a copy is not condemned on an unfinished
      // review; a failed call is returned as an error instead.
      co_return answer->reviewed && answer->copy_invalid;
    };
    // Left empty when there are no metrics to count into, and passed to the reviewer in that
    // state.
    suspect::SuspectReviewer::Event event;
    if (faults.metrics) {
      event = [m = *faults.metrics](std::string_view e) { m.peer_read_event(e); };
    }
    suspect::SuspectReviewer::start(std::move(queue), std::move(review), std::move(event),
                                    services);
  }
}

namespace {

// Passes FUSE descriptor events on to the bridge. It adds no state of its own; the one translation
// it does is between raw control buffers and decoded records.
class BridgeHooks final : public qel::node::fuse::FdHooks {
 public:
  explicit BridgeHooks(std::shared_ptr<qel::node::api::usrbio::fd::FdBridge> b)
      : bridge_(std::move(b)) {}
  void opened(std::uint64_t fuse_fh, std::uint64_t fuse_ino, qel::node::vfs::BackendInode inode,
              qel::node::vfs::FileHandle fh, const qel::node::vfs::CallerContext& caller,
              std::uint32_t flags, bool cache) override {
    bridge_->opened(fuse_fh, fuse_ino, inode, fh, caller, flags, cache);
  }
  void released(std::uint64_t fuse_fh) override { bridge_->release_fuse(fuse_fh); }
  void set_notifier(Notifier n) override { bridge_->set_notifier(std::move(n)); }
  void unmount() override { bridge_->unmount(); }
  int check_control(std::uint64_t fuse_ino, std::uint64_t fuse_fh) override {
    return bridge_->check_control(fuse_ino, fuse_fh);
  }
  int control(std::uint64_t fuse_fh, std::uint32_t uid, unsigned cmd, const void* in,
              std::size_t in_size, std::array<std::uint8_t, 64>& out,
              std::function<void()>& after) override {
    namespace fd = qel::node::api::usrbio::fd;
    // A buffer that does not decode is answered with EINVAL before the bridge sees it. On this and
    // the next error path, `out` and `after` are left as the caller set them.
    auto record = fd::Control::decode(in, in_size);
    if (!record) return EINVAL;
    auto reply = bridge_->control(fuse_fh, uid, cmd, *record);
    // The bridge's error is already an errno value and is returned as it is; 0 means that `out`
    // holds the encoded reply.
    if (!reply) return reply.error();
    out = reply->record.encode();
    if (reply->finish) {
      // A std::function must be copyable, so the job is held through a shared pointer and copies
      // of the closure share one job. Running it moves the job out, so `after` may be called once.
      auto job = std::make_shared<fd::FinishJob>(std::move(*reply->finish));
      // The weak pointer keeps a waiting `after` from prolonging the bridge's life. If the bridge
      // is gone by then, the job is discarded without being run.
      std::weak_ptr<fd::FdBridge> weak = bridge_;
      after = [weak, job] {
        if (auto b = weak.lock()) b->after_reply(std::move(*job));
      };
    }
    return 0;
  }

 private:
  std::shared_ptr<qel::node::api::usrbio::fd::FdBridge> bridge_;
};

}  // namespace

std::shared_ptr<qel::node::fuse::FdHooks> fd_hooks(
    std::shared_ptr<qel::node::api::usrbio::fd::FdBridge> bridge) {
  // A node without a bridge gets null hooks, so a BridgeHooks object always has a bridge to call.
  if (!bridge) return nullptr;
  return std::make_shared<BridgeHooks>(std::move(bridge));
}

qel_error::Result<std::unique_ptr<qel::node::fuse::mount::MountedFuse>> mount(
    const qel::config::Config& config, std::shared_ptr<qel::node::vfs::dfs::DistributedFs> backend,
    std::shared_ptr<qel::node::fuse::Executor> executor,
    std::shared_ptr<qel::node::fuse::FdHooks> hooks,
    const qel::node::metrics::ReadWorkMetrics* metrics,
    std::optional<qel::node::fuse::metrics::FuseRequestMetrics> request_metrics) {
  namespace m = qel::node::fuse::mount;
  qel::node::fuse::policy::FuseMountOptions options;
  options.max_tasks = config.fuse_max_tasks;
  options.max_readahead_bytes = config.fuse_max_readahead_bytes;
  // Receiver and worker counts come from the node's shared thread plan and not straight from the
  // FUSE settings.
  const auto thread_plan = threads::plan(config);
  options.threads = thread_plan.fuse_receivers;
  options.workers = thread_plan.fuse_workers;
  options.clone_fd = config.fuse_clone_fd;
  m::DfsMountOptions dfs;
  const auto& rp = config.dfs_read_pipeline;
  // These are the settings the read engine was given in assemble, so the mount and the engine work
  // to the same limits. The casts keep the low 32 bits, which means a setting has to stay below
  // 4294967296 to arrive unchanged.
  dfs.read_pipeline.max_rpcs = static_cast<std::uint32_t>(rp.max_rpcs);
  dfs.read_pipeline.max_reply_bytes = rp.max_reply_bytes;
  dfs.read_pipeline.max_disk_reads = static_cast<std::uint32_t>(rp.max_disk_reads);
  dfs.read_pipeline.max_batch_ops = static_cast<std::uint32_t>(rp.max_batch_ops);
  dfs.read_pipeline.max_pending = static_cast<std::uint32_t>(rp.max_pending);
  dfs.read_pipeline.task_timeout_ms = static_cast<std::uint32_t>(rp.task_timeout_ms);
  dfs.write_queue_bytes = config.dfs_write_queue_bytes;
  dfs.fd_hooks = std::move(hooks);
  if (metrics != nullptr) dfs.read_activity = fuse_read_activity(*metrics);
  // The mount path is an optional setting and is dereferenced here, so the caller must call this
  // only when dfs_mount is configured.
  return m::mount_dfs(std::move(backend), *config.dfs_mount, options, dfs, std::move(executor),
                      std::move(request_metrics));
}

}  // namespace qel::node::assembly::dfs_mount
