#pragma once
// The metadata log on one Redis server.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "lib/error/error.h"
#include "src/meta/store/journal/meta_log.h"
#include "src/runtime/executor/executor.h"

namespace qel::meta::store::redis_log {

inline constexpr std::uint64_t kRedisCheckpointLimit = 1073741824;

struct RedisLogSettings {
  std::string url;
  std::string prefix;
  std::uint64_t record_max = 0;
  std::uint64_t batch_max = 0;
  std::uint64_t wal_max = 0;
  // Bounds of the service; the defaults are the product's.
  std::chrono::milliseconds connect_limit{1000};
  std::chrono::milliseconds reply_limit{500};
  std::chrono::steady_clock::duration call_deadline = std::chrono::seconds(30);
  // Size of one checkpoint chunk and one staged part; tests lower it to
  // stage small records.
  std::uint64_t chunk_bytes = 8388608;
};

// Connects, verifies the server's persistence settings and the expiry of
// the fixed keys, and opens the log. Runs on `executor` (the runtime).
asio::awaitable<qel_error::Result<std::shared_ptr<journal::MetaLog>>> open_redis(
    qel::runtime::Executor executor, RedisLogSettings settings);

}  // namespace qel::meta::store::redis_log
