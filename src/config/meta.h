#pragma once
// Metadata-server settings: the merged MetaSettings, the store target and
// the log limits, and the URL redaction of the printed form.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/config/types.h"

namespace qel::config {

struct Cli;
struct FileConfig;

namespace meta {

struct MetaSettings {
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
};

// Limits of the metadata operation log.
struct MetaLogLimits {
  std::uint64_t record_max_bytes = 0;
  std::uint64_t batch_max_bytes = 0;
  std::uint64_t wal_max_bytes = 0;
  std::uint64_t wal_segment_bytes = 0;
  std::uint64_t batch_max_records = 64;
  bool operator==(const MetaLogLimits&) const = default;
};

struct MetaStoreLocal {
  bool operator==(const MetaStoreLocal&) const = default;
};
struct MetaStoreRedis {
  std::string url;
  std::string prefix;
  bool operator==(const MetaStoreRedis&) const = default;
};
struct MetaStoreEtcd {
  std::vector<std::string> endpoints;
  std::string prefix;
  std::uint64_t max_request_bytes = 0;
  bool operator==(const MetaStoreEtcd&) const = default;
};
// Local serves both "local-file" and "memory".
using MetaStoreTarget = std::variant<MetaStoreLocal, MetaStoreRedis, MetaStoreEtcd>;

// Flag, else file key, else default; the WAL limit's default follows the
// merged backend. Cannot fail.
MetaSettings resolve(const Cli& cli, const FileConfig& file);

// The URL with its user information replaced by "***"; unchanged without
// "://" or without an "@" after it.
std::string redact_url(std::string_view url);

}  // namespace meta
}  // namespace qel::config
