#pragma once
// FUSE front-end settings and the read-pipeline limits.

#include "lib/error/error.h"

namespace qel::config {

struct Cli;
struct FileConfig;
struct Resolved;

namespace fuse {

// The FUSE limits and the read pipeline into `out`; moves the
// `dfs_read_pipeline` table out of `file`.
qel_error::Status resolve(const Cli& cli, FileConfig& file, Resolved& out);

}  // namespace fuse
}  // namespace qel::config
