#pragma once
// The command line shared by both programs: one optional value per
// configuration key that has a flag, plus `--config`, `--print-config` and
// `--build-info`. The parser checks only the form of each value.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/types.h"

namespace qel::config {

struct Cli {
  std::optional<std::string> config;
  std::optional<std::string> id;
  std::optional<SocketAddress> grpc_listen;
  std::optional<SocketAddress> rest_listen;
  std::optional<std::string> meta_endpoint;
  std::optional<MetaStoreBackend> meta_store;
  std::optional<std::string> meta_redis_url;
  std::optional<std::vector<std::string>> meta_etcd_endpoints;
  std::optional<std::uint64_t> meta_etcd_max_request_bytes;
  std::optional<std::string> meta_store_prefix;
  std::optional<std::uint64_t> meta_record_max_bytes;
  std::optional<std::uint64_t> meta_batch_max_bytes;
  std::optional<std::uint64_t> meta_wal_max_bytes;
  std::optional<std::uint64_t> meta_checkpoint_wal_bytes;
  std::optional<std::uint64_t> meta_checkpoint_wal_records;
  std::optional<std::uint64_t> meta_checkpoint_interval_ms;
  std::optional<std::uint64_t> meta_wal_segment_bytes;
  std::optional<std::uint64_t> meta_request_retention_ms;
  std::optional<std::uint64_t> meta_request_outcomes_max;
  std::optional<std::uint64_t> meta_request_bytes_max;
  std::optional<std::uint64_t> meta_watch_events_max;
  std::optional<std::uint64_t> meta_watch_bytes_max;
  std::optional<std::uint64_t> meta_watch_retention_ms;
  std::optional<bool> allow_volatile_meta;
  std::optional<bool> ownerfs_mkdir_load_balance;
  std::optional<std::string> peer_endpoint;
  std::optional<std::string> advertise_endpoint;
  std::optional<bool> tls_encryption_enabled;
  std::optional<std::string> tls_ca_certificate;
  std::optional<std::string> tls_identity_certificate;
  std::optional<std::string> tls_identity_private_key;
  std::optional<std::string> tls_server_name;
  std::optional<std::string> fs;
  std::optional<DataMode> data_mode;
  std::optional<std::string> rdma_device;
  std::optional<std::string> data_dir;
  std::optional<std::string> uds_path;
  std::optional<std::string> ownerfs_mount;
  std::optional<bool> experimental_ownerfs_workspace_bind;
  std::optional<std::string> ownerfs_workspace_egress_root;
  std::optional<std::string> outlet_public_root;
  std::optional<std::string> outlet_import_root;
  std::optional<std::uint64_t> outlet_mirror_interval_ms;
  std::optional<std::string> outlet_import_mount_options;
  std::optional<std::string> outlet_users_root;
  std::optional<std::string> outlet_nfs_addr;
  std::optional<std::string> dfs_mount;
  std::optional<std::uint16_t> fuse_threads;
  std::optional<bool> fuse_clone_fd;
  std::optional<std::uint16_t> fuse_workers;
  std::optional<std::uint64_t> fuse_max_tasks;
  std::optional<std::uint32_t> fuse_max_readahead_bytes;
  std::optional<std::uint64_t> dfs_version_cache_entries;
  std::optional<std::uint64_t> dfs_version_cache_bytes;
  std::optional<std::uint64_t> dfs_outboard_work_wait_ms;
  std::optional<std::uint64_t> dfs_catalog_commit_queue;
  std::optional<std::uint64_t> dfs_write_queue_bytes;
  std::optional<std::uint64_t> dfs_dirty_budget_bytes;
  std::optional<std::uint64_t> dfs_write_timeout_ms;
  std::optional<std::uint64_t> dfs_gc_grace_ms;
  std::optional<std::uint64_t> dfs_unpublished_descriptors;
  std::optional<std::uint64_t> dfs_upload_inflight_chunks;
  std::optional<std::uint64_t> dfs_background_commit_ms;
  std::optional<std::uint64_t> dfs_sidecar_install_queue;
  std::optional<std::uint64_t> dfs_external_gc_list_pages_per_pass;
  std::optional<std::uint64_t> dfs_fetch_max_inflight_objects;
  std::optional<std::uint64_t> dfs_readahead_max_bytes;
  std::optional<std::uint64_t> dfs_peer_serve_resident_objects;
  std::optional<std::uint64_t> dfs_peer_serve_payload_bytes;
  std::optional<std::uint64_t> dfs_peer_serve_wait_ms;
  std::optional<std::uint64_t> dfs_scrub_bytes_per_second;
  std::optional<std::uint64_t> dfs_scrub_start_delay_seconds;
  std::optional<std::uint64_t> dfs_scrub_round_interval_seconds;
  std::optional<std::uint16_t> dfs_desired_copies;
  std::optional<std::uint16_t> dfs_sync_required_copies;
  std::optional<std::uint16_t> dfs_min_distinct_nodes;
  std::optional<std::uint16_t> dfs_min_distinct_failure_domains;
  std::optional<DfsLocalCopy> dfs_local_copy;
  std::optional<DfsReplicaFailurePolicy> dfs_replica_failure_policy;
  std::optional<std::uint16_t> dfs_min_degraded_copies;
  std::optional<std::uint64_t> dfs_read_max_ops_per_batch;
  std::optional<std::uint64_t> dfs_read_max_inflight_bytes;
  std::optional<std::uint64_t> dfs_source_cache_max_ms;
  std::optional<std::uint64_t> dfs_source_lookahead_chunks;
  std::optional<std::uint64_t> dfs_source_cache_bytes;
  std::optional<bool> dfs_read_diagnostics_enabled;
  std::optional<DfsReadCrcMode> dfs_read_crc_mode;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> log_level;
  std::optional<bool> trace_enabled;
  std::optional<std::string> trace_endpoint;
  std::optional<double> trace_sample_ratio;
  bool print_config = false;
  bool build_info = false;

  // "qel 0.1.0 (<revision>, <os>/<arch>)", without a newline.
  // (Named apart from the `build_info` switch above.)
  static std::string build_identity();
};

// How a flag's value is read (also how a file value is read, see FileConfig).
enum class ValueKind : std::uint8_t {
  Path,
  String,
  Bool,
  U16,
  U32,
  U64,
  Size,
  F64,
  SocketAddr,
  MetaStoreBackend,
  DataMode,
  DfsLocalCopy,
  DfsReplicaFailurePolicy,
  DfsReadCrcMode,
  StringList,
  Switch,
  PathTable,
  ConnectorsTable,
  ReadPipelineTable,
  PeerCacheTable,
  ExternalBackendTable,
  WorkspaceBindTable,
};

struct FlagInfo {
  std::string_view key;
  ValueKind kind;
  std::string_view help;       // empty: no help text
  std::string_view long_help;  // empty: the short text serves --help too
};

// The flags in declaration order (also the order of the help output).
std::span<const FlagInfo> flags();

// The outcome of parsing the process arguments.
struct ParseOutcome {
  enum class Action { Run, PrintText, UsageError };
  Action action = Action::Run;
  Cli cli;
  // Help or version text for standard output, or the usage error for
  // standard error.
  std::string text;
};

// Parses the arguments after the program path. Never exits the process.
ParseOutcome parse_command_line(std::span<const std::string_view> args);
// Convenience for main(): prints help, version or usage errors itself and
// ends the process as the command line asks; returns the Cli otherwise.
Cli parse_or_exit(int argc, char** argv);

}  // namespace qel::config
