/*
 * Two long-lived coroutines do the work here. The tick loop gathers the events that are due,
 * handles one of them per round and otherwise sleeps until the next due time, a pressure signal or
 * shutdown. The blocking DFS calls go through `offload` and are awaited in place, so two runs of
 * one loop never overlap. Errors of a pass or a housekeeping run are logged and the loop goes on,
 * while the local API watch returns its error and ends.
 */
#include "src/node/background/background.h"

#include <algorithm>
#include <random>

#include "lib/logging/logging.h"
#include "src/node/bridge/bridge.h"

namespace qel::node::background {

namespace {

using qel_error::Error;
using qel_error::Result;
using namespace std::chrono_literals;

// Indexed by the numeric values of `Trigger` and `Outcome`, so the order must follow the enums:
// `Outcome::Error` is 2 and picks "error".
constexpr std::string_view kTriggers[] = {"notify", "timer"};
constexpr std::string_view kOutcomes[] = {"committed", "idle", "error", "skipped"};

// One writeback wake-up of `trigger`.
asio::awaitable<void> writeback(const DfsBackgroundTickInputs& in, Trigger trigger) {
  auto dfs = in.dfs;
  if (trigger == Trigger::Notify) {
    auto ready = dfs->writeback_ready();
    // Only a clear "no work" skips the pass. If the check itself fails, the pass runs and its own
    // result is recorded.
    if (ready && !*ready) {
      in.metrics.record(trigger, Outcome::Skipped);
      co_return;
    }
  }
  auto pass = [dfs, trigger] {
    return trigger == Trigger::Notify ? dfs->progress_writeback() : dfs->writeback_pending();
  };
  auto joined = co_await qel::node::bridge::offload(std::move(pass));
  // Two results are nested: the outer one says whether the worker finished the job, the inner one
  // is the DFS's answer. An outer failure is logged and counted under no outcome.
  if (!joined) {
    QEL_LOG(qel_logging::Level::Warn, "dfs.native_write_worker_failed",
            {"error", joined.error().what});
    co_return;
  }
  if (!*joined) {
    in.metrics.record(trigger, Outcome::Error);
    QEL_LOG(qel_logging::Level::Warn, "dfs.native_write_retry",
            {"error", joined->error().display()});
  } else if (**joined == 0) {
    in.metrics.record(trigger, Outcome::Idle);
  } else {
    in.metrics.record(trigger, Outcome::Committed);
    QEL_LOG(qel_logging::Level::Debug, "dfs.native_write_progress",
            {"timer_due", trigger == Trigger::Timer}, {"count", **joined});
  }
}

asio::awaitable<void> housekeeping(const DfsBackgroundTickInputs& in) {
  auto dfs = in.dfs;
  auto run = [dfs] {
    // The order must match `events` below, because counts are matched to names by position.
    DrainJob jobs[] = {
        [dfs] { return dfs->retry_pending_remote_releases(kReleaseRetryBudget); },
        [dfs] { return dfs->reap_expired_peer_owner_handles(); },
        [dfs] { return dfs->reap_expired_peer_lock_sessions(); },
    };
    return drain_all(jobs);
  };
  auto joined = co_await qel::node::bridge::offload(std::move(run));
  if (!joined) {
    QEL_LOG(qel_logging::Level::Warn, "dfs.background_worker_failed",
            {"error", joined.error().what});
    co_return;
  }
  // `drain_all` gives either counts or an error, so one failed job leaves the other jobs' counts
  // unlogged for this run, although they ran.
  if (!*joined) {
    QEL_LOG(qel_logging::Level::Warn, "dfs.background_retry", {"error", joined->error().display()});
    co_return;
  }
  const char* events[] = {"dfs.remote_releases_retried", "dfs.peer_owner_handles_reaped",
                          "dfs.peer_lock_sessions_reaped"};
  // Counts of 0 stay silent: {0, 4, 0} logs only the owner handles, with 4.
  for (std::size_t i = 0; i < 3 && i < (*joined)->size(); ++i) {
    if ((**joined)[i] != 0) QEL_LOG(qel_logging::Level::Info, events[i], {"count", (**joined)[i]});
  }
}

}  // namespace

Result<std::vector<std::uint64_t>> drain_all(std::span<DrainJob> jobs) {
  std::vector<std::uint64_t> counts;
  std::optional<Error> first;
  for (auto& job : jobs) {
    auto r = job();
    // With results 3, error A, error B the loop builds {3, 0, 0} and keeps A; the function then
    // returns A and the counts are dropped.
    counts.push_back(r ? *r : 0);
    if (!r && !first) first = r.error();
  }
  if (first) return std::unexpected(std::move(*first));
  return counts;
}

std::expected<WritebackPassMetrics, qel_metrics::MetricsError> WritebackPassMetrics::build(
    qel_metrics::Registry& registry) {
  WritebackPassMetrics m;
  m.passes = qel_metrics::CounterFamily::create(
      "qel_dfs_writeback_passes_total",
      "DFS background writeback passes by trigger and outcome; skipped wakeups ran no pass.",
      {"trigger", "outcome"});
  // Asking for each label pair once creates its series, 2 triggers times 4 outcomes, so that they
  // are exported as 0 before the first pass.
  for (auto t : kTriggers) {
    for (auto o : kOutcomes) (void)m.passes.with_labels({t, o});
  }
  QEL_METRICS_TRY(qel_metrics::register_collector(registry, m.passes));
  return m;
}

void WritebackPassMetrics::record(Trigger trigger, Outcome outcome) const {
  passes
      .with_labels({kTriggers[static_cast<std::size_t>(trigger)],
                    kOutcomes[static_cast<std::size_t>(outcome)]})
      .inc();
}

qel::runtime::Services::Task run_dfs_background_tick(DfsBackgroundTickInputs in,
                                                     qel::runtime::ShutdownReceiver flag) {
  const auto& clock = *in.clock;
  // Both intervals' immediate first ticks are taken at start.
  auto next_housekeeping = clock.steady_now() + kHousekeepingInterval;
  auto next_writeback = clock.steady_now() + in.writeback_period;
  std::minstd_rand order(
      static_cast<unsigned>(clock.steady_now().time_since_epoch().count() & 0x7fffffff));
  enum Event { Notify, Timer, Housekeeping };
  const std::shared_ptr<const qel::runtime::Notifier> changes =
      in.pressure ? in.pressure->changes() : nullptr;
  for (;;) {
    if (flag.value()) co_return qel_error::Status{};
    // Read before the signal is taken: a signal after this wakes the wait.
    const std::uint64_t seen = changes ? changes->version() : 0;
    const auto now = clock.steady_now();
    std::vector<Event> ready;
    if (in.pressure) {
      // `take` clears the signal, so this round must either handle it or raise it again. Notify is
      // pushed first, which lets the check on `front()` below find it.
      if (in.pressure->take()) ready.push_back(Notify);
      if (now >= next_writeback) ready.push_back(Timer);
    }
    if (now >= next_housekeeping) ready.push_back(Housekeeping);
    if (ready.empty()) {
      // The pressure signal and the flag wake the wait at once, the next
      // due time on the injected clock ends it.
      auto due = next_housekeeping;
      if (in.pressure) due = std::min(due, next_writeback);
      if (changes) {
        co_await qel::runtime::wait_change_or_shutdown(*changes, seen, flag, due, clock);
      } else {
        (void)co_await qel::runtime::sleep_until_or_shutdown(due, clock, flag);
      }
      continue;
    }
    // Several ready at once: a random one, so none starves. A pressure
    // signal not handled now is kept for the next round.
    const Event e = ready[order() % ready.size()];
    // Timer and Housekeeping need no such step: their due times stay in the past until their case
    // runs.
    if (e != Notify && ready.front() == Notify) in.pressure->notify();
    switch (e) {
      case Notify:
        co_await writeback(in, Trigger::Notify);
        break;
      case Timer:
        // Set before the pass and from the current time, so missed periods are not made up: after
        // a 10 s gap with a 2 s period one pass runs, not five.
        next_writeback = clock.steady_now() + in.writeback_period;
        co_await writeback(in, Trigger::Timer);
        break;
      case Housekeeping:
        next_housekeeping = clock.steady_now() + kHousekeepingInterval;
        co_await housekeeping(in);
        break;
    }
  }
}

void start_dfs_background_tick(DfsBackgroundTickInputs inputs, qel::runtime::Services& services) {
  auto flag = services.subscribe();
  services.spawn(run_dfs_background_tick(std::move(inputs), std::move(flag)));
}

qel::runtime::Services::Task run_local_api_watch(std::function<bool()> finished,
                                                 std::shared_ptr<const qel::clock::Clock> clock,
                                                 qel::runtime::ShutdownReceiver flag) {
  for (;;) {
    const bool stop = co_await qel::runtime::sleep_or_shutdown(100ms, *clock, flag);
    // Tested before `finished`, so once the shutdown is seen, the server's end is no longer
    // reported as an error.
    if (stop) co_return qel_error::Status{};
    if (finished()) {
      co_return std::unexpected(Error::from_io_category(qel_error::IoCategory::Other,
                                                        "local SDK service exited unexpectedly"));
    }
  }
}

void start_local_api_watch(std::function<bool()> finished, qel::runtime::Services& services) {
  auto flag = services.subscribe();
  services.spawn(
      run_local_api_watch(std::move(finished), qel::clock::system_clock(), std::move(flag)));
}

}  // namespace qel::node::background
