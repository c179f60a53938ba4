#pragma once
// The metadata server's metric families of DFS garbage collection and the
// repair patrol, with the two clocks behind the generation age and the stall
// warning. Every family is a shared handle updated atomically; the clocks
// are each behind their own mutex.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/clock/clock.h"
#include "lib/metrics/metrics.h"
#include "src/dfs/gc_records.h"
#include "src/meta/store/engine/meta_store.h"

namespace qel::meta::dfs::gc::metrics {

class GcMetrics {
 public:
  explicit GcMetrics(std::shared_ptr<const clock::Clock> clock);

  // Registers the nineteen families in their fixed order; stops at the
  // first refusal.
  std::expected<void, qel_metrics::MetricsError> register_in(qel_metrics::Registry& registry) const;

  // Generation gauges and the generation clock.
  void observe(const qel::dfs::gc::GcState& state);
  // Restarts the collection clock; the stall gauge goes to 0.
  void observe_collected();
  // The stall gauge; true when this stall crossed 60 s now (and "dfs.gc_stalled" was logged).
  bool observe_stall();

  // Sets a gauge to an unsigned value, capped at the largest signed one.
  static void set(const qel_metrics::Gauge& g, std::uint64_t v);

  qel_metrics::Gauge generation, waiting_nodes, pending_chunks, generation_age_seconds;
  qel_metrics::Counter dropped_nodes_total, retired_references_total, passes_total, attempts_total,
      conflicts_total, exhausted_passes_total;
  qel_metrics::Histogram pass_duration_seconds, generation_duration_seconds;
  qel_metrics::Gauge live_references, retired_reference_records, planned_entities;
  qel_metrics::Counter repair_placements_checked_total;
  qel_metrics::Gauge dead_keys, stalled_seconds;
  qel_metrics::Counter rejected_batches_total;

 private:
  struct GenerationClock {
    std::uint64_t generation = 0;
    std::optional<std::chrono::steady_clock::time_point> since;
  };
  std::shared_ptr<const clock::Clock> clock_;
  std::mutex generation_mu_;
  GenerationClock generation_clock_;
  std::mutex collection_mu_;
  std::optional<std::chrono::steady_clock::time_point> collection_clock_;
};

// Seconds between two instants as a real number, 0 when `to` is earlier.
double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to);

}  // namespace qel::meta::dfs::gc::metrics
