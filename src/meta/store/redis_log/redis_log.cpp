/*
 * Opens the metadata log over Redis by connecting and checking a RedisService, building a KvLog on
 * top of it and returning that log as a journal::MetaLog, with the error of either step passed on.
 */
#include "src/meta/store/redis_log/redis_log.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "src/meta/store/kv_log/kv_log.h"
#include "src/meta/store/redis_log/redis_service.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::store::redis_log {

using qel_error::Result;

namespace {
asio::awaitable<Result<std::shared_ptr<journal::MetaLog>>> open_on(Strand strand,
                                                                   RedisLogSettings s) {
  using R = Result<std::shared_ptr<journal::MetaLog>>;
  auto service = co_await RedisService::connect(strand, s.url, s.prefix, s.connect_limit,
                                                s.reply_limit, s.chunk_bytes);
  if (!service) co_return R(std::unexpected(service.error()));
  // The values fill the options by position, so their order here must follow the order of the
  // struct's fields.
  kv_log::KvLogOptions options{s.record_max, s.batch_max, s.wal_max, kRedisCheckpointLimit};
  auto log = co_await kv_log::KvLog<RedisService>::open(std::move(*service), options, strand,
                                                        s.call_deadline);
  if (!log) co_return R(std::unexpected(log.error()));
  co_return std::shared_ptr<journal::MetaLog>(std::move(*log));
}
}  // namespace

asio::awaitable<Result<std::shared_ptr<journal::MetaLog>>> open_redis(
    qel::runtime::Executor executor, RedisLogSettings settings) {
  auto strand = asio::make_strand(qel::runtime::unwrap(executor));
  // Spawning on the strand makes the whole opening run there, while the caller resumes on its own
  // executor once it completes.
  co_return co_await asio::co_spawn(strand, open_on(strand, std::move(settings)),
                                    asio::use_awaitable);
}

}  // namespace qel::meta::store::redis_log
