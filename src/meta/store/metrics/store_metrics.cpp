/*
 * Defines the metadata store's metrics, copies published state into some of them and hands them to
 * a registry. create() builds the whole set, register_in() adds each collector to a registry, and
 * publish() refreshes the gauges that can be read straight from a State. The checkpoint gauges,
 * the counters and the duration histogram are not touched by publish(), because they follow events
 * and tasks rather than a snapshot. A new metric needs an entry in both create() and
 * register_in().
 */
#include "src/meta/store/metrics/store_metrics.h"

#include "src/meta/store/state/state.h"

namespace qel::meta::store::metrics {

using qel_metrics::Counter;
using qel_metrics::Gauge;
using qel_metrics::Histogram;

std::expected<StoreMetrics, qel_metrics::MetricsError> StoreMetrics::create() {
  // The initializers are matched to members by position, so their order must follow the
  // declaration. Swapping two gauges would still compile and would report one value under the
  // other's name. The histogram bounds at the end are in seconds and must stay ascending: a 30 ms
  // task falls between 0.025 and 0.05, and one longer than 10 s lies above the last bound.
  StoreMetrics m{
      Gauge::create("qel_meta_requests_retained", "Current retained deduplication outcomes"),
      Gauge::create("qel_meta_request_bytes", "Logical retained outcome capacities; not RSS"),
      Gauge::create("qel_meta_events_retained", "Current retained watch events"),
      Gauge::create("qel_meta_event_bytes", "Logical retained watch event capacities; not RSS"),
      Gauge::create("qel_meta_history_index_bytes", "Fixed logical history index reserve; not RSS"),
      Gauge::create("qel_meta_revision", "Latest published business revision"),
      Gauge::create("qel_meta_log_sequence", "Latest published canonical record sequence"),
      Gauge::create("qel_meta_compacted_revision", "Published watch compaction cursor"),
      Gauge::create("qel_meta_checkpoint_inflight",
                    "One while the owned checkpoint task is active"),
      Gauge::create("qel_meta_checkpoint_bytes",
                    "Latest recovered or successfully installed checkpoint payload bytes"),
      Gauge::create("qel_meta_checkpoint_sequence",
                    "Latest recovered or successfully installed checkpoint record sequence"),
      Counter::create("qel_meta_request_evictions_total",
                      "Exact outcome removals acknowledged in this process lifetime"),
      Counter::create("qel_meta_watch_events_evicted_total",
                      "Exact watch removals acknowledged in this process lifetime"),
      Counter::create("qel_meta_wal_batches_total",
                      "WAL batches with a successful durable ACK in this process lifetime"),
      Counter::create("qel_meta_wal_records_total",
                      "Records in acknowledged WAL batches in this process lifetime"),
      Counter::create("qel_meta_wal_framed_bytes_total",
                      "Framed bytes in acknowledged appends; not retained disk usage"),
      Counter::create("qel_meta_wal_failures_total",
                      "Append ACK failures; persistence outcome may be unknown"),
      Counter::create("qel_meta_wal_capacity_rejections_total",
                      "Capacity waits that expired before any append"),
      Counter::create("qel_meta_checkpoints_total",
                      "Owned checkpoint installations completed successfully"),
      Counter::create(
          "qel_meta_checkpoint_failures_total",
          "Owned checkpoint tasks ended unsuccessfully; observer timeout is not failure"),
      Histogram::create("qel_meta_checkpoint_duration_seconds",
                        "Actual owned task duration, including capture and install",
                        {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}),
  };
  return m;
}

// Overwrites the gauges with absolute values, so repeating a call with the same state changes
// nothing. They are set one after another, not as a unit. The history index figure is a constant
// reserve and does not depend on the state passed in.
void StoreMetrics::publish(const state::State& s) const {
  set(requests_retained, s.history.request_meta.size());
  set(request_bytes, s.history.request_bytes);
  set(events_retained, s.history.event_count);
  set(event_bytes, s.history.event_bytes);
  set(history_index_bytes, kHistoryIndexBytes);
  set(revision, s.revision);
  set(log_sequence, s.tip.sequence);
  set(compacted_revision, s.watch_floor);
}

// Registers the collectors in the order create() builds them. Nothing here takes back earlier
// registrations when a later one fails, so after an error the registry may hold part of the set.
std::expected<void, qel_metrics::MetricsError> StoreMetrics::register_in(
    qel_metrics::Registry& r) const {
  using qel_metrics::register_collector;
  QEL_METRICS_TRY(register_collector(r, requests_retained));
  QEL_METRICS_TRY(register_collector(r, request_bytes));
  QEL_METRICS_TRY(register_collector(r, events_retained));
  QEL_METRICS_TRY(register_collector(r, event_bytes));
  QEL_METRICS_TRY(register_collector(r, history_index_bytes));
  QEL_METRICS_TRY(register_collector(r, revision));
  QEL_METRICS_TRY(register_collector(r, log_sequence));
  QEL_METRICS_TRY(register_collector(r, compacted_revision));
  QEL_METRICS_TRY(register_collector(r, checkpoint_inflight));
  QEL_METRICS_TRY(register_collector(r, checkpoint_bytes));
  QEL_METRICS_TRY(register_collector(r, checkpoint_sequence));
  QEL_METRICS_TRY(register_collector(r, request_evictions));
  QEL_METRICS_TRY(register_collector(r, watch_events_evicted));
  QEL_METRICS_TRY(register_collector(r, wal_batches));
  QEL_METRICS_TRY(register_collector(r, wal_records));
  QEL_METRICS_TRY(register_collector(r, wal_framed_bytes));
  QEL_METRICS_TRY(register_collector(r, wal_failures));
  QEL_METRICS_TRY(register_collector(r, wal_capacity_rejections));
  QEL_METRICS_TRY(register_collector(r, checkpoints));
  QEL_METRICS_TRY(register_collector(r, checkpoint_failures));
  QEL_METRICS_TRY(register_collector(r, checkpoint_duration));
  return {};
}

}  // namespace qel::meta::store::metrics
