#pragma once
// The metadata store's 21 metrics: retained history, the position of the
// published state, write-ahead log traffic and checkpoints. The handles are
// shared with the registry, so updates made here are what it exports.

#include <cstdint>
#include <expected>

#include "lib/metrics/metrics.h"

namespace qel::meta::store::state {
class State;
}

namespace qel::meta::store::metrics {

inline constexpr std::int64_t kGaugeMax = 9223372036854775807;
inline constexpr std::uint64_t kHistoryIndexBytes = 65536;

// An unsigned figure as a gauge shows it.
inline std::int64_t saturate(std::uint64_t v) {
  return v < static_cast<std::uint64_t>(kGaugeMax) ? static_cast<std::int64_t>(v) : kGaugeMax;
}

struct StoreMetrics {
  qel_metrics::Gauge requests_retained;
  qel_metrics::Gauge request_bytes;
  qel_metrics::Gauge events_retained;
  qel_metrics::Gauge event_bytes;
  qel_metrics::Gauge history_index_bytes;
  qel_metrics::Gauge revision;
  qel_metrics::Gauge log_sequence;
  qel_metrics::Gauge compacted_revision;
  qel_metrics::Gauge checkpoint_inflight;
  qel_metrics::Gauge checkpoint_bytes;
  qel_metrics::Gauge checkpoint_sequence;
  qel_metrics::Counter request_evictions;
  qel_metrics::Counter watch_events_evicted;
  qel_metrics::Counter wal_batches;
  qel_metrics::Counter wal_records;
  qel_metrics::Counter wal_framed_bytes;
  qel_metrics::Counter wal_failures;
  qel_metrics::Counter wal_capacity_rejections;
  qel_metrics::Counter checkpoints;
  qel_metrics::Counter checkpoint_failures;
  qel_metrics::Histogram checkpoint_duration;

  static std::expected<StoreMetrics, qel_metrics::MetricsError> create();

  static void set(const qel_metrics::Gauge& gauge, std::uint64_t value) {
    gauge.set(saturate(value));
  }
  // Gauges 1 to 8 from one published state.
  void publish(const state::State& state) const;
  // Registers all 21 in order; the first refusal is returned and the
  // metrics before it stay registered.
  std::expected<void, qel_metrics::MetricsError> register_in(qel_metrics::Registry& registry) const;
};

}  // namespace qel::meta::store::metrics
