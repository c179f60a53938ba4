/*
 * Turns flags and file keys into checked settings and refuses combinations a program must not
 * start with. The resolve functions and the node-option refusal work on the raw inputs before the
 * merge, while validate_process and check_nydus work on the merged Config. Config::resolve calls
 * them in a fixed order, because the read-CRC default needs the chosen file systems and data mode.
 * A failure comes back as a message, and the first one found ends the function.
 */
#include "src/config/common.h"

#include <cctype>

#include "src/config/config.h"
#include "src/config/file_config.h"
#include "src/config/path_text.h"
#include "src/config/pick.h"
#include "src/config/settings.h"
#include "src/config/uri_text.h"

namespace qel::config::common {

// The id becomes one component of the default data and socket paths in Config::merge, so its
// character set leaves out slash and dot. The parser lets an empty --id through, so the length is
// tested here: 128 characters pass, 129 fail.
qel_error::Result<std::string> resolve_id(Role role, const Cli& cli, const FileConfig& file) {
  std::string id = pick(cli.id, file.id, role == Role::Node ? defaults::id : "meta");
  bool ok = !id.empty() && id.size() <= 128;
  for (char c : id) {
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-');
  }
  if (!ok) return invalid("id must contain 1..128 letters, digits, _ or -");
  return id;
}

// Config::resolve ties the pair to ownerfs and dfs in that order; both are bool, so a swap would
// compile unnoticed. The match is exact, so "All" or an empty text is refused.
qel_error::Result<std::pair<bool, bool>> resolve_filesystems(Role, const Cli& cli,
                                                             const FileConfig& file) {
  const std::string fs = pick(cli.fs, file.fs, defaults::fs);
  if (fs == "all") return std::pair{true, true};
  if (fs == "ownerfs") return std::pair{true, false};
  if (fs == "dfs") return std::pair{false, true};
  return invalid("fs must be ownerfs, dfs or all");
}

qel_error::Status reject_node_meta_options(Role role, const Cli& cli, const FileConfig& file) {
  if (role == Role::Meta) return {};
  // Presence counts, not the value: a node that sets one of these keys to its default is refused
  // too. The raw inputs are tested because the merge later fills unset keys.
  if (cli.ownerfs_mkdir_load_balance || file.ownerfs_mkdir_load_balance) {
    return invalid("ownerfs_mkdir_load_balance is only valid for qel-meta");
  }
  if (cli.meta_redis_url || file.meta_redis_url || cli.meta_etcd_endpoints ||
      file.meta_etcd_endpoints || cli.meta_etcd_max_request_bytes ||
      file.meta_etcd_max_request_bytes || cli.meta_store_prefix || file.meta_store_prefix) {
    return invalid("meta_redis_url, meta_etcd_* and meta_store_prefix are only valid for qel-meta");
  }
  return {};
}

qel_error::Result<DataMode> resolve_data_mode(const Cli& cli, const FileConfig& file) {
  const DataMode mode = pick(cli.data_mode, file.data_mode, defaults::data_mode);
  // The test is on the picked value, so --data-mode auto overrides an rdma entry in the file and
  // passes.
  if (mode == DataMode::Rdma) return invalid("rdma feature is not compiled in");
  return mode;
}

DfsReadCrcMode resolve_read_crc_default(const Cli& cli, const FileConfig& file, bool dfs,
                                        DataMode data_mode) {
  if (const auto given = pick_optional(cli.dfs_read_crc_mode, file.dfs_read_crc_mode)) {
    return *given;
  }
  // Without a given mode, Receiver is chosen only for DFS over Grpc with no external backend.
  // DataMode::Auto is not resolved first, so it fails the comparison and gets Both.
  if (dfs && data_mode == DataMode::Grpc && !file.dfs_external_backend) {
    return DfsReadCrcMode::Receiver;
  }
  return DfsReadCrcMode::Both;
}

qel_error::Status resolve_replication(const Cli& cli, const FileConfig& file, Resolved& r) {
  r.dfs_desired_copies =
      pick(cli.dfs_desired_copies, file.dfs_desired_copies, defaults::dfs_desired_copies);
  r.dfs_sync_required_copies = pick(cli.dfs_sync_required_copies, file.dfs_sync_required_copies,
                                    defaults::dfs_sync_required_copies);
  r.dfs_min_distinct_nodes = pick(cli.dfs_min_distinct_nodes, file.dfs_min_distinct_nodes,
                                  defaults::dfs_min_distinct_nodes);
  r.dfs_min_distinct_failure_domains =
      pick(cli.dfs_min_distinct_failure_domains, file.dfs_min_distinct_failure_domains,
           defaults::dfs_min_distinct_failure_domains);
  // With 3 desired copies, each count may be 1 to 3 and 4 fails. A desired count of 0 needs no
  // test of its own, since any count is then either 0 or greater than it.
  for (std::uint16_t count :
       {r.dfs_sync_required_copies, r.dfs_min_distinct_nodes, r.dfs_min_distinct_failure_domains}) {
    if (count == 0 || count > r.dfs_desired_copies) {
      return invalid(
          "DFS replication counts must be non-zero and no greater than dfs_desired_copies");
    }
  }
  r.dfs_local_copy = pick(cli.dfs_local_copy, file.dfs_local_copy, defaults::dfs_local_copy);
  r.dfs_replica_failure_policy =
      pick(cli.dfs_replica_failure_policy, file.dfs_replica_failure_policy,
           defaults::dfs_replica_failure_policy);
  r.dfs_min_degraded_copies = pick(cli.dfs_min_degraded_copies, file.dfs_min_degraded_copies,
                                   defaults::dfs_min_degraded_copies);
  // Together with the loop above this keeps 1 <= degraded <= sync-required <= desired, so the sync
  // count must be stored and checked first.
  if (r.dfs_min_degraded_copies == 0 || r.dfs_min_degraded_copies > r.dfs_sync_required_copies) {
    return invalid(
        "dfs_min_degraded_copies must be non-zero and no greater than dfs_sync_required_copies");
  }
  return {};
}

bool valid_log_level(std::string_view text) {
  // isspace is undefined for a negative char, hence the cast. Trimming narrows only the local
  // view: " WARN " matches, yet the caller's string keeps its blanks. Text of blanks alone shrinks
  // to empty and matches no name.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  std::string lower;
  for (char c : text) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  for (std::string_view name :
       {"critical", "crit", "error", "warn", "warning", "info", "debug", "trace"}) {
    if (lower == name) return true;
  }
  return false;
}

namespace {

// An http(s) URI that a gRPC channel can be built from.
qel_error::Status check_endpoint(const std::string& endpoint) {
  const bool http = endpoint.size() >= 7 && endpoint.starts_with("http://");
  const bool https = endpoint.size() >= 8 && endpoint.starts_with("https://");
  if (!http && !https) return invalid("gRPC endpoint must be an http(s) URI");
  const auto uri = uri_text::parse(endpoint);
  if (!uri || uri->scheme.empty() || !uri->has_authority) return invalid("invalid URI");
  return {};
}

}  // namespace

qel_error::Status validate_process(const Config& c) {
  if (c.timeout_ms < 1 || c.timeout_ms > 300000) return invalid("timeout_ms must be in 1..300000");
  // The range is negated because every comparison with NaN is false: the parser accepts NaN, and a
  // test for below 0 or above 1 would let it pass.
  if (!(c.trace_sample_ratio >= 0.0 && c.trace_sample_ratio <= 1.0)) {
    return invalid("trace_sample_ratio must be 0..1");
  }
  if (!valid_log_level(c.log_level)) {
    return invalid(
        "invalid logging configuration: log level must be "
        "trace/debug/info/warn/error/critical");
  }
  // Each element points to an optional: one star tests presence, two reach the string. An unset
  // endpoint is valid.
  for (const auto* endpoint : {&c.meta_endpoint, &c.peer_endpoint, &c.advertise_endpoint}) {
    if (*endpoint) QEL_CHECK(check_endpoint(**endpoint));
  }
  if (!path_text::is_absolute(c.uds_path) || !path_text::is_absolute(c.data_dir)) {
    return invalid("uds_path and data_dir must be absolute");
  }
  if ((c.ownerfs_mount && !path_text::is_absolute(*c.ownerfs_mount)) ||
      (c.dfs_mount && !path_text::is_absolute(*c.dfs_mount))) {
    return invalid("filesystem mount paths must be absolute");
  }
  return {};
}

qel_error::Status check_nydus(const Config& c, Role role) {
  // An enabled connector needs the Node role, dfs selected and no external backend, all at once; a
  // disabled one passes for either role.
  if (c.connectors.nydus.enabled &&
      (role != Role::Node || !c.dfs || c.dfs_external_backend.has_value())) {
    return invalid("Nydus connector requires a native DFS Node");
  }
  return {};
}

}  // namespace qel::config::common
