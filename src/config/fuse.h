#pragma once
// FUSE front-end settings and the read-pipeline limits.

#include <cstdint>

#include "lib/error/error.h"
#include "src/node/read/admission/read_pipeline_limits.h"

namespace qel::config {

struct Cli;
struct FileConfig;

namespace fuse {

struct FuseSettings {
  qel::node::read::admission::ReadPipelineLimits read_pipeline;
  std::uint64_t max_tasks = 256;
  std::uint32_t max_readahead_bytes = 16777216;
  std::uint16_t threads = 4;
  std::uint16_t workers = 32;
};

// Moves the `dfs_read_pipeline` table out of `file`.
qel_error::Result<FuseSettings> resolve(const Cli& cli, FileConfig& file);

}  // namespace fuse
}  // namespace qel::config
