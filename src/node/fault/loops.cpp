/*
 * Runs the reaper, repair and scrub work as coroutines spawned on the service set. The reaper and
 * repair loops wait on the injected clock, offload one blocking step to the pool, and choose the
 * next delay from its outcome. The scrub keeps its own loop and gets only a wait callback from
 * here. Shutdown is looked at during the waits, so a step already offloaded is awaited to its end
 * before a loop returns.
 */
#include "src/node/fault/loops.h"

#include <algorithm>

#include "lib/logging/logging.h"
#include "src/node/bridge/bridge.h"
#include "src/node/fault/repair.h"
#include "src/node/fault/scrub.h"
#include "src/node/gc/collect.h"
#include "src/runtime/notifier.h"
#include "src/runtime/services.h"

namespace qel::node::fault {

namespace {

using std::chrono::nanoseconds;

// Turns the answer round: true means the delay passed and work may go on, false means shutdown.
// Clock and receiver are held by reference, so the caller must keep both alive until the await
// ends.
asio::awaitable<bool> sleep_for(nanoseconds d, const qel::clock::Clock& clock,
                                const qel::runtime::ShutdownReceiver& shutdown) {
  auto sleeping = qel::runtime::sleep_or_shutdown(d, clock, shutdown);
  const bool stopped = co_await std::move(sleeping);
  co_return !stopped;
}

// Takes its clock and receiver by value so that the coroutine frame keeps them alive for
// sleep_for's references. A delay of zero or less does not suspend, but still reports shutdown.
asio::awaitable<bool> scrub_wait(nanoseconds d, std::shared_ptr<const qel::clock::Clock> clock,
                                 qel::runtime::ShutdownReceiver shutdown) {
  if (d <= nanoseconds(0)) co_return !shutdown.value();
  auto sleeping = sleep_for(d, *clock, shutdown);
  co_return co_await std::move(sleeping);
}

asio::awaitable<qel_error::Status> scrub_task(std::shared_ptr<scrub::ScrubService> service,
                                              qel::runtime::ShutdownReceiver shutdown,
                                              std::shared_ptr<const qel::clock::Clock> clock) {
  scrub::Wait wait = [clock, shutdown](nanoseconds d) { return scrub_wait(d, clock, shutdown); };
  auto running = service->run(std::move(wait));
  co_return co_await std::move(running);
}

asio::awaitable<qel_error::Result<void>> as_service(asio::awaitable<qel_error::Status> task) {
  auto out = co_await std::move(task);
  co_return out;
}

}  // namespace

// The first tick is due at once, since next_tick starts at the current time. A tick runs
// collect_once, a release wake-up only flush_references.
asio::awaitable<qel_error::Status> reaper_loop(std::shared_ptr<qel::node::gc::Collector> collector,
                                               qel::runtime::ShutdownReceiver shutdown,
                                               std::shared_ptr<const qel::clock::Clock> clock,
                                               ReaperTiming timing) {
  auto next_tick = clock->steady_now();
  for (;;) {
    // Whichever comes first: shutdown, a tick, or the release-wanted wake.
    // The wait wakes on shutdown and on the wake-up, and ends when the tick
    // is due on the injected clock.
    bool tick = false;
    for (;;) {
      // The version is read before the flags are checked. A release that arrives between the check
      // and the wait then differs from `seen`, so the wait does not sleep through it.
      const std::uint64_t seen =
          collector ? collector->references().release_wanted_changes().version() : 0;
      if (shutdown.value()) co_return qel_error::Status{};
      const auto now = clock->steady_now();
      if (now >= next_tick) {
        tick = true;
        break;
      }
      // A due tick is tested first, so a pending release request stays untaken then and can cause
      // a flush on the next turn.
      if (collector && collector->references().take_release_wanted()) break;
      if (collector) {
        auto waiting = qel::runtime::wait_change_or_shutdown(
            collector->references().release_wanted_changes(), seen, shutdown, next_tick, *clock);
        co_await std::move(waiting);
      } else {
        auto sleeping = qel::runtime::sleep_until_or_shutdown(next_tick, *clock, shutdown);
        (void)co_await std::move(sleeping);
      }
    }
    // Steps from the planned time, not from now, so late passes do not shift the schedule; a flush
    // leaves it alone.
    if (tick) next_tick += timing.tick;
    auto pass = [collector, tick]() -> qel_error::Result<std::uint64_t> {
      if (!collector) return 0;
      return tick ? collector->collect_once() : collector->flush_references();
    };
    auto running = qel::node::bridge::offload(std::move(pass));
    auto joined = co_await std::move(running);
    // The outer result says whether the offloaded job ran, the inner one whether the pass
    // succeeded. Both failures are only logged, and the loop goes on.
    if (!joined) {
      QEL_LOG(qel_logging::Level::Warn, "dfs.gc_worker_failed", {"error", joined.error().what});
    } else if (!*joined) {
      QEL_LOG(qel_logging::Level::Warn, "dfs.gc_retry", {"error", joined->error().display()});
    } else if (**joined > 0) {
      QEL_LOG(qel_logging::Level::Info, "dfs.gc_collected", {"chunks", **joined});
      // More garbage is likely after a productive tick, so the next comes sooner: with the
      // defaults, a pass started at 0 s and finished at 0.2 s with chunks collected moves the next
      // tick from 5 s to 1.2 s.
      if (tick) next_tick = clock->steady_now() + timing.after_productive;
    }
  }
}

void start_reaper(std::shared_ptr<qel::node::gc::Collector> collector,
                  qel::runtime::Services& services, std::shared_ptr<const qel::clock::Clock> clock,
                  ReaperTiming timing) {
  services.spawn(as_service(
      reaper_loop(std::move(collector), services.subscribe(), std::move(clock), timing)));
}

asio::awaitable<qel_error::Status> repair_loop(std::shared_ptr<repair::ReplicationWorker> worker,
                                               qel::runtime::ShutdownReceiver shutdown,
                                               std::shared_ptr<const qel::clock::Clock> clock) {
  nanoseconds wait = std::chrono::seconds(1);
  for (;;) {
    auto sleeping = sleep_for(wait, *clock, shutdown);
    if (!co_await std::move(sleeping)) co_return qel_error::Status{};
    auto step = [worker] { return worker->run_once(); };
    auto running = qel::node::bridge::offload(std::move(step));
    auto joined = co_await std::move(running);
    // A job that fails to run on the pool ends this loop with an error, unlike a failed step,
    // which is retried after 1 s.
    if (!joined) co_return std::unexpected(joined.error().to_error());
    if (!*joined) {
      QEL_LOG(qel_logging::Level::Warn, "dfs.replication_task_retry",
              {"error", joined->error().display()});
      wait = std::chrono::seconds(1);
    } else if (std::holds_alternative<repair::Reported>(**joined)) {
      // A reported task suggests more are queued, so the next claim follows almost at once.
      wait = std::chrono::milliseconds(1);
    } else {
      wait = std::chrono::seconds(1);
    }
  }
}

void start_repair(std::shared_ptr<repair::ReplicationWorker> worker,
                  qel::runtime::Services& services,
                  std::shared_ptr<const qel::clock::Clock> clock) {
  services.spawn(
      as_service(repair_loop(std::move(worker), services.subscribe(), std::move(clock))));
}

void start_scrub(std::shared_ptr<scrub::ScrubService> service, qel::runtime::Services& services,
                 std::shared_ptr<const qel::clock::Clock> clock) {
  // The null test must come first, as config() is read through the pointer.
  if (!service || service->config().bytes_per_second == 0) return;
  services.spawn(
      as_service(scrub_task(std::move(service), services.subscribe(), std::move(clock))));
}

}  // namespace qel::node::fault
