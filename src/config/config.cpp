#include "src/config/config.h"

#include "src/config/common.h"
#include "src/config/cross.h"
#include "src/config/dfs.h"
#include "src/config/file_config.h"
#include "src/config/fuse.h"
#include "src/config/outlet.h"
#include "src/config/ownerfs.h"
#include "src/config/pick.h"
#include "src/config/tls.h"

namespace qel::config {

qel_error::Result<Config> Config::resolve(Role role, Cli cli) {
  FileConfig file = QEL_TRY(common::read_file(cli.config));
  QEL_CHECK(common::reject_node_meta_options(role, cli, file));
  Resolved r;
  r.id = QEL_TRY(common::resolve_id(role, cli, file));
  std::tie(r.ownerfs, r.dfs) = QEL_TRY(common::resolve_filesystems(role, cli, file));
  r.data_mode = QEL_TRY(common::resolve_data_mode(cli, file));
  r.dfs_read_crc_mode = common::resolve_read_crc_default(cli, file, r.dfs, r.data_mode);
  const auto replication = QEL_TRY(common::resolve_replication(cli, file));
  r.dfs_desired_copies = replication.desired;
  r.dfs_sync_required_copies = replication.sync_required;
  r.dfs_min_distinct_nodes = replication.min_distinct_nodes;
  r.dfs_min_distinct_failure_domains = replication.min_distinct_failure_domains;
  r.dfs_local_copy = replication.local_copy;
  r.dfs_replica_failure_policy = replication.failure_policy;
  r.dfs_min_degraded_copies = replication.min_degraded;
  const auto budget = QEL_TRY(dfs::resolve_read_budget(cli, file));
  r.dfs_read_max_ops_per_batch = budget.max_ops_per_batch;
  r.dfs_read_max_inflight_bytes = budget.max_inflight_bytes;
  r.dfs_source_cache_max_ms = budget.source_cache_max_ms;
  r.dfs_source_lookahead_chunks = budget.source_lookahead_chunks;
  r.dfs_source_cache_bytes = budget.source_cache_bytes;
  const auto fuse = QEL_TRY(fuse::resolve(cli, file));
  r.dfs_read_pipeline = fuse.read_pipeline;
  r.fuse_max_tasks = fuse.max_tasks;
  r.fuse_max_readahead_bytes = fuse.max_readahead_bytes;
  r.fuse_threads = fuse.threads;
  r.fuse_workers = fuse.workers;
  const auto cache = QEL_TRY(dfs::resolve_version_cache(role, cli, file));
  r.dfs_version_cache_entries = cache.entries;
  r.dfs_version_cache_bytes = cache.bytes;
  const auto tuning = QEL_TRY(dfs::resolve_tuning(cli, file));
  std::copy(tuning.begin(), tuning.end(), r.tuning);
  r.meta = meta::resolve(cli, file);
  r.grpc_listen = pick(cli.grpc_listen, file.grpc_listen,
                       role == Role::Node ? SocketAddress::v4(127, 0, 0, 1, 7500)
                                          : SocketAddress::v4(127, 0, 0, 1, 7400));
  r.outlet = QEL_TRY(outlet::resolve(cli, file, r.grpc_listen));

  Config c = merge(role, cli, file, std::move(r));
  QEL_CHECK(dfs::validate_storage(c, role));
  QEL_CHECK(common::validate_process(c));
  QEL_CHECK(ownerfs::validate(c, role));
  QEL_CHECK(cross::validate_mounts(c));
  QEL_CHECK(tls::validate(c));
  QEL_CHECK(cross::validate_read_crc(c));
  QEL_CHECK(c.meta_log_limits());
  QEL_CHECK(c.meta_store_target());
  QEL_CHECK(common::check_nydus(c, role));
  QEL_CHECK(c.meta_maintenance_policy());
  QEL_CHECK(c.meta_history_limits());
  return c;
}

Config Config::merge(Role role, const Cli& cli, const FileConfig& file, Resolved r) {
  Config c;
  if (file.connectors) c.connectors = *file.connectors;
  c.dfs_read_parallelism = file.dfs_read_parallelism.value_or(1);
  c.dfs_read_stripe_bytes = file.dfs_read_stripe_bytes.value_or(262144);
  c.dfs_read_cache_bytes = file.dfs_read_cache_bytes.value_or(0);
  c.id = r.id;
  c.grpc_listen = r.grpc_listen;
  c.rest_listen = pick(cli.rest_listen, file.rest_listen,
                       role == Role::Node ? SocketAddress::v4(127, 0, 0, 1, 7501)
                                          : SocketAddress::v4(127, 0, 0, 1, 7401));
  c.meta_endpoint = pick_optional(cli.meta_endpoint, file.meta_endpoint);
  c.meta_store = r.meta.meta_store;
  c.meta_redis_url = r.meta.meta_redis_url;
  c.meta_etcd_endpoints = r.meta.meta_etcd_endpoints;
  c.meta_etcd_max_request_bytes = r.meta.meta_etcd_max_request_bytes;
  c.meta_store_prefix = r.meta.meta_store_prefix;
  c.meta_record_max_bytes = r.meta.meta_record_max_bytes;
  c.meta_batch_max_bytes = r.meta.meta_batch_max_bytes;
  c.meta_wal_max_bytes = r.meta.meta_wal_max_bytes;
  c.meta_checkpoint_wal_bytes = r.meta.meta_checkpoint_wal_bytes;
  c.meta_checkpoint_wal_records = r.meta.meta_checkpoint_wal_records;
  c.meta_checkpoint_interval_ms = r.meta.meta_checkpoint_interval_ms;
  c.meta_wal_segment_bytes = r.meta.meta_wal_segment_bytes;
  c.meta_request_retention_ms = r.meta.meta_request_retention_ms;
  c.meta_request_outcomes_max = r.meta.meta_request_outcomes_max;
  c.meta_request_bytes_max = r.meta.meta_request_bytes_max;
  c.meta_watch_events_max = r.meta.meta_watch_events_max;
  c.meta_watch_bytes_max = r.meta.meta_watch_bytes_max;
  c.meta_watch_retention_ms = r.meta.meta_watch_retention_ms;
  c.allow_volatile_meta = r.meta.allow_volatile_meta;
  c.ownerfs_mkdir_load_balance = r.meta.ownerfs_mkdir_load_balance;
  c.peer_endpoint = pick_optional(cli.peer_endpoint, file.peer_endpoint);
  c.advertise_endpoint = pick_optional(cli.advertise_endpoint, file.advertise_endpoint);
  c.tls_encryption_enabled = pick(cli.tls_encryption_enabled, file.tls_encryption_enabled, false);
  c.tls_ca_certificate = pick_optional(cli.tls_ca_certificate, file.tls_ca_certificate);
  c.tls_identity_certificate =
      pick_optional(cli.tls_identity_certificate, file.tls_identity_certificate);
  c.tls_identity_private_key =
      pick_optional(cli.tls_identity_private_key, file.tls_identity_private_key);
  c.tls_server_name = pick_optional(cli.tls_server_name, file.tls_server_name);
  if (file.trusted_node_certs) c.trusted_node_certs = *file.trusted_node_certs;
  c.ownerfs = r.ownerfs;
  c.dfs = r.dfs;
  c.data_mode = r.data_mode;
  c.rdma_device = pick_optional(cli.rdma_device, file.rdma_device);
  c.data_dir = pick(cli.data_dir, file.data_dir, "/tmp/qel-" + r.id + "/data");
  c.uds_path = pick(cli.uds_path, file.uds_path, "/tmp/qel-" + r.id + "/local.sock");
  c.ownerfs_mount = pick_optional(cli.ownerfs_mount, file.ownerfs_mount);
  c.experimental_ownerfs_workspace_bind = pick(cli.experimental_ownerfs_workspace_bind,
                                               file.experimental_ownerfs_workspace_bind, false);
  c.ownerfs_workspace_bind = file.ownerfs_workspace_bind;
  c.ownerfs_workspace_egress_root =
      pick_optional(cli.ownerfs_workspace_egress_root, file.ownerfs_workspace_egress_root);
  c.outlet = std::move(r.outlet);
  c.dfs_mount = pick_optional(cli.dfs_mount, file.dfs_mount);
  c.fuse_threads = r.fuse_threads;
  c.fuse_clone_fd = pick(cli.fuse_clone_fd, file.fuse_clone_fd, true);
  c.fuse_workers = r.fuse_workers;
  c.fuse_max_tasks = r.fuse_max_tasks;
  c.dfs_read_pipeline = r.dfs_read_pipeline;
  c.fuse_max_readahead_bytes = r.fuse_max_readahead_bytes;
  c.dfs_version_cache_entries = r.dfs_version_cache_entries;
  c.dfs_version_cache_bytes = r.dfs_version_cache_bytes;
  std::uint64_t* knobs[19] = {&c.dfs_outboard_work_wait_ms,
                              &c.dfs_catalog_commit_queue,
                              &c.dfs_write_queue_bytes,
                              &c.dfs_dirty_budget_bytes,
                              &c.dfs_write_timeout_ms,
                              &c.dfs_gc_grace_ms,
                              &c.dfs_unpublished_descriptors,
                              &c.dfs_upload_inflight_chunks,
                              &c.dfs_background_commit_ms,
                              &c.dfs_sidecar_install_queue,
                              &c.dfs_external_gc_list_pages_per_pass,
                              &c.dfs_fetch_max_inflight_objects,
                              &c.dfs_readahead_max_bytes,
                              &c.dfs_peer_serve_resident_objects,
                              &c.dfs_peer_serve_payload_bytes,
                              &c.dfs_peer_serve_wait_ms,
                              &c.dfs_scrub_bytes_per_second,
                              &c.dfs_scrub_start_delay_seconds,
                              &c.dfs_scrub_round_interval_seconds};
  for (std::size_t i = 0; i < 19; ++i) *knobs[i] = r.tuning[i];
  c.dfs_external_backend = file.dfs_external_backend;
  c.dfs_peer_cache = file.dfs_peer_cache;
  c.dfs_write_buffer_idle_bytes = file.dfs_write_buffer_idle_bytes.value_or(134217728);
  c.dfs_desired_copies = r.dfs_desired_copies;
  c.dfs_sync_required_copies = r.dfs_sync_required_copies;
  c.dfs_min_distinct_nodes = r.dfs_min_distinct_nodes;
  c.dfs_min_distinct_failure_domains = r.dfs_min_distinct_failure_domains;
  c.dfs_local_copy = r.dfs_local_copy;
  c.dfs_replica_failure_policy = r.dfs_replica_failure_policy;
  c.dfs_min_degraded_copies = r.dfs_min_degraded_copies;
  c.dfs_read_max_ops_per_batch = r.dfs_read_max_ops_per_batch;
  c.dfs_read_max_inflight_bytes = r.dfs_read_max_inflight_bytes;
  c.dfs_source_cache_max_ms = r.dfs_source_cache_max_ms;
  c.dfs_source_lookahead_chunks = r.dfs_source_lookahead_chunks;
  c.dfs_source_cache_bytes = r.dfs_source_cache_bytes;
  c.dfs_read_diagnostics_enabled =
      pick(cli.dfs_read_diagnostics_enabled, file.dfs_read_diagnostics_enabled, false);
  c.dfs_read_crc_mode = r.dfs_read_crc_mode;
  c.timeout_ms = pick(cli.timeout_ms, file.timeout_ms, 5000);
  c.log_level = pick(cli.log_level, file.log_level, "info");
  c.trace_enabled = pick(cli.trace_enabled, file.trace_enabled, false);
  c.trace_endpoint = pick(cli.trace_endpoint, file.trace_endpoint, "http://127.0.0.1:4317");
  c.trace_sample_ratio = pick(cli.trace_sample_ratio, file.trace_sample_ratio, 0.01);
  c.print_config = cli.print_config;
  return c;
}

std::vector<std::pair<std::string, std::string>> Config::non_product_options() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (allow_volatile_meta) out.emplace_back("allow_volatile_meta", "test-only");
  if (dfs_external_backend && dfs_external_backend->allow_http) {
    out.emplace_back("dfs_external_backend.allow_http", "test-only");
  }
  if (peer_endpoint) out.emplace_back("peer_endpoint", "diagnostic");
  if (dfs_read_diagnostics_enabled) out.emplace_back("dfs_read_diagnostics_enabled", "diagnostic");
  return out;
}

}  // namespace qel::config
