#pragma once
// The metric families of GC reference releases and of the scrub, registered
// in a metric registry.

#include <expected>
#include <functional>
#include <string_view>

#include "src/node/gc/references.h"

namespace qel_metrics {
class Registry;
class MetricsError;
}  // namespace qel_metrics

namespace qel::node::gc {

// qel_dfs_gc_release_pending, qel_dfs_gc_released_total and
// qel_dfs_gc_release_failures_total, registered in that order.
std::expected<GcReleaseMetrics, qel_metrics::MetricsError> register_release_metrics(
    qel_metrics::Registry& registry);

// The scrub's qel_dfs_scrub_total family (one per registry), as a counter
// by its `event` label.
std::expected<std::function<void(std::string_view, std::uint64_t)>, qel_metrics::MetricsError>
scrub_counter(qel_metrics::Registry& registry);

}  // namespace qel::node::gc
