#pragma once
// Putting a Backend behind a FUSE mount point and taking it away again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/node/fuse/executor.h"
#include "src/node/fuse/fd_hooks.h"
#include "src/node/fuse/metrics.h"
#include "src/node/fuse/policy.h"
#include "src/node/fuse/read_activity.h"
#include "src/node/fuse/read_diagnostics.h"
#include "src/node/vfs/backend.h"

namespace qel::node::fuse::mount {

struct ReadPipelineLimits {
  std::uint32_t max_rpcs = 16;
  std::uint64_t max_reply_bytes = 67108864;
  std::uint32_t max_disk_reads = 16;
  std::uint32_t max_batch_ops = 16;
  std::uint32_t max_pending = 1024;
  std::uint32_t task_timeout_ms = 30000;
};

struct DfsMountOptions {
  ReadPipelineLimits read_pipeline;
  std::uint64_t write_queue_bytes = 2147483648ULL;
  // The local data API's descriptor bridge (optional).
  std::shared_ptr<FdHooks> fd_hooks;
  // The node's read activity counters (optional).
  ReadActivity read_activity;
  // The same options, or CONFIG_INVALID with the fixed message.
  qel_error::Status validate() const;
};

struct MountFeatures {
  std::optional<std::uint64_t> write_queue_bytes;
  std::optional<ReadPipelineLimits> read_pipeline;
  bool page_cache_mode = false;
  // Diagnostic records of the mount's reads (optional).
  std::shared_ptr<read_diagnostics::ReadDiagnostics> read_diagnostics;
  // The local data API's descriptor bridge (optional).
  std::shared_ptr<FdHooks> fd_hooks;
  // The node's read activity counters (optional).
  ReadActivity read_activity;
};

// What a live mount observed, for tests and diagnostics.
struct MountStats {
  std::uint64_t replies_on_clones = 0;
  bool parallel_dirops = false;
  bool direct_io_allow_mmap = false;
  std::uint64_t admissions[9] = {};  // by front_write::Outcome
};

class MountedFuse {
 public:
  struct Impl;
  explicit MountedFuse(std::unique_ptr<Impl> impl);
  ~MountedFuse();  // joins when join() was not called
  MountedFuse(const MountedFuse&) = delete;
  MountedFuse& operator=(const MountedFuse&) = delete;

  const std::string& path() const;
  std::uint64_t mount_id() const;
  MountStats stats() const;
  // Unmounts our own mount with fusermount3, waits for the session to end and
  // reports the first failure met while the mount finished.
  qel_error::Status join();

 private:
  std::unique_ptr<Impl> impl_;
};

// The generic mount. `runtime` is required for the read pipeline and for a
// backend with an fsync time limit.
qel_error::Result<std::unique_ptr<MountedFuse>> mount_with_policy(
    std::shared_ptr<vfs::Backend> backend, const std::string& path,
    std::shared_ptr<policy::FuseMountPolicy> policy, const MountFeatures& features,
    const policy::FuseMountOptions& options, std::shared_ptr<Executor> runtime,
    std::optional<metrics::FuseRequestMetrics> request_metrics = std::nullopt);

// The DFS mount: DfsFusePolicy, front write queue, read pipeline, page cache.
qel_error::Result<std::unique_ptr<MountedFuse>> mount_dfs(
    std::shared_ptr<vfs::Backend> backend, const std::string& path,
    const policy::FuseMountOptions& options, const DfsMountOptions& dfs,
    std::shared_ptr<Executor> runtime,
    std::optional<metrics::FuseRequestMetrics> request_metrics = std::nullopt);

// Sets the kernel read-ahead of the mount's device to `requested_bytes`
// (whole KiB) and logs "dfs.fuse_readahead"; never fails the mount.
void configure_mount_readahead(const std::string& path, std::uint32_t requested_bytes);

qel_error::Status check_mount_options(const policy::FuseMountOptions& options);
qel_error::Status reject_existing_mount(const std::string& path);
qel_error::Result<std::optional<std::uint64_t>> current_mount_id(const std::string& path);
qel_error::Result<std::string> decode_mountinfo_path(std::string_view field);
// Mount-id lookups over given mountinfo text (the two above read
// /proc/self/mountinfo).
qel_error::Result<std::optional<std::uint64_t>> mount_id_in(std::string_view mountinfo,
                                                            const std::string& canonical);

}  // namespace qel::node::fuse::mount
