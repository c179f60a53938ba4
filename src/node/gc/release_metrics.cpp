/*
 * Registers the metrics for reference releases and for the scrub, and hands back plain closures
 * that update them, so callers need no metric types. The release metrics are created anew on each
 * call, while the scrub family is looked up in the registry and built only if it is not there yet.
 */
#include "src/node/gc/release_metrics.h"

#include "lib/metrics/metrics.h"

namespace qel::node::gc {

namespace {

// The type itself selects the family in get_or_register, and build() supplies it when the registry
// has none.
struct ScrubFamily {
  qel_metrics::CounterFamily total;
  static std::expected<ScrubFamily, qel_metrics::MetricsError> build(
      qel_metrics::Registry& registry) {
    ScrubFamily f{qel_metrics::CounterFamily::create(
        "qel_dfs_scrub_total",
        "Background scrub of local DFS copies: chunks_verified, bytes_verified, corrupt_found, "
        "skipped, errors, rounds_completed.",
        {"event"})};
    QEL_METRICS_TRY(qel_metrics::register_collector(registry, f.total));
    return f;
  }
};

}  // namespace

std::expected<GcReleaseMetrics, qel_metrics::MetricsError> register_release_metrics(
    qel_metrics::Registry& registry) {
  auto pending =
      qel_metrics::Gauge::create("qel_dfs_gc_release_pending",
                                 "GC references dropped by this Node and not yet released at Meta");
  auto released = qel_metrics::Counter::create("qel_dfs_gc_released_total",
                                               "GC references this Node released at Meta");
  auto failures = qel_metrics::Counter::create("qel_dfs_gc_release_failures_total",
                                               "GC release calls that failed and stay queued");
  QEL_METRICS_TRY(qel_metrics::register_collector(registry, pending));
  QEL_METRICS_TRY(qel_metrics::register_collector(registry, released));
  QEL_METRICS_TRY(qel_metrics::register_collector(registry, failures));
  // Each closure captures its own copy of the metric handle, so it can be called after this
  // function's locals are gone.
  return GcReleaseMetrics{[pending](std::int64_t n) { pending.set(n); },
                          [released](std::uint64_t n) { released.inc(n); },
                          [failures] { failures.inc(); }};
}

std::expected<std::function<void(std::string_view, std::uint64_t)>, qel_metrics::MetricsError>
scrub_counter(qel_metrics::Registry& registry) {
  auto family = registry.get_or_register<ScrubFamily>();
  if (!family) return std::unexpected(family.error());
  // Copied out so that the closure keeps the counter family itself and not the lookup result.
  auto total = family->total;
  return [total](std::string_view event, std::uint64_t n) { total.with_labels({event}).inc(n); };
}

}  // namespace qel::node::gc
