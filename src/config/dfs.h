#pragma once
// DFS settings: read budget, version cache, tuning knobs and the storage
// options checked against the merged record.

#include <array>
#include <cstdint>

#include "lib/error/error.h"
#include "src/config/types.h"

namespace qel::config {

struct Cli;
struct Config;
struct FileConfig;

namespace dfs {

struct ReadBudget {
  std::uint64_t max_ops_per_batch = 128;
  std::uint64_t max_inflight_bytes = 8388608;
  std::uint64_t source_cache_max_ms = 5000;
  std::uint64_t source_lookahead_chunks = 64;
  std::uint64_t source_cache_bytes = 4194304;
};

struct VersionCache {
  std::uint64_t entries = 4096;
  std::uint64_t bytes = 33554432;
};

// The 19 knobs in the order of the Config fields.
using Tuning = std::array<std::uint64_t, 19>;

qel_error::Result<ReadBudget> resolve_read_budget(const Cli& cli, const FileConfig& file);
qel_error::Result<VersionCache> resolve_version_cache(Role role, const Cli& cli,
                                                      const FileConfig& file);
qel_error::Result<Tuning> resolve_tuning(const Cli& cli, const FileConfig& file);
qel_error::Status validate_storage(const Config& config, Role role);

}  // namespace dfs
}  // namespace qel::config
