#include "src/node/assembly/dfs_mount.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "lib/logging/logging.h"
#include "src/node/bridge/bridge.h"
#include "src/node/chunk/store.h"
#include "src/node/fuse/executor.h"
#include "src/node/fuse/mount.h"
#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"
#include "src/node/vfs/dfs/backend.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::node::assembly::dfs_mount {

namespace {

class RuntimeExecutor final : public qel::node::fuse::Executor {
 public:
  explicit RuntimeExecutor(qel::node::runtime::Handle runtime) : runtime_(std::move(runtime)) {}

  void post(std::function<void()> fn) override {
    if (runtime_.stopped()) return;
    asio::post(qel::runtime::unwrap(runtime_.executor()), std::move(fn));
  }

  void post_at(std::chrono::steady_clock::time_point when, std::function<void()> fn) override {
    if (runtime_.stopped()) return;
    auto timer =
        std::make_shared<asio::steady_timer>(qel::runtime::unwrap(runtime_.executor()), when);
    timer->async_wait([timer, fn = std::move(fn)](const std::error_code& ec) {
      if (!ec) fn();
    });
  }

 private:
  qel::node::runtime::Handle runtime_;
};

}  // namespace

std::shared_ptr<qel::node::fuse::Executor> runtime_executor(qel::node::runtime::Handle runtime) {
  return std::make_shared<RuntimeExecutor>(std::move(runtime));
}

qel_error::Result<std::shared_ptr<qel::node::chunk::LocalChunkStore>> open_store(
    const qel::config::Config& config) {
  return qel::node::chunk::open_dfs_storage(config.data_dir, config.id, 64);
}

qel_error::Result<qel::node::registration::StorageDevice> storage_device(
    const qel::node::chunk::LocalChunkStore& store) {
  auto d = QEL_TRY(store.device_descriptor());
  return qel::node::registration::StorageDevice{std::move(d.device_id), d.device_epoch,
                                                d.catalog_revision, std::move(d.failure_domain)};
}

qel_error::Result<std::shared_ptr<qel::node::vfs::dfs::DistributedFs>> assemble(
    const qel::config::Config& config, const Startup& startup,
    std::shared_ptr<qel::node::chunk::LocalChunkStore> store, std::uint64_t node_epoch) {
  namespace client = qel::node::rpc::meta::dfs;
  client::Options options;
  options.endpoint = startup.meta_endpoint.value_or("");
  options.tls = config.tls_config();
  options.request_timeout = startup.request_timeout;
  options.node_id = config.id;
  options.session_id = startup.instance_identity;
  options.namespace_id = "default";
  auto meta = client::GrpcDfsMeta::connect(options);
  if (!meta) return std::unexpected(std::move(meta).error());
  qel::node::vfs::dfs::DistributedFsOptions o;
  o.node_id = config.id;
  o.session_id = startup.instance_identity;
  o.meta = *meta;
  // Written chunks go to this node's own store: one copy, on the group the
  // current placement assigns this node's device, until replication places
  // more.
  namespace wp = qel::node::vfs::dfs::write_pipeline;
  wp::WritePipelineOptions w;
  w.pool =
      qel::node::chunk::write_buffer::WriteBufferPool::create(config.dfs_write_buffer_idle_bytes);
  w.budget = qel::node::chunk::payload_live::DirtyBudget::create(config.dfs_dirty_budget_bytes,
                                                                 qel::clock::system_clock());
  w.upload_inflight_chunks = config.dfs_upload_inflight_chunks;
  w.unpublished_descriptors = config.dfs_unpublished_descriptors;
  // Sealed chunks upload on the runtime's blocking pool.
  if (auto runtime = qel::node::runtime::current()) {
    w.spawn_upload = [runtime = *runtime](std::function<void()> task) {
      return runtime.spawn_blocking(std::move(task)).has_value();
    };
  }
  wp::PlacementSource placement = [client = std::move(*meta),
                                   id = config.id]() -> qel_error::Result<wp::LocalPlacement> {
    auto snapshot = QEL_TRY(client->placement_snapshot(id));
    return wp::LocalPlacement{snapshot.revision, std::move(snapshot.replica_groups)};
  };
  // The registration epoch of this process: the heartbeat ends the node
  // when it changes.
  wp::LocalStoreSink::EpochSource epoch = [node_epoch] { return node_epoch; };
  w.sink = std::make_shared<wp::LocalStoreSink>(std::move(store), config.id, std::move(epoch),
                                                std::move(placement));
  o.write_pipeline = std::move(w);
  return std::make_shared<qel::node::vfs::dfs::DistributedFs>(std::move(o));
}

namespace {

asio::awaitable<void> write_background(std::shared_ptr<qel::node::vfs::dfs::DistributedFs> backend,
                                       std::shared_ptr<std::atomic<bool>> stop) {
  auto* writes = backend->write_pipeline();
  if (writes == nullptr) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop->load(std::memory_order_acquire)) {
    timer.expires_after(std::chrono::seconds(1));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stop->load(std::memory_order_acquire)) break;
    auto renewed = co_await qel::node::bridge::offload(
        [writes] { return writes->renew_active_write_leases(); });
    if (renewed && !*renewed) {
      qel_logging::correlated_logger().log(qel_logging::Level::Warn, "dfs.writer_renewal_retry",
                                           {{"error", renewed->error().display()}});
    }
    auto written =
        co_await qel::node::bridge::offload([writes] { return writes->writeback_pending(); });
    if (written && !*written) {
      qel_logging::correlated_logger().log(qel_logging::Level::Warn, "dfs.writeback_failed",
                                           {{"error", written->error().display()}});
    }
  }
}

}  // namespace

void start_write_background(qel::runtime::Executor executor,
                            std::shared_ptr<qel::node::vfs::dfs::DistributedFs> backend,
                            std::shared_ptr<std::atomic<bool>> stop) {
  asio::co_spawn(qel::runtime::unwrap(executor),
                 write_background(std::move(backend), std::move(stop)), asio::detached);
}

qel_error::Result<std::unique_ptr<qel::node::fuse::mount::MountedFuse>> mount(
    const qel::config::Config& config, std::shared_ptr<qel::node::vfs::dfs::DistributedFs> backend,
    std::shared_ptr<qel::node::fuse::Executor> executor) {
  namespace m = qel::node::fuse::mount;
  qel::node::fuse::policy::FuseMountOptions options;
  options.max_tasks = config.fuse_max_tasks;
  options.max_readahead_bytes = config.fuse_max_readahead_bytes;
  options.threads = config.fuse_threads;
  options.workers = config.fuse_workers;
  options.clone_fd = config.fuse_clone_fd;
  m::DfsMountOptions dfs;
  const auto& rp = config.dfs_read_pipeline;
  dfs.read_pipeline.max_rpcs = static_cast<std::uint32_t>(rp.max_rpcs);
  dfs.read_pipeline.max_reply_bytes = rp.max_reply_bytes;
  dfs.read_pipeline.max_disk_reads = static_cast<std::uint32_t>(rp.max_disk_reads);
  dfs.read_pipeline.max_batch_ops = static_cast<std::uint32_t>(rp.max_batch_ops);
  dfs.read_pipeline.max_pending = static_cast<std::uint32_t>(rp.max_pending);
  dfs.read_pipeline.task_timeout_ms = static_cast<std::uint32_t>(rp.task_timeout_ms);
  dfs.write_queue_bytes = config.dfs_write_queue_bytes;
  return m::mount_dfs(std::move(backend), *config.dfs_mount, options, dfs, std::move(executor));
}

}  // namespace qel::node::assembly::dfs_mount
