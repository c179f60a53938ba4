#pragma once
// Metadata-server settings: their resolution, the store target and the log
// limits, and the URL redaction of the printed form.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/error/error.h"
#include "src/config/types.h"

namespace qel::config {

struct Cli;
struct FileConfig;
struct Resolved;

namespace meta {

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

// The metadata-server settings that merge cannot pick alone: the WAL limit,
// whose default follows the merged backend. Cannot fail.
void resolve(const Cli& cli, const FileConfig& file, Resolved& out);

// The URL with its user information replaced by "***"; unchanged without
// "://" or without an "@" after it.
std::string redact_url(std::string_view url);

// CONFIG_INVALID "meta_redis_url is not a valid Redis URL: " and the
// parser's text, for a URL that did not parse. The URL may hold a password
// and, not having parsed, may lack "://": in the text every copy of the URL
// is shown with everything before its last "@" (after the scheme) hidden,
// and every copy of that user information alone is hidden as well.
qel_error::Error invalid_redis_url(std::string_view url, std::string_view parser_text);

}  // namespace meta
}  // namespace qel::config
