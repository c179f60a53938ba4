#pragma once
// The DFS mount of the node: the metadata port, the DFS backend over it, and
// its FUSE mount at `dfs_mount`, with the node runtime as the mount's
// executor.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/error/error.h"
#include "src/config/config.h"
#include "src/node/assembly/common.h"
#include "src/node/fuse/metrics.h"
#include "src/node/metrics/read_work_metrics.h"
#include "src/node/registration/registration.h"
#include "src/node/runtime/runtime.h"
#include "src/runtime/executor/executor.h"

namespace qel::node::fuse {
class Executor;
}
namespace qel::node::fuse::mount {
class MountedFuse;
}
namespace qel::node::vfs::dfs {
class DistributedFs;
}
namespace qel::node::chunk {
class LocalChunkStore;
}
namespace qel::node::gc {
class Collector;
}
namespace qel::node::fault::scrub {
class ScrubService;
}
namespace qel::node::fault::repair {
class ReplicationWorker;
}
namespace qel::node::read::engine {
class DfsReadEngine;
class ChunkTransfer;
}  // namespace qel::node::read::engine
namespace qel::node::read::engine::authority {
class LocalReadAuthority;
}
namespace qel::node::chunk::write_buffer {
class WriteBufferPool;
}
namespace qel::runtime {
class Services;
}
namespace qel_metrics {
class Registry;
}
namespace qel::node::rpc::meta::dfs {
class GrpcDfsMeta;
}

namespace qel::node::fuse {
class FdHooks;
}
namespace qel::node::api::usrbio::fd {
class FdBridge;
}

namespace qel::node::assembly::dfs_mount {

// The mount's side of the local data API's descriptor bridge.
std::shared_ptr<qel::node::fuse::FdHooks> fd_hooks(
    std::shared_ptr<qel::node::api::usrbio::fd::FdBridge> bridge);

// Posts to the runtime's executor; timed tasks wait on a timer there.
std::shared_ptr<qel::node::fuse::Executor> runtime_executor(qel::node::runtime::Handle runtime);

// The node's DFS chunk store under `data_dir`, with the configured catalog
// commit queue, sidecar install queue and peer-serve bounds, charging the
// node-wide outboard budget (1 MiB, the configured range-work wait); and
// the device it registers so placement may assign copies to it. Blocking
// (file I/O).
[[nodiscard]] qel_error::Result<std::shared_ptr<qel::node::chunk::LocalChunkStore>> open_store(
    const qel::config::Config& config);
[[nodiscard]] qel_error::Result<qel::node::registration::StorageDevice> storage_device(
    const qel::node::chunk::LocalChunkStore& store);

// The node's background GC, scrub, repair and suspect-review parts over its
// store and metadata client, and what the drain stops.
struct FaultParts {
  // In: where the GC release and scrub metric families are registered.
  qel_metrics::Registry* registry = nullptr;
  std::shared_ptr<qel::node::gc::Collector> collector;
  std::shared_ptr<qel::node::fault::scrub::ScrubService> scrub;
  // Reports the copies the store quarantined and works replication tasks.
  std::shared_ptr<qel::node::fault::repair::ReplicationWorker> repair;
  // The read engine (its suspect queue) and the transport that reviews the
  // copies in it.
  std::shared_ptr<const qel::node::read::engine::DfsReadEngine> engine;
  std::shared_ptr<qel::node::read::engine::ChunkTransfer> transfer;
  // Where the reviews are counted.
  std::optional<qel::node::metrics::ReadWorkMetrics> metrics;
  // The write path's buffer pool, stopped by the drain.
  std::shared_ptr<qel::node::chunk::write_buffer::WriteBufferPool> write_buffers;
  // The DfsMeta client, for the DfsChunks read authoriser.
  std::shared_ptr<qel::node::rpc::meta::dfs::GrpcDfsMeta> meta;
};

// The backend for namespace "default" with the configured node id and the
// registration session, over the node's DfsMeta client; written chunks go
// to `store`, acknowledged under the registration's `node_epoch`; the read
// engine hands out bytes only while `authority` holds; the read RPCs are
// counted into `metrics`; the GC references of created files and the
// collector, scrub, repair worker and the parts the drain stops go to
// `faults` when given. Blocking (reads the TLS files).
[[nodiscard]] qel_error::Result<std::shared_ptr<qel::node::vfs::dfs::DistributedFs>> assemble(
    const qel::config::Config& config, const Startup& startup,
    std::shared_ptr<qel::node::chunk::LocalChunkStore> store, std::uint64_t node_epoch,
    const qel::node::metrics::ReadWorkMetrics& metrics, FaultParts* faults = nullptr,
    std::shared_ptr<qel::node::read::engine::authority::LocalReadAuthority> authority = nullptr);

// Sets the gauges whose values live in the store and the engine: the
// outboard ledger, the sidecar installer, the catalog committer and the
// source cache. Called before each scrape.
void sample_store_gauges(qel::node::chunk::LocalChunkStore& store,
                         const qel::node::read::engine::DfsReadEngine* engine,
                         const qel::node::metrics::ReadWorkMetrics& metrics);

// Starts the reaper, the scrub (unless its rate is 0), the repair worker
// and the suspect-copy reviewer as services of `services`.
void start_fault_loops(const FaultParts& faults, qel::runtime::Services& services);

// Mounts `backend` at config.dfs_mount with the configured FUSE settings;
// with `metrics` the mount reports its read activity there. Blocking.
[[nodiscard]] qel_error::Result<std::unique_ptr<qel::node::fuse::mount::MountedFuse>> mount(
    const qel::config::Config& config, std::shared_ptr<qel::node::vfs::dfs::DistributedFs> backend,
    std::shared_ptr<qel::node::fuse::Executor> executor,
    std::shared_ptr<qel::node::fuse::FdHooks> hooks = nullptr,
    const qel::node::metrics::ReadWorkMetrics* metrics = nullptr,
    std::optional<qel::node::fuse::metrics::FuseRequestMetrics> request_metrics = std::nullopt);

}  // namespace qel::node::assembly::dfs_mount
