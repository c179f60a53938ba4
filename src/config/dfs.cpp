#include "src/config/dfs.h"

#include <fmt/format.h>

#include "src/config/config.h"
#include "src/config/file_config.h"
#include "src/config/fuse.h"
#include "src/config/path_text.h"
#include "src/config/pick.h"

namespace qel::config {

namespace dfs {

qel_error::Result<ReadBudget> resolve_read_budget(const Cli& cli, const FileConfig& file) {
  ReadBudget b;
  b.max_ops_per_batch = pick(cli.dfs_read_max_ops_per_batch, file.dfs_read_max_ops_per_batch, 128);
  b.max_inflight_bytes =
      pick(cli.dfs_read_max_inflight_bytes, file.dfs_read_max_inflight_bytes, 8388608);
  b.source_cache_max_ms = pick(cli.dfs_source_cache_max_ms, file.dfs_source_cache_max_ms, 5000);
  b.source_lookahead_chunks =
      pick(cli.dfs_source_lookahead_chunks, file.dfs_source_lookahead_chunks, 64);
  b.source_cache_bytes = pick(cli.dfs_source_cache_bytes, file.dfs_source_cache_bytes, 4194304);
  if (b.source_lookahead_chunks > 128 || b.source_cache_bytes > 4194304) {
    return invalid(
        "DFS source metadata requires lookahead <= 128 chunks and cache <= 4194304 bytes");
  }
  if (b.max_ops_per_batch == 0 || b.max_inflight_bytes == 0 || b.source_cache_max_ms > 60000) {
    return invalid("DFS read budgets must be non-zero and source cache TTL must be <= 60000 ms");
  }
  return b;
}

qel_error::Result<VersionCache> resolve_version_cache(Role role, const Cli& cli,
                                                      const FileConfig& file) {
  VersionCache v;
  v.entries = pick(cli.dfs_version_cache_entries, file.dfs_version_cache_entries, 4096);
  if (v.entries < 1 || v.entries > 65536) {
    return invalid("DFS version cache entries must be 1..=65536");
  }
  v.bytes = pick(cli.dfs_version_cache_bytes, file.dfs_version_cache_bytes, 33554432);
  if (v.bytes < 1 || v.bytes > 1073741824) {
    return invalid("DFS version cache bytes must be 1..=1073741824");
  }
  if (role == Role::Node) {
    const std::uint64_t minimum = v.entries * 384 + 2264;
    if (v.bytes < minimum) {
      return invalid(fmt::format("DFS version cache bytes {} is below minimum {} for {} entries",
                                 v.bytes, minimum, v.entries));
    }
  }
  return v;
}

namespace {

struct Knob {
  std::optional<std::uint64_t> Cli::*flag;
  std::optional<std::uint64_t> FileConfig::*key;
  std::uint64_t fallback;
  std::uint64_t lo;
  std::uint64_t hi;
  const char* message;
};

constexpr std::uint64_t kMiB = 1048576;

const Knob kKnobs[19] = {
    {&Cli::dfs_outboard_work_wait_ms, &FileConfig::dfs_outboard_work_wait_ms, 2, 0, 50,
     "DFS outboard work wait must be 0..=50 ms"},
    {&Cli::dfs_catalog_commit_queue, &FileConfig::dfs_catalog_commit_queue, 256, 1, 256,
     "DFS catalog commit queue must be 1..=256"},
    {&Cli::dfs_write_queue_bytes, &FileConfig::dfs_write_queue_bytes, 2147483648ULL, 8 * kMiB,
     1099511627776ULL, "DFS write queue bytes must be 8MiB..=1TiB and fit a machine word"},
    {&Cli::dfs_dirty_budget_bytes, &FileConfig::dfs_dirty_budget_bytes, 64 * kMiB, 4 * kMiB,
     64 * kMiB, "DFS native dirty budget bytes must be 4..=64MiB"},
    {&Cli::dfs_write_timeout_ms, &FileConfig::dfs_write_timeout_ms, 30000, 1, 600000,
     "DFS write timeout must be 1..=600000ms"},
    {&Cli::dfs_gc_grace_ms, &FileConfig::dfs_gc_grace_ms, 1000, 0, 600000,
     "DFS GC grace must be 0..=600000ms"},
    {&Cli::dfs_unpublished_descriptors, &FileConfig::dfs_unpublished_descriptors, 1024, 1, 1024,
     "DFS unpublished descriptors must be 1..=1024"},
    {&Cli::dfs_upload_inflight_chunks, &FileConfig::dfs_upload_inflight_chunks, 8, 1, 8,
     "DFS native upload inflight chunks must be 1..=8"},
    {&Cli::dfs_background_commit_ms, &FileConfig::dfs_background_commit_ms, 5000, 1, 60000,
     "DFS native background commit period must be 1..=60000ms"},
    {&Cli::dfs_sidecar_install_queue, &FileConfig::dfs_sidecar_install_queue, 64, 1, 64,
     "DFS sidecar install queue must be 1..=64"},
    {&Cli::dfs_external_gc_list_pages_per_pass, &FileConfig::dfs_external_gc_list_pages_per_pass, 1,
     1, 100, "DFS external GC list pages per pass must be 1..=100"},
    {&Cli::dfs_fetch_max_inflight_objects, &FileConfig::dfs_fetch_max_inflight_objects, 8, 1, 8,
     "DFS fetch inflight objects must be 1..=8"},
    {&Cli::dfs_readahead_max_bytes, &FileConfig::dfs_readahead_max_bytes, 0, 0, 32 * kMiB,
     "DFS readahead distance must be 0..=32MiB"},
    {&Cli::dfs_peer_serve_resident_objects, &FileConfig::dfs_peer_serve_resident_objects, 2, 1, 16,
     "DFS Peer serve resident objects must be 1..=16"},
    {&Cli::dfs_peer_serve_payload_bytes, &FileConfig::dfs_peer_serve_payload_bytes, 16 * kMiB,
     4 * kMiB, 64 * kMiB, "DFS Peer serve payload bytes must be 4..=64 MiB"},
    {&Cli::dfs_peer_serve_wait_ms, &FileConfig::dfs_peer_serve_wait_ms, 20, 0, 50,
     "DFS Peer serve wait must be 0..=50 ms"},
    // Zero turns scrub off; otherwise the range applies (checked below).
    {&Cli::dfs_scrub_bytes_per_second, &FileConfig::dfs_scrub_bytes_per_second, 32 * kMiB, 1 * kMiB,
     1024 * kMiB, "DFS scrub bytes per second must be 0 (off) or 1MiB..=1GiB"},
    {&Cli::dfs_scrub_start_delay_seconds, &FileConfig::dfs_scrub_start_delay_seconds, 300, 0, 86400,
     "DFS scrub start delay must be 0..=86400 s"},
    {&Cli::dfs_scrub_round_interval_seconds, &FileConfig::dfs_scrub_round_interval_seconds, 86400,
     1, 2592000, "DFS scrub round interval must be 1..=2592000 s"},
};

constexpr std::size_t kScrubRate = 16;
constexpr std::uint64_t kTiB = 1099511627776ULL;

}  // namespace

qel_error::Result<Tuning> resolve_tuning(const Cli& cli, const FileConfig& file) {
  Tuning out{};
  for (std::size_t i = 0; i < std::size(kKnobs); ++i) {
    const Knob& k = kKnobs[i];
    const std::uint64_t v = pick(cli.*k.flag, file.*k.key, k.fallback);
    const bool off = i == kScrubRate && v == 0;
    if (!off && (v < k.lo || v > k.hi)) return invalid(k.message);
    out[i] = v;
  }
  return out;
}

qel_error::Status validate_storage(const Config& c, Role role) {
  constexpr const char* kIdle =
      "dfs_write_buffer_idle_bytes must be in 0..=1 TiB and fit this platform; it limits idle "
      "capacity only";
  constexpr const char* kPeerCache =
      "dfs_peer_cache requires a native DFS Node, a separate absolute directory without "
      "traversal, and capacity in 1..=1 TiB; external-backend Peer caching is not enabled";
  if (c.dfs_external_backend) {
    QEL_CHECK(c.dfs_external_backend->validate());
    if (c.dfs_desired_copies != 1 || c.dfs_sync_required_copies != 1 ||
        c.dfs_min_distinct_nodes != 1 || c.dfs_min_distinct_failure_domains != 1 || !c.dfs ||
        c.dfs_local_copy != DfsLocalCopy::Required) {
      return invalid(
          "external backend requires DFS with fixed single-copy defaults; Node replication "
          "combinations are unsupported");
    }
    if (c.dfs_write_buffer_idle_bytes > kTiB) return invalid(kIdle);
    if (c.dfs_peer_cache) return invalid(kPeerCache);
    return {};
  }
  if (c.dfs_write_buffer_idle_bytes > kTiB) return invalid(kIdle);
  if (!c.dfs_peer_cache) return {};
  const std::string& dir = c.dfs_peer_cache->directory;
  const bool ok = role == Role::Node && c.dfs && path_text::is_absolute(dir) &&
                  !path_text::components(dir).empty() && !path_text::has_parent_traversal(dir) &&
                  c.dfs_peer_cache->capacity_bytes >= 1 &&
                  c.dfs_peer_cache->capacity_bytes <= kTiB &&
                  !path_text::overlap(dir, c.data_dir) &&
                  !(c.dfs_mount && path_text::overlap(dir, *c.dfs_mount)) &&
                  !(c.ownerfs_mount && path_text::overlap(dir, *c.ownerfs_mount));
  if (!ok) return invalid(kPeerCache);
  return {};
}

}  // namespace dfs

namespace fuse {

qel_error::Result<FuseSettings> resolve(const Cli& cli, FileConfig& file) {
  FuseSettings s;
  if (file.dfs_read_pipeline) {
    s.read_pipeline = std::move(*file.dfs_read_pipeline);
    file.dfs_read_pipeline.reset();
    QEL_CHECK(s.read_pipeline.validate());
  }
  s.threads = pick(cli.fuse_threads, file.fuse_threads, 4);
  s.workers = pick(cli.fuse_workers, file.fuse_workers, 32);
  s.max_tasks = pick(cli.fuse_max_tasks, file.fuse_max_tasks, std::uint64_t{8} * s.workers);
  s.max_readahead_bytes =
      pick(cli.fuse_max_readahead_bytes, file.fuse_max_readahead_bytes, 16777216);
  if (s.threads < 1 || s.threads > 64 || s.workers < 1 || s.workers > 1024 || s.max_tasks < 1 ||
      s.max_tasks > 65536 || s.max_readahead_bytes > 16777216) {
    return invalid(
        "FUSE threads must be 1..=64, workers 1..=1024, accepted tasks 1..=65536 and read-ahead "
        "<= 16 MiB");
  }
  return s;
}

}  // namespace fuse
}  // namespace qel::config
