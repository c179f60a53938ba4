#include "src/node/fault/lease_keeper.h"

#include "lib/logging/logging.h"
#include "src/node/bridge/bridge.h"
#include "src/runtime/services.h"

namespace qel::node::fault::lease_keeper {

bool should_renew(const qel::dfs::WriteLease& lease, const qel::clock::Clock& clock) {
  std::uint64_t due = 0;
  if (__builtin_add_overflow(qel::clock::now_unix_ms(clock), kRenewalMarginMs, &due))
    due = ~std::uint64_t{0};
  return due >= lease.expires_at_unix_ms;
}

asio::awaitable<qel_error::Status> LeaseKeeper::run(
    Pass pass, qel::runtime::ShutdownReceiver shutdown,
    std::shared_ptr<const qel::clock::Clock> clock) {
  constexpr auto kTick = std::chrono::seconds(1);
  auto next = clock->steady_now();
  for (;;) {
    if (shutdown.value()) co_return qel_error::Status{};
    if (clock->steady_now() < next) {
      auto sleeping = qel::runtime::sleep_until_or_shutdown(next, *clock, shutdown);
      if (co_await std::move(sleeping)) co_return qel_error::Status{};
    }
    next += kTick;
    auto step = [pass] { return pass(); };
    auto running = qel::node::bridge::offload(std::move(step));
    auto joined = co_await std::move(running);
    if (!joined) {
      QEL_LOG(qel_logging::Level::Warn, "dfs.writer_renewal_worker_failed",
              {"error", joined.error().what});
    } else if (!*joined) {
      QEL_LOG(qel_logging::Level::Warn, "dfs.writer_renewal_retry",
              {"error", joined->error().display()});
    }
  }
}

void LeaseKeeper::start(Pass pass, qel::runtime::Services& services,
                        std::shared_ptr<const qel::clock::Clock> clock) {
  auto loop = [](Pass p, qel::runtime::ShutdownReceiver shutdown,
                 std::shared_ptr<const qel::clock::Clock> c) -> qel::runtime::Services::Task {
    auto running = LeaseKeeper::run(std::move(p), std::move(shutdown), std::move(c));
    co_return co_await std::move(running);
  };
  services.spawn(loop(std::move(pass), services.subscribe(), std::move(clock)));
}

}  // namespace qel::node::fault::lease_keeper
