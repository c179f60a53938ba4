/*
 * Resolves the DFS and FUSE settings and checks the storage options. The resolvers pick a value
 * from flag, file or default for each setting, check its range and store it in Resolved; they
 * return at the first failure. validate_storage works on the merged Config instead, because its
 * rules join several settings and the role. A resolver that fails may have stored some values
 * already, so Resolved is usable only after success.
 */
#include "src/config/dfs.h"

#include <fmt/format.h>

#include "src/config/config.h"
#include "src/config/file_config.h"
#include "src/config/fuse.h"
#include "src/config/path_text.h"
#include "src/config/pick.h"

namespace qel::config {

namespace dfs {

// Stores first and checks afterwards, so on failure r holds the rejected values.
qel_error::Status resolve_read_budget(const Cli& cli, const FileConfig& file, Resolved& r) {
  r.dfs_read_max_ops_per_batch =
      pick(cli.dfs_read_max_ops_per_batch, file.dfs_read_max_ops_per_batch,
           defaults::dfs_read_max_ops_per_batch);
  r.dfs_read_max_inflight_bytes =
      pick(cli.dfs_read_max_inflight_bytes, file.dfs_read_max_inflight_bytes,
           defaults::dfs_read_max_inflight_bytes);
  r.dfs_source_cache_max_ms = pick(cli.dfs_source_cache_max_ms, file.dfs_source_cache_max_ms,
                                   defaults::dfs_source_cache_max_ms);
  r.dfs_source_lookahead_chunks =
      pick(cli.dfs_source_lookahead_chunks, file.dfs_source_lookahead_chunks,
           defaults::dfs_source_lookahead_chunks);
  r.dfs_source_cache_bytes = pick(cli.dfs_source_cache_bytes, file.dfs_source_cache_bytes,
                                  defaults::dfs_source_cache_bytes);
  // Both may be zero; 128 chunks and 4194304 bytes (4 MiB) are the last values accepted.
  if (r.dfs_source_lookahead_chunks > 128 || r.dfs_source_cache_bytes > 4194304) {
    return invalid(
        "DFS source metadata requires lookahead <= 128 chunks and cache <= 4194304 bytes");
  }
  if (r.dfs_read_max_ops_per_batch == 0 || r.dfs_read_max_inflight_bytes == 0 ||
      r.dfs_source_cache_max_ms > 60000) {
    return invalid("DFS read budgets must be non-zero and source cache TTL must be <= 60000 ms");
  }
  return {};
}

qel_error::Status resolve_version_cache(Role role, const Cli& cli, const FileConfig& file,
                                        Resolved& r) {
  const std::uint64_t entries = pick(cli.dfs_version_cache_entries, file.dfs_version_cache_entries,
                                     defaults::dfs_version_cache_entries);
  if (entries < 1 || entries > 65536) {
    return invalid("DFS version cache entries must be 1..=65536");
  }
  const std::uint64_t bytes = pick(cli.dfs_version_cache_bytes, file.dfs_version_cache_bytes,
                                   defaults::dfs_version_cache_bytes);
  if (bytes < 1 || bytes > 1073741824) {
    return invalid("DFS version cache bytes must be 1..=1073741824");
  }
  if (role == Role::Node) {
    // Only a Node has this floor, which grows with the entry count: 1024 entries need 1024 * 384 +
    // 2264 = 395480 bytes. Entries are at most 65536 here, so the product cannot overflow.
    const std::uint64_t minimum = entries * 384 + 2264;
    if (bytes < minimum) {
      return invalid(fmt::format("DFS version cache bytes {} is below minimum {} for {} entries",
                                 bytes, minimum, entries));
    }
  }
  // Reached only when all checks have passed; a failure leaves r untouched.
  r.dfs_version_cache_entries = entries;
  r.dfs_version_cache_bytes = bytes;
  return {};
}

namespace {

// One row ties a setting's flag, file key and target together through member pointers, so a single
// loop can serve them.
struct Knob {
  std::optional<std::uint64_t> Cli::*flag;
  std::optional<std::uint64_t> FileConfig::*key;
  std::uint64_t Resolved::*out;
  std::uint64_t fallback;
  // Both bounds are inclusive.
  std::uint64_t lo;
  std::uint64_t hi;
  const char* message;
};

// The include expands the shared table here: QEL_KNOB entries become rows, QEL_SETTING entries
// become nothing.
const Knob kKnobs[] = {
#define QEL_SETTING(name, kind, where, rule, print, def, help, long_help)
#define QEL_KNOB(name, kind, def, lo, hi, message, help) \
  {&Cli::name, &FileConfig::name, &Resolved::name, defaults::name, lo, hi, message},
#include "src/config/settings_table.h"
};

constexpr std::uint64_t kTiB = 1099511627776ULL;

}  // namespace

// Stops at the first knob out of range; knobs before it in the table are already stored.
qel_error::Status resolve_tuning(const Cli& cli, const FileConfig& file, Resolved& r) {
  for (const Knob& k : kKnobs) {
    const std::uint64_t v = pick(cli.*k.flag, file.*k.key, k.fallback);
    // Zero turns scrub off; otherwise its range applies.
    const bool off = k.out == &Resolved::dfs_scrub_bytes_per_second && v == 0;
    if (!off && (v < k.lo || v > k.hi)) return invalid(k.message);
    r.*k.out = v;
  }
  return {};
}

qel_error::Status validate_storage(const Config& c, Role role) {
  constexpr const char* kIdle =
      "dfs_write_buffer_idle_bytes must be in 0..=1 TiB and fit this platform; it limits idle "
      "capacity only";
  constexpr const char* kPeerCache =
      "dfs_peer_cache requires a native DFS Node, a separate absolute directory without "
      "traversal, and capacity in 1..=1 TiB; external-backend Peer caching is not enabled";
  // This branch returns by itself, so the idle limit is tested here as well and a peer cache is
  // refused whatever its values.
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
  // All these rules share one message. The directory must be absolute, have at least one
  // component, and not overlap the data directory or a mount that is set.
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

qel_error::Status resolve(const Cli& cli, FileConfig& file, Resolved& r) {
  // Moves the table out of `file` and empties the option; without the table r keeps the limits it
  // already has.
  if (file.dfs_read_pipeline) {
    r.dfs_read_pipeline = std::move(*file.dfs_read_pipeline);
    file.dfs_read_pipeline.reset();
    QEL_CHECK(r.dfs_read_pipeline.validate());
  }
  const std::uint16_t threads = pick(cli.fuse_threads, file.fuse_threads, defaults::fuse_threads);
  // Read before max_tasks, whose default is 8 times this: 16 workers give 128 tasks.
  const std::uint16_t workers = pick(cli.fuse_workers, file.fuse_workers, defaults::fuse_workers);
  // The accepted-task default follows the worker count.
  const std::uint64_t max_tasks =
      pick(cli.fuse_max_tasks, file.fuse_max_tasks, std::uint64_t{8} * workers);
  const std::uint32_t max_readahead_bytes =
      pick(cli.fuse_max_readahead_bytes, file.fuse_max_readahead_bytes,
           defaults::fuse_max_readahead_bytes);
  // Read-ahead may be 0; the others start at 1. The largest default for tasks, 8 * 1024 = 8192,
  // stays within 65536.
  if (threads < 1 || threads > 64 || workers < 1 || workers > 1024 || max_tasks < 1 ||
      max_tasks > 65536 || max_readahead_bytes > 16777216) {
    return invalid(
        "FUSE threads must be 1..=64, workers 1..=1024, accepted tasks 1..=65536 and read-ahead "
        "<= 16 MiB");
  }
  r.fuse_threads = threads;
  r.fuse_workers = workers;
  r.fuse_max_tasks = max_tasks;
  r.fuse_max_readahead_bytes = max_readahead_bytes;
  return {};
}

}  // namespace fuse
}  // namespace qel::config
