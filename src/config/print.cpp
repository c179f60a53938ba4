// The printed form of Config (--print-config).

#include <nlohmann/json.hpp>

#include "src/config/config.h"
#include "src/config/meta.h"

namespace qel::config {

namespace {

using Json = nlohmann::ordered_json;

template <typename T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Every URL is printed with its user information hidden: it can carry a
// password.
Json url_json(const std::optional<std::string>& url) {
  return url ? Json(meta::redact_url(*url)) : Json(nullptr);
}

Json registry_json(const qel::node::connectors::nydus::RegistryConfig& r) {
  Json j = Json::object();
  j["registry"] = meta::redact_url(r.registry);
  j["allow_insecure_http"] = r.allow_insecure_http;
  j["repository"] = r.repository;
  j["username"] = optional_json(r.username);
  j["password_file"] = optional_json(r.password_file);
  j["bearer_token_file"] = optional_json(r.bearer_token_file);
  j["auth_realm"] = optional_json(r.auth_realm);
  return j;
}

Json connectors_json(const qel::node::connectors::ConnectorsConfig& c) {
  const auto& n = c.nydus;
  Json nydus = Json::object();
  nydus["enabled"] = n.enabled;
  nydus["root_name"] = n.root_name;
  nydus["uid"] = n.uid;
  nydus["gid"] = n.gid;
  nydus["timeout_ms"] = n.timeout_ms;
  nydus["max_requests"] = n.max_requests;
  nydus["http_token_file"] = optional_json(n.http_token_file);
  Json sources = Json::object();
  for (const auto& [name, reg] : n.sources) sources[name] = registry_json(reg);
  nydus["sources"] = std::move(sources);
  Json j = Json::object();
  j["nydus"] = std::move(nydus);
  return j;
}

Json pipeline_json(const qel::node::read::admission::ReadPipelineLimits& p) {
  Json j = Json::object();
  j["max_rpcs"] = p.max_rpcs;
  j["max_reply_bytes"] = p.max_reply_bytes;
  j["max_disk_reads"] = p.max_disk_reads;
  j["max_batch_ops"] = p.max_batch_ops;
  j["max_pending"] = p.max_pending;
  j["task_timeout_ms"] = p.task_timeout_ms;
  return j;
}

Json external_json(const std::optional<DfsExternalBackendConfig>& e) {
  if (!e) return nullptr;
  Json j = Json::object();
  j["store_id"] = e->store_id;
  j["generation"] = e->generation;
  j["endpoint"] = meta::redact_url(e->endpoint);
  j["bucket"] = e->bucket;
  j["region"] = e->region;
  j["allow_http"] = e->allow_http;
  j["unsigned_payload"] = e->unsigned_payload;
  j["credentials_file"] = optional_json(e->credentials_file);
  if (e->cache) {
    Json cache = Json::object();
    cache["directory"] = e->cache->directory;
    cache["capacity_bytes"] = e->cache->capacity_bytes;
    cache["pending_bytes"] = e->cache->pending_bytes;
    cache["cache_large_write"] = e->cache->cache_large_write;
    j["cache"] = std::move(cache);
  } else {
    j["cache"] = nullptr;
  }
  return j;
}

}  // namespace

namespace meta {

// Null when absent, else the redacted URL.
nlohmann::ordered_json serialize_redacted_url(const std::optional<std::string>& url) {
  return url_json(url);
}

}  // namespace meta

qel_error::Result<std::string> Config::serialize() const {
  Json j = Json::object();
  j["connectors"] = connectors_json(connectors);
  j["dfs_read_parallelism"] = dfs_read_parallelism;
  j["dfs_read_stripe_bytes"] = dfs_read_stripe_bytes;
  j["dfs_read_cache_bytes"] = dfs_read_cache_bytes;
  j["id"] = id;
  j["grpc_listen"] = grpc_listen.text();
  j["rest_listen"] = rest_listen.text();
  j["meta_endpoint"] = url_json(meta_endpoint);
  j["meta_store"] = to_string(meta_store);
  j["meta_redis_url"] = meta::serialize_redacted_url(meta_redis_url);
  Json endpoints = Json::array();
  for (const auto& e : meta_etcd_endpoints) endpoints.push_back(meta::redact_url(e));
  j["meta_etcd_endpoints"] = std::move(endpoints);
  j["meta_etcd_max_request_bytes"] = meta_etcd_max_request_bytes;
  j["meta_store_prefix"] = meta_store_prefix;
  j["meta_record_max_bytes"] = meta_record_max_bytes;
  j["meta_batch_max_bytes"] = meta_batch_max_bytes;
  j["meta_wal_max_bytes"] = meta_wal_max_bytes;
  j["meta_checkpoint_wal_bytes"] = meta_checkpoint_wal_bytes;
  j["meta_checkpoint_wal_records"] = meta_checkpoint_wal_records;
  j["meta_checkpoint_interval_ms"] = meta_checkpoint_interval_ms;
  j["meta_wal_segment_bytes"] = meta_wal_segment_bytes;
  j["meta_request_retention_ms"] = meta_request_retention_ms;
  j["meta_request_outcomes_max"] = meta_request_outcomes_max;
  j["meta_request_bytes_max"] = meta_request_bytes_max;
  j["meta_watch_events_max"] = meta_watch_events_max;
  j["meta_watch_bytes_max"] = meta_watch_bytes_max;
  j["meta_watch_retention_ms"] = meta_watch_retention_ms;
  j["allow_volatile_meta"] = allow_volatile_meta;
  j["ownerfs_mkdir_load_balance"] = ownerfs_mkdir_load_balance;
  j["peer_endpoint"] = url_json(peer_endpoint);
  j["advertise_endpoint"] = url_json(advertise_endpoint);
  j["tls_encryption_enabled"] = tls_encryption_enabled;
  j["tls_ca_certificate"] = optional_json(tls_ca_certificate);
  j["tls_identity_certificate"] = optional_json(tls_identity_certificate);
  j["tls_identity_private_key"] = optional_json(tls_identity_private_key);
  j["tls_server_name"] = optional_json(tls_server_name);
  Json trusted = Json::object();
  for (const auto& [node, path] : trusted_node_certs) trusted[node] = path;
  j["trusted_node_certs"] = std::move(trusted);
  j["ownerfs"] = ownerfs;
  j["dfs"] = dfs;
  j["data_mode"] = to_string(data_mode);
  j["rdma_device"] = optional_json(rdma_device);
  j["data_dir"] = data_dir;
  j["uds_path"] = uds_path;
  j["ownerfs_mount"] = optional_json(ownerfs_mount);
  j["experimental_ownerfs_workspace_bind"] = experimental_ownerfs_workspace_bind;
  if (ownerfs_workspace_bind) {
    Json bind = Json::object();
    bind["workspace"] = ownerfs_workspace_bind->workspace;
    j["ownerfs_workspace_bind"] = std::move(bind);
  } else {
    j["ownerfs_workspace_bind"] = nullptr;
  }
  j["ownerfs_workspace_egress_root"] = optional_json(ownerfs_workspace_egress_root);
  if (outlet) {
    Json o = Json::object();
    o["public_root"] = outlet->public_root;
    o["import_root"] = outlet->import_root;
    o["mirror_interval_ms"] = outlet->mirror_interval_ms;
    o["users_root"] = outlet->users_root;
    o["mount_options"] = outlet->mount_options;
    o["nfs_addr"] = outlet->nfs_addr;
    j["outlet"] = std::move(o);
  } else {
    j["outlet"] = nullptr;
  }
  j["dfs_mount"] = optional_json(dfs_mount);
  j["fuse_threads"] = fuse_threads;
  j["fuse_clone_fd"] = fuse_clone_fd;
  j["fuse_workers"] = fuse_workers;
  j["fuse_max_tasks"] = fuse_max_tasks;
  j["dfs_read_pipeline"] = pipeline_json(dfs_read_pipeline);
  j["fuse_max_readahead_bytes"] = fuse_max_readahead_bytes;
  j["dfs_version_cache_entries"] = dfs_version_cache_entries;
  j["dfs_version_cache_bytes"] = dfs_version_cache_bytes;
  j["dfs_outboard_work_wait_ms"] = dfs_outboard_work_wait_ms;
  j["dfs_catalog_commit_queue"] = dfs_catalog_commit_queue;
  j["dfs_write_queue_bytes"] = dfs_write_queue_bytes;
  j["dfs_dirty_budget_bytes"] = dfs_dirty_budget_bytes;
  j["dfs_write_timeout_ms"] = dfs_write_timeout_ms;
  j["dfs_gc_grace_ms"] = dfs_gc_grace_ms;
  j["dfs_unpublished_descriptors"] = dfs_unpublished_descriptors;
  j["dfs_upload_inflight_chunks"] = dfs_upload_inflight_chunks;
  j["dfs_background_commit_ms"] = dfs_background_commit_ms;
  j["dfs_sidecar_install_queue"] = dfs_sidecar_install_queue;
  j["dfs_external_gc_list_pages_per_pass"] = dfs_external_gc_list_pages_per_pass;
  j["dfs_fetch_max_inflight_objects"] = dfs_fetch_max_inflight_objects;
  j["dfs_readahead_max_bytes"] = dfs_readahead_max_bytes;
  j["dfs_peer_serve_resident_objects"] = dfs_peer_serve_resident_objects;
  j["dfs_peer_serve_payload_bytes"] = dfs_peer_serve_payload_bytes;
  j["dfs_peer_serve_wait_ms"] = dfs_peer_serve_wait_ms;
  j["dfs_scrub_bytes_per_second"] = dfs_scrub_bytes_per_second;
  j["dfs_scrub_start_delay_seconds"] = dfs_scrub_start_delay_seconds;
  j["dfs_scrub_round_interval_seconds"] = dfs_scrub_round_interval_seconds;
  j["dfs_external_backend"] = external_json(dfs_external_backend);
  if (dfs_peer_cache) {
    Json p = Json::object();
    p["directory"] = dfs_peer_cache->directory;
    p["capacity_bytes"] = dfs_peer_cache->capacity_bytes;
    j["dfs_peer_cache"] = std::move(p);
  } else {
    j["dfs_peer_cache"] = nullptr;
  }
  j["dfs_write_buffer_idle_bytes"] = dfs_write_buffer_idle_bytes;
  j["dfs_desired_copies"] = dfs_desired_copies;
  j["dfs_sync_required_copies"] = dfs_sync_required_copies;
  j["dfs_min_distinct_nodes"] = dfs_min_distinct_nodes;
  j["dfs_min_distinct_failure_domains"] = dfs_min_distinct_failure_domains;
  j["dfs_local_copy"] = to_string(dfs_local_copy);
  j["dfs_replica_failure_policy"] = to_string(dfs_replica_failure_policy);
  j["dfs_min_degraded_copies"] = dfs_min_degraded_copies;
  j["dfs_read_max_ops_per_batch"] = dfs_read_max_ops_per_batch;
  j["dfs_read_max_inflight_bytes"] = dfs_read_max_inflight_bytes;
  j["dfs_source_cache_max_ms"] = dfs_source_cache_max_ms;
  j["dfs_source_lookahead_chunks"] = dfs_source_lookahead_chunks;
  j["dfs_source_cache_bytes"] = dfs_source_cache_bytes;
  j["dfs_read_diagnostics_enabled"] = dfs_read_diagnostics_enabled;
  j["dfs_read_crc_mode"] = to_string(dfs_read_crc_mode);
  j["timeout_ms"] = timeout_ms;
  j["log_level"] = log_level;
  j["trace_enabled"] = trace_enabled;
  j["trace_endpoint"] = meta::redact_url(trace_endpoint);
  j["trace_sample_ratio"] = trace_sample_ratio;
  try {
    return j.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return qel_error::fail(qel_error::code::CONFIG_INVALID,
                           "path contains invalid UTF-8 characters");
  }
}

}  // namespace qel::config
