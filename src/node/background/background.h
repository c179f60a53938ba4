#pragma once
// The node's small periodic services: the DFS background tick (writeback
// wake-ups and, every 5 s, the DFS housekeeping jobs), the watch over the
// local API server, and the drain-job runner both the tick's housekeeping
// and the shutdown drain use. Each service ends with success on shutdown.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "lib/metrics/metrics.h"
#include "src/runtime/notifier.h"
#include "src/runtime/services.h"
#include "src/runtime/shutdown_flag.h"

namespace qel::node::background {

// A one-shot job: a count, or an error.
using DrainJob = std::function<qel_error::Result<std::uint64_t>()>;

// Runs every job once, in order, even after a failure: the counts, or the
// first error (later errors are dropped). Blocking as its jobs are.
[[nodiscard]] qel_error::Result<std::vector<std::uint64_t>> drain_all(std::span<DrainJob> jobs);

enum class Trigger : std::uint8_t { Notify, Timer };
enum class Outcome : std::uint8_t { Committed, Idle, Error, Skipped };

// qel_dfs_writeback_passes_total{trigger, outcome}, all eight series from 0.
struct WritebackPassMetrics {
  qel_metrics::CounterFamily passes;

  static std::expected<WritebackPassMetrics, qel_metrics::MetricsError> build(
      qel_metrics::Registry& registry);
  static std::expected<WritebackPassMetrics, qel_metrics::MetricsError> register_in(
      qel_metrics::Registry& registry) {
    return registry.get_or_register<WritebackPassMetrics>();
  }
  void record(Trigger trigger, Outcome outcome) const;
};

// What the tick drives of the DFS. Every call but `writeback_ready` runs
// on the blocking pool; all may be called while FUSE threads use the DFS.
class BackgroundDfs {
 public:
  virtual ~BackgroundDfs() = default;
  // Whether a pressure-triggered pass has work. Non-blocking.
  [[nodiscard]] virtual qel_error::Result<bool> writeback_ready() = 0;
  // One pass; the number of inodes committed.
  [[nodiscard]] virtual qel_error::Result<std::uint64_t> progress_writeback() = 0;
  [[nodiscard]] virtual qel_error::Result<std::uint64_t> writeback_pending() = 0;
  // The housekeeping jobs; each the number of items handled.
  [[nodiscard]] virtual qel_error::Result<std::uint64_t> retry_pending_remote_releases(
      std::chrono::milliseconds budget) = 0;
  [[nodiscard]] virtual qel_error::Result<std::uint64_t> reap_expired_peer_owner_handles() = 0;
  [[nodiscard]] virtual qel_error::Result<std::uint64_t> reap_expired_peer_lock_sessions() = 0;
};

// Signalled by the native write pipeline when its budgets are under
// pressure; several signals before the tick looks count once. The node
// forwards both calls to the write pipeline's own signal.
class PressureNotification {
 public:
  PressureNotification() : changes_(std::make_shared<qel::runtime::Notifier>()) {}
  virtual ~PressureNotification() = default;
  virtual void notify() {
    pending_.store(true, std::memory_order_release);
    changes_->notify();
  }
  virtual bool take() { return pending_.exchange(false, std::memory_order_acq_rel); }
  // Moves on every signal: the tick waits on it, so a signal wakes it at
  // once. Read it before `take`, so that no signal between them is missed.
  virtual std::shared_ptr<const qel::runtime::Notifier> changes() const { return changes_; }

 private:
  std::atomic<bool> pending_{false};
  const std::shared_ptr<qel::runtime::Notifier> changes_;
};

inline constexpr std::chrono::seconds kHousekeepingInterval{5};
inline constexpr std::chrono::milliseconds kReleaseRetryBudget{250};

struct DfsBackgroundTickInputs {
  std::shared_ptr<BackgroundDfs> dfs;
  std::chrono::milliseconds writeback_period{1000};
  WritebackPassMetrics metrics;
  // Present when the DFS runs its native write pipeline; without it only
  // housekeeping runs.
  std::shared_ptr<PressureNotification> pressure;
  std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock();
};

// The tick's loop; ends with success when `flag` is raised. A pass or
// housekeeping run in flight always completes first.
qel::runtime::Services::Task run_dfs_background_tick(DfsBackgroundTickInputs inputs,
                                                     qel::runtime::ShutdownReceiver flag);
void start_dfs_background_tick(DfsBackgroundTickInputs inputs, qel::runtime::Services& services);

// Every 100 ms asks `finished`; when the local API server task has ended,
// fails with "local SDK service exited unexpectedly" (the node shuts down).
qel::runtime::Services::Task run_local_api_watch(std::function<bool()> finished,
                                                 std::shared_ptr<const qel::clock::Clock> clock,
                                                 qel::runtime::ShutdownReceiver flag);
void start_local_api_watch(std::function<bool()> finished, qel::runtime::Services& services);

}  // namespace qel::node::background
