#pragma once
// The resolved configuration of one program: one flat record of every
// setting, built once at start by Config::resolve and read, never changed,
// by every other component. Field order is the order of the printed form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/error/error.h"
#include "lib/transport/tls_config.h"
#include "src/config/cli.h"
#include "src/config/meta.h"
#include "src/config/types.h"
#include "src/meta/store/policy/history_limits.h"
#include "src/meta/store/policy/maintenance_policy.h"
#include "src/node/connectors/connectors_config.h"
#include "src/node/read/admission/read_pipeline_limits.h"

namespace qel::config {

struct FileConfig;

// Values computed by the resolution steps before the merge.
struct Resolved {
  std::string id;
  bool ownerfs = true;
  bool dfs = true;
  DataMode data_mode = DataMode::Grpc;
  DfsReadCrcMode dfs_read_crc_mode = DfsReadCrcMode::Receiver;
  std::uint16_t dfs_desired_copies = 1;
  std::uint16_t dfs_sync_required_copies = 1;
  std::uint16_t dfs_min_distinct_nodes = 1;
  std::uint16_t dfs_min_distinct_failure_domains = 1;
  DfsLocalCopy dfs_local_copy = DfsLocalCopy::Required;
  DfsReplicaFailurePolicy dfs_replica_failure_policy = DfsReplicaFailurePolicy::Degrade;
  std::uint16_t dfs_min_degraded_copies = 1;
  // Read budget, in the order of the Config fields.
  std::uint64_t dfs_read_max_ops_per_batch = 128;
  std::uint64_t dfs_read_max_inflight_bytes = 8388608;
  std::uint64_t dfs_source_cache_max_ms = 5000;
  std::uint64_t dfs_source_lookahead_chunks = 64;
  std::uint64_t dfs_source_cache_bytes = 4194304;
  // FUSE front end and read pipeline.
  qel::node::read::admission::ReadPipelineLimits dfs_read_pipeline;
  std::uint64_t fuse_max_tasks = 256;
  std::uint32_t fuse_max_readahead_bytes = 16777216;
  std::uint16_t fuse_threads = 4;
  std::uint16_t fuse_workers = 32;
  std::uint64_t dfs_version_cache_entries = 4096;
  std::uint64_t dfs_version_cache_bytes = 33554432;
  // The 19 tuning knobs, in table order.
  std::uint64_t tuning[19] = {};
  meta::MetaSettings meta;
  SocketAddress grpc_listen;
  std::optional<outlet::OutletConfig> outlet;
};

struct Config {
  qel::node::connectors::ConnectorsConfig connectors;
  std::uint64_t dfs_read_parallelism = 1;
  std::uint64_t dfs_read_stripe_bytes = 262144;
  std::uint64_t dfs_read_cache_bytes = 0;
  std::string id = "node";
  SocketAddress grpc_listen = SocketAddress::v4(127, 0, 0, 1, 7500);
  SocketAddress rest_listen = SocketAddress::v4(127, 0, 0, 1, 7501);
  std::optional<std::string> meta_endpoint;
  MetaStoreBackend meta_store = MetaStoreBackend::LocalFile;
  std::optional<std::string> meta_redis_url;
  std::vector<std::string> meta_etcd_endpoints;
  std::uint64_t meta_etcd_max_request_bytes = 1572864;
  std::string meta_store_prefix = "qel/meta";
  std::uint64_t meta_record_max_bytes = 67108864;
  std::uint64_t meta_batch_max_bytes = 134217728;
  std::uint64_t meta_wal_max_bytes = 1073741824;
  std::uint64_t meta_checkpoint_wal_bytes = 134217728;
  std::uint64_t meta_checkpoint_wal_records = 1000000;
  std::uint64_t meta_checkpoint_interval_ms = 60000;
  std::uint64_t meta_wal_segment_bytes = 67108864;
  std::uint64_t meta_request_retention_ms = 86400000;
  std::uint64_t meta_request_outcomes_max = 1000000;
  std::uint64_t meta_request_bytes_max = 268435456;
  std::uint64_t meta_watch_events_max = 1000000;
  std::uint64_t meta_watch_bytes_max = 67108864;
  std::uint64_t meta_watch_retention_ms = 3600000;
  bool allow_volatile_meta = false;
  bool ownerfs_mkdir_load_balance = false;
  std::optional<std::string> peer_endpoint;
  std::optional<std::string> advertise_endpoint;
  bool tls_encryption_enabled = false;
  std::optional<std::string> tls_ca_certificate;
  std::optional<std::string> tls_identity_certificate;
  std::optional<std::string> tls_identity_private_key;
  std::optional<std::string> tls_server_name;
  // Node id to certificate path.
  std::map<std::string, std::string> trusted_node_certs;
  bool ownerfs = true;
  bool dfs = true;
  DataMode data_mode = DataMode::Grpc;
  std::optional<std::string> rdma_device;
  std::string data_dir = "/tmp/qel-node/data";
  std::string uds_path = "/tmp/qel-node/local.sock";
  std::optional<std::string> ownerfs_mount;
  bool experimental_ownerfs_workspace_bind = false;
  std::optional<WorkspaceBindConfig> ownerfs_workspace_bind;
  std::optional<std::string> ownerfs_workspace_egress_root;
  std::optional<outlet::OutletConfig> outlet;
  std::optional<std::string> dfs_mount;
  std::uint16_t fuse_threads = 4;
  bool fuse_clone_fd = true;
  std::uint16_t fuse_workers = 32;
  std::uint64_t fuse_max_tasks = 256;
  qel::node::read::admission::ReadPipelineLimits dfs_read_pipeline;
  std::uint32_t fuse_max_readahead_bytes = 16777216;
  std::uint64_t dfs_version_cache_entries = 4096;
  std::uint64_t dfs_version_cache_bytes = 33554432;
  std::uint64_t dfs_outboard_work_wait_ms = 2;
  std::uint64_t dfs_catalog_commit_queue = 256;
  std::uint64_t dfs_write_queue_bytes = 2147483648;
  std::uint64_t dfs_dirty_budget_bytes = 67108864;
  std::uint64_t dfs_write_timeout_ms = 30000;
  std::uint64_t dfs_gc_grace_ms = 1000;
  std::uint64_t dfs_unpublished_descriptors = 1024;
  std::uint64_t dfs_upload_inflight_chunks = 8;
  std::uint64_t dfs_background_commit_ms = 5000;
  std::uint64_t dfs_sidecar_install_queue = 64;
  std::uint64_t dfs_external_gc_list_pages_per_pass = 1;
  std::uint64_t dfs_fetch_max_inflight_objects = 8;
  std::uint64_t dfs_readahead_max_bytes = 0;
  std::uint64_t dfs_peer_serve_resident_objects = 2;
  std::uint64_t dfs_peer_serve_payload_bytes = 16777216;
  std::uint64_t dfs_peer_serve_wait_ms = 20;
  std::uint64_t dfs_scrub_bytes_per_second = 33554432;
  std::uint64_t dfs_scrub_start_delay_seconds = 300;
  std::uint64_t dfs_scrub_round_interval_seconds = 86400;
  std::optional<DfsExternalBackendConfig> dfs_external_backend;
  std::optional<DfsPeerCacheConfig> dfs_peer_cache;
  std::uint64_t dfs_write_buffer_idle_bytes = 134217728;
  std::uint16_t dfs_desired_copies = 1;
  std::uint16_t dfs_sync_required_copies = 1;
  std::uint16_t dfs_min_distinct_nodes = 1;
  std::uint16_t dfs_min_distinct_failure_domains = 1;
  DfsLocalCopy dfs_local_copy = DfsLocalCopy::Required;
  DfsReplicaFailurePolicy dfs_replica_failure_policy = DfsReplicaFailurePolicy::Degrade;
  std::uint16_t dfs_min_degraded_copies = 1;
  std::uint64_t dfs_read_max_ops_per_batch = 128;
  std::uint64_t dfs_read_max_inflight_bytes = 8388608;
  std::uint64_t dfs_source_cache_max_ms = 5000;
  std::uint64_t dfs_source_lookahead_chunks = 64;
  std::uint64_t dfs_source_cache_bytes = 4194304;
  bool dfs_read_diagnostics_enabled = false;
  DfsReadCrcMode dfs_read_crc_mode = DfsReadCrcMode::Receiver;
  std::uint64_t timeout_ms = 5000;
  std::string log_level = "info";
  bool trace_enabled = false;
  std::string trace_endpoint = "http://127.0.0.1:4317";
  double trace_sample_ratio = 0.01;
  // Not part of the printed form.
  bool print_config = false;

