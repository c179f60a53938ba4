#include "src/config/meta.h"

#include "src/config/config.h"
#include "src/config/file_config.h"
#include "src/config/pick.h"

namespace qel::config {

namespace meta {

MetaSettings resolve(const Cli& cli, const FileConfig& file) {
  MetaSettings m;
  m.meta_store = pick(cli.meta_store, file.meta_store, MetaStoreBackend::LocalFile);
  m.meta_redis_url = pick_optional(cli.meta_redis_url, file.meta_redis_url);
  // A list on the command line replaces the file's list entirely.
  m.meta_etcd_endpoints =
      pick(cli.meta_etcd_endpoints, file.meta_etcd_endpoints, std::vector<std::string>{});
  m.meta_etcd_max_request_bytes =
      pick(cli.meta_etcd_max_request_bytes, file.meta_etcd_max_request_bytes, 1572864);
  m.meta_store_prefix = pick(cli.meta_store_prefix, file.meta_store_prefix, "qel/meta");
  m.meta_record_max_bytes = pick(cli.meta_record_max_bytes, file.meta_record_max_bytes, 67108864);
  m.meta_batch_max_bytes = pick(cli.meta_batch_max_bytes, file.meta_batch_max_bytes, 134217728);
  m.meta_wal_max_bytes =
      pick(cli.meta_wal_max_bytes, file.meta_wal_max_bytes,
           m.meta_store == MetaStoreBackend::Etcd ? 536870912ULL : 1073741824ULL);
  m.meta_checkpoint_wal_bytes =
      pick(cli.meta_checkpoint_wal_bytes, file.meta_checkpoint_wal_bytes, 134217728);
  m.meta_checkpoint_wal_records =
      pick(cli.meta_checkpoint_wal_records, file.meta_checkpoint_wal_records, 1000000);
  m.meta_checkpoint_interval_ms =
      pick(cli.meta_checkpoint_interval_ms, file.meta_checkpoint_interval_ms, 60000);
  m.meta_wal_segment_bytes =
      pick(cli.meta_wal_segment_bytes, file.meta_wal_segment_bytes, 67108864);
  m.meta_request_retention_ms =
      pick(cli.meta_request_retention_ms, file.meta_request_retention_ms, 86400000);
  m.meta_request_outcomes_max =
      pick(cli.meta_request_outcomes_max, file.meta_request_outcomes_max, 1000000);
  m.meta_request_bytes_max =
      pick(cli.meta_request_bytes_max, file.meta_request_bytes_max, 268435456);
  m.meta_watch_events_max = pick(cli.meta_watch_events_max, file.meta_watch_events_max, 1000000);
  m.meta_watch_bytes_max = pick(cli.meta_watch_bytes_max, file.meta_watch_bytes_max, 67108864);
  m.meta_watch_retention_ms =
      pick(cli.meta_watch_retention_ms, file.meta_watch_retention_ms, 3600000);
  m.allow_volatile_meta = pick(cli.allow_volatile_meta, file.allow_volatile_meta, false);
  m.ownerfs_mkdir_load_balance =
      pick(cli.ownerfs_mkdir_load_balance, file.ownerfs_mkdir_load_balance, false);
  return m;
}

std::string redact_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, scheme_end)) + "://***@" + std::string(rest.substr(at + 1));
}

}  // namespace meta

namespace {

qel_error::Error as_config_error(const qel_error::Error& inner) {
  return qel_error::Error::coded(qel_error::code::CONFIG_INVALID, inner.display());
}

}  // namespace

