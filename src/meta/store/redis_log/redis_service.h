/*
 * Declares the service that a KvLog drives to keep its data in Redis. An instance comes only from
 * connect(), which returns it once the server has passed the probe. Its commands then share the
 * connection in slot_, which is opened on demand under slot_mu_ and replaced after a transport
 * failure.
 */
#pragma once
// The key-value service of the metadata log on one Redis server: one
// shared multiplexed connection, fenced writes as server-side scripts.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/meta/store/kv_log/service.h"
#include "src/meta/store/redis_log/connection.h"

namespace qel::meta::store::redis_log {

using kv_log::Bytes;
using kv_log::Call;

class RedisService {
 public:
  static constexpr std::string_view kName = "redis";
  static constexpr std::uint64_t kChunkBytes = 8388608;
  static constexpr std::uint64_t kAppendBudget = 268435456;

  // Parses the URL and verifies the server; nothing is written.
  static asio::awaitable<qel_error::Result<std::shared_ptr<RedisService>>> connect(
      Strand strand, std::string url, std::string prefix, std::chrono::milliseconds connect_limit,
      std::chrono::milliseconds reply_limit, std::uint64_t chunk_bytes = kChunkBytes);

  std::uint64_t chunk_bytes() const { return chunk_bytes_; }
  std::uint64_t append_budget() const { return kAppendBudget; }

  // Declares the service calls, such as append() and frames(), that redis_service.cpp defines.
  QEL_KV_LOG_SERVICE_CALLS;

  std::string key(std::string_view name) const;
  std::string pattern(std::string_view suffix) const;

 private:
  // Opens no connection. Members are initialised in the order they are declared, so strand_ must
  // stay above slot_mu_, which is built from it.
  RedisService(Strand strand, RedisParams params, std::string prefix,
               std::chrono::milliseconds connect_limit, std::chrono::milliseconds reply_limit)
      : strand_(strand),
        params_(std::move(params)),
        prefix_(std::move(prefix)),
        connect_limit_(connect_limit),
        reply_limit_(reply_limit),
        slot_mu_(strand_) {}

  Call<void> probe();
  Call<std::shared_ptr<Connection>> connection();
  qel_error::Error reset(const Failure& failure);
  Call<Reply> query(std::vector<std::string> args);
  Call<std::vector<std::string>> scan(std::string pattern);
  Call<void> unlink(std::vector<std::string> keys);
  Call<std::optional<Bytes>> get(std::string key);

  Strand strand_;
  RedisParams params_;
  std::string prefix_;
  std::chrono::milliseconds connect_limit_;
  std::chrono::milliseconds reply_limit_;
  kv_log::AsyncMutex slot_mu_;
  // Null until the first command and again after a transport failure.
  std::shared_ptr<Connection> slot_;
  // Set by connect() before the service is handed out.
  std::uint64_t chunk_bytes_ = kChunkBytes;
};

}  // namespace qel::meta::store::redis_log
