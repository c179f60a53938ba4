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

struct Replication {
  std::uint16_t desired = 1;
  std::uint16_t sync_required = 1;
  std::uint16_t min_distinct_nodes = 1;
  std::uint16_t min_distinct_failure_domains = 1;
  DfsLocalCopy local_copy = DfsLocalCopy::Required;
  DfsReplicaFailurePolicy failure_policy = DfsReplicaFailurePolicy::Degrade;
  std::uint16_t min_degraded = 1;
};
qel_error::Result<Replication> resolve_replication(const Cli& cli, const FileConfig& file);

qel_error::Status check_nydus(const Config& config, Role role);

// Accepted level names of the logger, after trimming and ASCII lower-casing.
bool valid_log_level(std::string_view text);

}  // namespace common
}  // namespace qel::config
