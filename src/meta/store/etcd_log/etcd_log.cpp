/*
 * Opens the metadata log on etcd. open_etcd puts the whole opening on a new strand, and open_on
 * then checks the settings, connects the service, asks for the quota and hands the service to
 * KvLog, which keeps using the same strand. A bad setting, a failed connect or a failed open ends
 * the opening with an error, whereas quota trouble is just logged.
 */
#include "src/meta/store/etcd_log/etcd_log.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/logging/logging.h"
#include "src/meta/store/etcd_log/etcd_service.h"
#include "src/meta/store/kv_log/kv_log.h"

namespace qel::meta::store::etcd_log {

using qel_error::Result;

namespace {
asio::awaitable<Result<std::shared_ptr<journal::MetaLog>>> open_on(kv_log::Strand strand,
                                                                   EtcdLogSettings s) {
  using R = Result<std::shared_ptr<journal::MetaLog>>;
  // The bound itself is refused too: 131073 is the smallest accepted size.
  if (s.max_request <= 131072) {
    co_return R(qel_error::fail(qel_error::code::CONFIG_INVALID,
                                "meta_etcd_max_request_bytes is too small"));
  }
  auto service = EtcdService::connect(s.endpoints, s.prefix, s.max_request);
  if (!service) co_return R(std::unexpected(service.error()));
  kv_log::KvLogOptions options{s.record_max, s.batch_max, s.wal_max, kEtcdCheckpointLimit};
  auto quota = co_await kv_log::timed<std::optional<std::uint64_t>>(
      "open", (*service)->quota_bytes(), s.call_deadline);
  if (!quota) {
    QEL_LOG(qel_logging::Level::Warn, "meta.log.etcd_quota_unknown",
            {"error", quota.error().display()});
  } else if (*quota) {
    // A reply without a quota value skips this check and logs nothing; the warning above is for a
    // failed call.
    if (auto warning = kv_log::etcd_quota_warning(**quota, options)) {
      QEL_LOG(qel_logging::Level::Warn, "meta.log.etcd_quota_low", {"detail", *warning});
    }
  }
  // The service is moved into the log, so the quota has to be asked for earlier.
  auto log = co_await kv_log::KvLog<EtcdService>::open(std::move(*service), options, strand,
                                                       s.call_deadline);
  if (!log) co_return R(std::unexpected(log.error()));
  co_return std::shared_ptr<journal::MetaLog>(std::move(*log));
}
}  // namespace

asio::awaitable<Result<std::shared_ptr<journal::MetaLog>>> open_etcd(asio::any_io_executor executor,
                                                                     EtcdLogSettings settings) {
  auto strand = asio::make_strand(executor);
  co_return co_await asio::co_spawn(strand, open_on(strand, std::move(settings)),
                                    asio::use_awaitable);
}

}  // namespace qel::meta::store::etcd_log
