/*
 * Holds the metric handles of DFS garbage collection and turns observed GC state into gauge and
 * histogram values. Two independent clocks sit behind it: one measures how long a generation has
 * waited for nodes, the other the time since something was last collected. Both read steady time
 * from the injected clock and sit under separate mutexes, so the two measurements don't block one
 * another. Stall detection also reads back two gauges, which makes their values part of its state
 * and not just output.
 */
#include "src/meta/dfs/gc/metrics.h"

#include <limits>
#include <vector>

#include "lib/logging/logging.h"

namespace qel::meta::dfs::gc::metrics {

namespace {

using qel_metrics::Counter;
using qel_metrics::Gauge;
using qel_metrics::Histogram;

// Bucket bounds in seconds, from 1 ms to 30 minutes, because one list serves both the duration of
// a collection call and the much longer wait of a generation.
std::vector<double> gc_buckets() {
  return {0.001, 0.01, 0.05, 0.1, 0.5, 1, 2.5, 5, 15, 60, 300, 1800};
}

// Drops the fraction, so 59.9 s gives 59. The early return matters for the cast: a negative count
// turned into an unsigned value would read as a huge age.
std::uint64_t whole_seconds(std::chrono::steady_clock::time_point from,
                            std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  // Instants that are equal or out of order count as no time, so a histogram never gets a negative
  // duration from here.
  if (to <= from) return 0;
  // Whole seconds and the nanosecond remainder are converted apart, which keeps the fraction
  // precise even when the total count exceeds what a double holds exactly. 2500000000 ns becomes 2
  // + 0.5 = 2.5.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// The handles are created here but join a registry in `register_in`. The initialisers follow the
// declaration order in the class, which is the order C++ runs them in whatever is written here;
// keep both in step when adding a family.
GcMetrics::GcMetrics(std::shared_ptr<const clock::Clock> clock)
    : generation(Gauge::create("qel_meta_dfs_gc_generation", "Current DFS GC generation")),
      waiting_nodes(
          Gauge::create("qel_meta_dfs_gc_waiting_nodes",
                        "Live storage nodes that have not finished the current DFS GC generation")),
      pending_chunks(Gauge::create("qel_meta_dfs_gc_pending_chunks",
                                   "Chunks behind the current DFS GC deletion barrier")),
      generation_age_seconds(Gauge::create("qel_meta_dfs_gc_generation_age_seconds",
                                           "How long this Meta process has seen the current DFS "
                                           "GC generation waiting; 0 when none waits")),
      dropped_nodes_total(Counter::create("qel_meta_dfs_gc_dropped_nodes_total",
                                          "Nodes removed from a DFS GC generation's waiting set "
                                          "because their session expired")),
      retired_references_total(Counter::create(
          "qel_meta_dfs_gc_retired_references_total",
          "GC references retired because their node session is no longer current and live")),
      passes_total(Counter::create("qel_meta_dfs_gc_passes_total", "DFS GC collection calls")),
      attempts_total(
          Counter::create("qel_meta_dfs_gc_attempts_total",
                          "DFS GC planning attempts, including those repeated after a conflict")),
      conflicts_total(Counter::create("qel_meta_dfs_gc_conflicts_total",
                                      "DFS GC commits that lost a conflict and started over")),
      exhausted_passes_total(
          Counter::create("qel_meta_dfs_gc_exhausted_passes_total",
                          "DFS GC collection calls that gave up after repeated conflicts")),
      pass_duration_seconds(Histogram::create("qel_meta_dfs_gc_pass_duration_seconds",
                                              "Duration of one DFS GC collection call",
                                              gc_buckets())),
      generation_duration_seconds(Histogram::create(
          "qel_meta_dfs_gc_generation_duration_seconds",
          "How long this Meta process saw a DFS GC generation waiting for nodes", gc_buckets())),
      live_references(Gauge::create(
          "qel_meta_dfs_gc_live_references",
          "GC references without a retirement time, as of the last planning attempt")),
      retired_reference_records(Gauge::create(
          "qel_meta_dfs_gc_retired_reference_records",
          "Retired GC reference records still kept, as of the last planning attempt")),
      planned_entities(
          Gauge::create("qel_meta_dfs_gc_planned_entities",
                        "Authority entities read by the last DFS GC planning attempt")),
      repair_placements_checked_total(
          Counter::create("qel_meta_dfs_repair_placements_checked_total",
                          "Placements looked at by DFS replication task claims")),
      dead_keys(Gauge::create("qel_meta_dfs_gc_dead_keys",
                              "Keys the last DFS GC plan found dead and has not deleted yet")),
      stalled_seconds(
          Gauge::create("qel_meta_dfs_gc_stalled_seconds",
                        "How long dead keys have waited with nothing collected; 0 when none wait")),
      rejected_batches_total(Counter::create("qel_meta_dfs_gc_rejected_batches_total",
                                             "DFS GC commits refused for size, each halving the "
                                             "batch")),
      clock_(std::move(clock)) {}

// A refusal part way returns the error without undoing the registrations before it, so the
// registry may be left with some of the families. A new family needs a line here as well as its
// initialiser in the constructor.
std::expected<void, qel_metrics::MetricsError> GcMetrics::register_in(
    qel_metrics::Registry& r) const {
  using qel_metrics::register_collector;
  QEL_METRICS_TRY(register_collector(r, generation));
  QEL_METRICS_TRY(register_collector(r, waiting_nodes));
  QEL_METRICS_TRY(register_collector(r, pending_chunks));
  QEL_METRICS_TRY(register_collector(r, generation_age_seconds));
  QEL_METRICS_TRY(register_collector(r, dropped_nodes_total));
  QEL_METRICS_TRY(register_collector(r, retired_references_total));
  QEL_METRICS_TRY(register_collector(r, passes_total));
  QEL_METRICS_TRY(register_collector(r, attempts_total));
  QEL_METRICS_TRY(register_collector(r, conflicts_total));
  QEL_METRICS_TRY(register_collector(r, exhausted_passes_total));
  QEL_METRICS_TRY(register_collector(r, pass_duration_seconds));
  QEL_METRICS_TRY(register_collector(r, generation_duration_seconds));
  QEL_METRICS_TRY(register_collector(r, live_references));
  QEL_METRICS_TRY(register_collector(r, retired_reference_records));
  QEL_METRICS_TRY(register_collector(r, planned_entities));
  QEL_METRICS_TRY(register_collector(r, repair_placements_checked_total));
  QEL_METRICS_TRY(register_collector(r, dead_keys));
  QEL_METRICS_TRY(register_collector(r, stalled_seconds));
  QEL_METRICS_TRY(register_collector(r, rejected_batches_total));
  return {};
}

void GcMetrics::set(const Gauge& g, std::uint64_t v) {
  // A plain cast of a value above this limit would come out negative: 2^63 would turn into the
  // smallest signed number.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  g.set(static_cast<std::int64_t>(v > kMax ? kMax : v));
}

// Tracks one waiting period at a time. Say generation 7 is first seen waiting at 0 s and
// generation 8 at 12 s: 12 goes into the histogram and the age restarts at 0. If the waiting set
// is empty at 20 s, 8 is recorded and the age goes to 0.
void GcMetrics::observe(const qel::dfs::gc::GcState& state) {
  set(generation, state.generation);
  set(waiting_nodes, state.waiting_nodes.size());
  set(pending_chunks, state.chunk_ids.size());
  // Covers the clock reading as well as the update, so concurrent callers can't store an older
  // instant over a newer one.
  std::lock_guard lock(generation_mu_);
  const auto now = clock_->steady_now();
  if (!state.waiting_nodes.empty()) {
    // The start is kept while the same generation goes on waiting; resetting it on each call would
    // hold the age near 0.
    if (!generation_clock_.since) {
      generation_clock_ = {state.generation, now};
    } else if (generation_clock_.generation != state.generation) {
      // A new generation may appear without an empty waiting set having been seen in between, so
      // the previous one is closed here.
      generation_duration_seconds.observe(seconds_between(*generation_clock_.since, now));
      generation_clock_ = {state.generation, now};
    }
    set(generation_age_seconds, whole_seconds(*generation_clock_.since, now));
    return;
  }
  // Taking the start out and clearing it in one step means that a period is recorded once; further
  // calls with an empty waiting set add nothing to the histogram.
  if (auto since = std::exchange(generation_clock_.since, std::nullopt)) {
    generation_duration_seconds.observe(seconds_between(*since, now));
  }
  generation_age_seconds.set(0);
}

void GcMetrics::observe_collected() {
  {
    // The lock covers just the clock, which `observe_stall` reads under the same mutex.
    std::lock_guard lock(collection_mu_);
    collection_clock_ = clock_->steady_now();
  }
  stalled_seconds.set(0);
}

// Works from the `dead_keys` gauge, so the caller has to set that before the call.
bool GcMetrics::observe_stall() {
  std::lock_guard lock(collection_mu_);
  const auto now = clock_->steady_now();
  // Without any collection so far, time counts from the first call, which also makes the
  // dereference below valid.
  if (!collection_clock_) collection_clock_ = now;
  if (dead_keys.get() == 0) return false;
  const std::uint64_t s = whole_seconds(*collection_clock_, now);
  // Must be read before the gauge is overwritten, since the old value tells whether the limit was
  // passed earlier. Calls at 59, 61 and 75 seconds return false, true and false.
  const std::int64_t previous = stalled_seconds.get();
  set(stalled_seconds, s);
  // Once per stall, when it crosses 60 seconds.
  const bool crossed = s >= 60 && previous < 60;
  if (crossed) {
    // Logged while the mutex is still held, so two concurrent callers can't both see the same
    // crossing.
    QEL_LOG(qel_logging::Level::Warn, "dfs.gc_stalled", {"dead_keys", dead_keys.get()},
            {"seconds", s});
  }
  return crossed;
}

}  // namespace qel::meta::dfs::gc::metrics