  // The validated configuration for `role`, or the first failure.
  static qel_error::Result<Config> resolve(Role role, Cli cli);

  // Flag, else file key, else default, for every field no resolver computes.
  static Config merge(Role role, const Cli& cli, const FileConfig& file, Resolved resolved);

  // Enabled test-only and diagnostic options: (option name, category).
  std::vector<std::pair<std::string, std::string>> non_product_options() const;
  // Logs one "config.test_only_option_enabled" warning per enabled option.
  // Defined by the qel_config_warnings library, which links the logger.
  void warn_non_product_options() const;

  qel_error::Result<meta::MetaLogLimits> meta_log_limits() const;
  qel_error::Result<meta::MetaStoreTarget> meta_store_target() const;
  qel_error::Result<qel::meta::store::journal::MaintenancePolicy> meta_maintenance_policy() const;
  qel_error::Result<qel::meta::store::history::Limits> meta_history_limits() const;

  // Present exactly when the CA, identity certificate, identity key and
  // server name are all set.
  std::optional<qel_transport::grpc::security::TlsConfig> tls_config() const;

  // The printed form: indented JSON (two spaces), URL user information
  // hidden, ending with a newline. Fails when a path is not valid UTF-8.
  qel_error::Result<std::string> serialize() const;
};

}  // namespace qel::config
