/*
 * Turns the server's configuration into a running metadata store, or into an empty result when
 * nothing needs one. Limits, checkpoint policy and history limits are checked first, so a bad
 * value is reported before a backend is opened. One log is then opened for the chosen backend and
 * handed to the engine, which recovers from it. Errors travel back as values, and the first one
 * ends the opening. Blocking work moves to the blocking pool, while the etcd and Redis logs are
 * given the runtime executor.
 */
#include "src/meta/server/store_opening.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <variant>

#include "lib/logging/logging.h"
#include "src/config/config.h"
#include "src/meta/store/engine/store.h"
#include "src/meta/store/etcd_log/etcd_log.h"
#include "src/meta/store/journal/memory_log.h"
#include "src/meta/store/local_log/local_log.h"
#include "src/meta/store/policy/history_limits.h"
#include "src/meta/store/policy/maintenance_policy.h"
#include "src/meta/store/redis_log/connection.h"
#include "src/meta/store/redis_log/redis_log.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::server {

namespace code = qel_error::code;
using qel::config::MetaStoreBackend;
using qel_error::Result;
using store::journal::MetaLog;

namespace {

using LogResult = Result<std::shared_ptr<MetaLog>>;

// Maps the configured target and the shared log limits onto the etcd log's settings. The
// parameters are references and an asio awaitable does not start until it is awaited, so they must
// stay alive until this finishes; the caller awaits it in the same expression.
asio::awaitable<LogResult> open_etcd(const qel::config::meta::MetaStoreEtcd& target,
                                     const qel::config::meta::MetaLogLimits& limits,
                                     const StoreExecutors& executors) {
  store::etcd_log::EtcdLogSettings settings;
  settings.endpoints = target.endpoints;
  settings.prefix = target.prefix;
  settings.max_request = target.max_request_bytes;
  settings.record_max = limits.record_max_bytes;
  settings.batch_max = limits.batch_max_bytes;
  settings.wal_max = limits.wal_max_bytes;
  const asio::any_io_executor runtime = qel::runtime::unwrap(executors.runtime);
  co_return co_await store::etcd_log::open_etcd(runtime, std::move(settings));
}

asio::awaitable<LogResult> open_redis(const qel::config::meta::MetaStoreRedis& target,
                                      const qel::config::meta::MetaLogLimits& limits,
                                      const StoreExecutors& executors) {
  // Parsed here first: the parser's text may quote the URL, password and
  // all, and only the hiding form may reach a log or the exit message.
  std::string parser_text;
  // A URL that does not parse ends here, before it reaches open_redis.
  if (!store::redis_log::parse_redis_url(target.url, &parser_text)) {
    co_return LogResult(
        std::unexpected(qel::config::meta::invalid_redis_url(target.url, parser_text)));
  }
  store::redis_log::RedisLogSettings settings;
  settings.url = target.url;
  settings.prefix = target.prefix;
  settings.record_max = limits.record_max_bytes;
  settings.batch_max = limits.batch_max_bytes;
  settings.wal_max = limits.wal_max_bytes;
  co_return co_await store::redis_log::open_redis(executors.runtime, std::move(settings));
}

// The open call is synchronous and would hold up the thread it runs on, so it sits in a second
// coroutine spawned on the pool. That coroutine gets its own copies as parameters; the lambda
// captures nothing, since a coroutine does not keep its lambda's captures alive.
asio::awaitable<LogResult> open_local(std::string dir, store::local_log::LocalLogOptions options,
                                      asio::any_io_executor blocking) {
  // The local directory is opened on the blocking pool.
  auto body = [](std::string d, store::local_log::LocalLogOptions o,
                 asio::any_io_executor b) -> asio::awaitable<LogResult> {
    auto log = store::local_log::LocalLog::open_with_checkpoint_limits(
        d, o, store::local_log::LocalCheckpointLimits{}, b);
    if (!log) co_return LogResult(std::unexpected(log.error()));
    co_return LogResult(std::shared_ptr<MetaLog>(std::move(*log)));
  };
  auto task = body(std::move(dir), options, blocking);
  // The awaiting coroutine is suspended while the pool works and then resumes on its own executor.
  co_return co_await asio::co_spawn(blocking, std::move(task), asio::use_awaitable);
}

// Adds a separator only when one is missing: "/data" and "/data/" both give "/data/meta-store" for
// the name "meta-store". An empty directory gives the bare name, a relative path, rather than one
// at the filesystem root.
std::string join_path(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

// The configuration is held by reference and must outlive the await; the executors are passed by
// value. Success alone does not mean there is a store: the optional is empty when neither service
// is configured, so callers have to test both.
asio::awaitable<Result<std::optional<OpenedStore>>> open_configured_store(
    const qel::config::Config& config, StoreExecutors executors) {
  const asio::any_io_executor blocking = qel::runtime::unwrap(executors.blocking);
  using R = Result<std::optional<OpenedStore>>;
  if (!config.ownerfs && !config.dfs) co_return R(std::optional<OpenedStore>{});

  auto limits = config.meta_log_limits();
  if (!limits) co_return R(std::unexpected(limits.error()));
  auto policy = store::journal::configured_policy(config.meta_checkpoint_wal_bytes,
                                                  config.meta_checkpoint_wal_records,
                                                  config.meta_checkpoint_interval_ms);
  if (!policy) co_return R(std::unexpected(policy.error()));
  auto history = store::history::configured_limits(
      config.meta_request_outcomes_max, config.meta_request_bytes_max, config.meta_watch_events_max,
      config.meta_watch_bytes_max, config.meta_request_retention_ms,
      config.meta_watch_retention_ms);
  if (!history) co_return R(std::unexpected(history.error()));

  // Starts as an error, so a backend value that matches none of the cases is reported as a
  // configuration error.
  LogResult log = qel_error::fail(code::CONFIG_INVALID, "meta_store is not set");
  switch (config.meta_store) {
    case MetaStoreBackend::Redis:
    case MetaStoreBackend::Etcd: {
      auto target = config.meta_store_target();
      if (!target) co_return R(std::unexpected(target.error()));
      // Both cases share this code, so the type held by the variant picks the backend, not the
      // enum value. Only the prefix is logged, as a Redis URL can contain a password.
      if (const auto* etcd = std::get_if<qel::config::meta::MetaStoreEtcd>(&*target)) {
        QEL_LOG(qel_logging::Level::Info, "meta.store.etcd", {"prefix", etcd->prefix});
        log = co_await open_etcd(*etcd, *limits, executors);
      } else if (const auto* redis = std::get_if<qel::config::meta::MetaStoreRedis>(&*target)) {
        QEL_LOG(qel_logging::Level::Info, "meta.store.redis", {"prefix", redis->prefix});
        log = co_await open_redis(*redis, *limits, executors);
      } else {
        log = qel_error::fail(code::CONFIG_INVALID,
                              "meta_store = \"redis\" / \"etcd\" requires its target options");
      }
      break;
    }
    case MetaStoreBackend::LocalFile: {
      store::local_log::LocalLogOptions options{limits->record_max_bytes, limits->batch_max_bytes,
                                                limits->wal_max_bytes, limits->wal_segment_bytes,
                                                limits->batch_max_records};
      log = co_await open_local(join_path(config.data_dir, "meta-store"), options, blocking);
      break;
    }
    case MetaStoreBackend::Memory: {
      QEL_LOG(qel_logging::Level::Warn, "meta.store.memory_volatile");
      auto memory = store::journal::MemoryLog::create(
          limits->record_max_bytes, limits->batch_max_bytes, limits->wal_max_bytes, blocking);
      if (!memory) {
        log = std::unexpected(memory.error());
      } else {
        log = std::shared_ptr<MetaLog>(std::move(*memory));
      }
      break;
    }
  }
  // The cases leave their outcome in log, so this one check covers a failed open of any backend,
  // and log may be dereferenced after it.
  if (!log) co_return R(std::unexpected(log.error()));

  // (The process logger stamps every event above with the instance id.)
  store::engine::StoreOptions options;
  options.limits = *history;
  options.read_limits = store::read_view::ReadLimits{};
  options.policy = *policy;
  options.capture_limit = kCheckpointCeiling;
  options.clock = executors.clock;
  // The engine recovers on the calling thread: run it on the blocking pool.
  auto open = [](std::shared_ptr<MetaLog> l, store::engine::StoreOptions o) -> asio::awaitable<R> {
    auto s = store::engine::Store::open(std::move(l), std::move(o));
    if (!s) co_return R(std::unexpected(s.error()));
    co_return R(std::optional<OpenedStore>(OpenedStore{std::move(*s)}));
  };
  // The log and the options move into the coroutine's own frame, so it does not refer back to
  // locals of this function while it runs on a pool thread.
  auto task = open(std::move(*log), std::move(options));
  co_return co_await asio::co_spawn(blocking, std::move(task), asio::use_awaitable);
}

}  // namespace qel::meta::server