qel_error::Result<meta::MetaStoreTarget> Config::meta_store_target() const {
  const std::string& prefix = meta_store_prefix;
  bool prefix_ok = !prefix.empty() && prefix.size() <= 128 && !prefix.ends_with('/');
  for (char ch : prefix) {
    const auto c = static_cast<unsigned char>(ch);
    prefix_ok = prefix_ok && c >= 33 && c <= 126 && c != '*' && c != '?' && c != '[' && c != '\\' &&
                c != ']';
  }
  if (!prefix_ok) {
    return invalid(
        "meta_store_prefix must be 1..=128 printable ASCII bytes without spaces, *?[]\\ or a "
        "trailing /");
  }
  constexpr const char* kNeedsRemote =
      "meta_redis_url / meta_etcd_endpoints require meta_store = \"redis\" / \"etcd\"";
  constexpr const char* kEtcdOnly = "meta_etcd_endpoints is only valid with meta_store = \"etcd\"";
  constexpr const char* kRedisNeedsUrl = "meta_store = \"redis\" requires meta_redis_url";
  const bool local =
      meta_store == MetaStoreBackend::LocalFile || meta_store == MetaStoreBackend::Memory;
  const bool endpoints = !meta_etcd_endpoints.empty();
  if (!meta_redis_url) {
    if (local) {
      if (endpoints) return invalid(kNeedsRemote);
      return meta::MetaStoreLocal{};
    }
    if (meta_store == MetaStoreBackend::Redis) {
      return invalid(endpoints ? kEtcdOnly : kRedisNeedsUrl);
    }
    bool any_empty = false;
    for (const auto& e : meta_etcd_endpoints) any_empty = any_empty || e.empty();
    if (!endpoints || any_empty)
      return invalid("meta_store = \"etcd\" requires meta_etcd_endpoints");
    if (meta_etcd_max_request_bytes < 262144 || meta_etcd_max_request_bytes > 1073741824) {
      return invalid("meta_etcd_max_request_bytes must be 256KiB..=1GiB");
    }
    return meta::MetaStoreEtcd{meta_etcd_endpoints, prefix, meta_etcd_max_request_bytes};
  }
  if (local) return invalid(kNeedsRemote);
  if (meta_store == MetaStoreBackend::Etcd) {
    return invalid("meta_redis_url is only valid with meta_store = \"redis\"");
  }
  if (endpoints) return invalid(kEtcdOnly);
  if (meta_redis_url->empty()) return invalid(kRedisNeedsUrl);
  return meta::MetaStoreRedis{*meta_redis_url, prefix};
}

qel_error::Result<meta::MetaLogLimits> Config::meta_log_limits() const {
  if (meta_wal_segment_bytes > meta_wal_max_bytes) {
    return invalid("meta_wal_segment_bytes must not exceed meta_wal_max_bytes");
  }
  const std::uint64_t batch_room = meta_wal_max_bytes < 4096 ? 0 : meta_wal_max_bytes - 4096;
  const bool ok = meta_batch_max_bytes <= batch_room &&
                  meta_record_max_bytes <= meta_batch_max_bytes && meta_wal_segment_bytes >= 4352 &&
                  meta_record_max_bytes >= 256 && meta_record_max_bytes <= 4294967295ULL;
  if (!ok) {
    return std::unexpected(as_config_error(
        qel::meta::store::journal::invalid_log("invalid finite record/batch/WAL limits")));
  }
  return meta::MetaLogLimits{meta_record_max_bytes, meta_batch_max_bytes, meta_wal_max_bytes,
                             meta_wal_segment_bytes, 64};
}

qel_error::Result<qel::meta::store::journal::MaintenancePolicy> Config::meta_maintenance_policy()
    const {
  using qel::meta::store::journal::Millis;
  qel::meta::store::journal::MaintenancePolicy p;
  p.checkpoint_wal_bytes = meta_checkpoint_wal_bytes;
  p.checkpoint_wal_records = meta_checkpoint_wal_records;
  p.checkpoint_interval = Millis(meta_checkpoint_interval_ms);
  p.polling_period = std::min(p.checkpoint_interval, Millis(1000));
  p.first_wait_bound = Millis(30000);
  p.second_wait_bound = Millis(5000);
  auto r = p.validate();
  if (!r) return std::unexpected(as_config_error(r.error()));
  return r;
}

qel_error::Result<qel::meta::store::history::Limits> Config::meta_history_limits() const {
  using qel::meta::store::journal::Millis;
  qel::meta::store::history::Limits l;
  l.request_outcomes_max = meta_request_outcomes_max;
  l.request_bytes_max = meta_request_bytes_max;
  l.watch_events_max = meta_watch_events_max;
  l.watch_bytes_max = meta_watch_bytes_max;
  l.first_further_limit = 4096;
  l.second_further_limit = 1088;
  l.request_retention = Millis(meta_request_retention_ms);
  l.watch_retention = Millis(meta_watch_retention_ms);
  auto r = l.validate();
  if (!r) return std::unexpected(as_config_error(r.error()));
  return r;
}

}  // namespace qel::config
