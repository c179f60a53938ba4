#pragma once
// DFS settings: read budget, version cache, tuning knobs and the storage
// options checked against the merged record.

#include <cstdint>

#include "lib/error/error.h"
#include "src/config/types.h"

namespace qel::config {

struct Cli;
struct Config;
struct FileConfig;
struct Resolved;

namespace dfs {

// Each resolver picks its values (flag, file, default), checks their ranges
// and writes them into `out`.
qel_error::Status resolve_read_budget(const Cli& cli, const FileConfig& file, Resolved& out);
qel_error::Status resolve_version_cache(Role role, const Cli& cli, const FileConfig& file,
                                        Resolved& out);
// The tuning knobs of settings_table.h, in table order.
qel_error::Status resolve_tuning(const Cli& cli, const FileConfig& file, Resolved& out);
qel_error::Status validate_storage(const Config& config, Role role);

}  // namespace dfs
}  // namespace qel::config
