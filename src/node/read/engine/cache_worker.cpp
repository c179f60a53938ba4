/*
 * Drives the cache reconciler from one coroutine until shutdown. Each turn of the loop tests the
 * flag, then runs a due pass, or else drains queued jobs, or else sleeps briefly. The blocking
 * work is offloaded and awaited before the next turn, which gives the reconciler the single caller
 * it needs.
 */
#include "src/node/read/engine/cache_worker.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/logging/logging.h"
#include "src/node/bridge/bridge.h"
#include "src/node/read/engine/engine.h"

namespace qel::node::read::engine {

namespace {

void worker_failed(const qel::node::bridge::JoinError& e) {
  qel_logging::correlated_logger().log(qel_logging::Level::Warn, "dfs.read_cache_worker_failed",
                                       {{"error", e.what}});
}

}  // namespace

asio::awaitable<qel_error::Result<void>> run_read_cache_worker(
    std::shared_ptr<const DfsReadEngine> engine, qel::runtime::ShutdownReceiver shutdown,
    std::chrono::milliseconds period) {
  auto runtime = engine->read_cache_runtime_handle();
  if (!runtime) co_return qel_error::Result<void>{};
  auto reconciler = std::make_shared<CacheReconciler>(runtime);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto& clock = engine->clock();
  auto next_pass = clock.steady_now();
  for (;;) {
    // Tested between steps, so a pass or install already under way finishes first.
    if (shutdown.value()) co_return qel_error::Result<void>{};
    const auto now = clock.steady_now();
    if (now >= next_pass) {
      // The closure shares ownership of the engine and the reconciler, which keeps both alive
      // while the pool runs it.
      auto pass = [engine, reconciler] {
        (void)reconciler->reconcile_pass(*engine);  // failures are logged by the pass
        return true;
      };
      auto step = qel::node::bridge::offload(pass);
      auto done = co_await std::move(step);
      if (!done) worker_failed(done.error());
      // Timed from the end of the pass: with a period of 1 s, a pass that takes 300 ms puts the
      // next start about 1.3 s after its own.
      next_pass = clock.steady_now() + period;
      continue;
    }
    if (runtime->queued() > 0) {
      auto install = [engine, reconciler] {
        reconciler->install_queued(*engine);
        return true;
      };
      auto step = qel::node::bridge::offload(install);
      auto done = co_await std::move(step);
      if (!done) worker_failed(done.error());
      continue;
    }
    // Waits in slices of at most 10 ms so that shutdown and new jobs are seen.
    const auto slice = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10),
                                                                     next_pass - now);
    timer.expires_after(slice);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
  }
}

}  // namespace qel::node::read::engine
