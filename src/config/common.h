#pragma once
// Common settings: instance id, file-system selection, the refusal of
// metadata-server options on a node, and the process checks.

#include <string>
#include <utility>

#include "lib/error/error.h"
#include "src/config/types.h"

namespace qel::config {

struct Cli;
struct Config;
struct FileConfig;
struct Resolved;

namespace common {

qel_error::Result<std::string> resolve_id(Role role, const Cli& cli, const FileConfig& file);
// (ownerfs, dfs)
qel_error::Result<std::pair<bool, bool>> resolve_filesystems(Role role, const Cli& cli,
                                                             const FileConfig& file);
qel_error::Status reject_node_meta_options(Role role, const Cli& cli, const FileConfig& file);
qel_error::Status validate_process(const Config& config);

// Steps that resolution performs itself.
qel_error::Result<DataMode> resolve_data_mode(const Cli& cli, const FileConfig& file);
DfsReadCrcMode resolve_read_crc_default(const Cli& cli, const FileConfig& file, bool dfs,
                                        DataMode data_mode);

// The replication counts, local-copy rule and failure policy into `out`.
qel_error::Status resolve_replication(const Cli& cli, const FileConfig& file, Resolved& out);

qel_error::Status check_nydus(const Config& config, Role role);

// Accepted level names of the logger, after trimming and ASCII lower-casing.
bool valid_log_level(std::string_view text);

}  // namespace common
}  // namespace qel::config
