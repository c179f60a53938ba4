#pragma once
// The node's memory allocator: jemalloc, tuned before any other thread
// exists to hand freed pages back quickly (dirty decay 1 s, muzzy decay 0,
// background purging thread), with one report at start and at shutdown and
// a once-a-second sample into metric gauges. The statistics are for
// observation only.

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "lib/error/error.h"
#include "lib/metrics/metrics.h"
#include "src/node/runtime/runtime.h"

namespace qel_node::allocator {

// Whether the program runs on jemalloc (sanitizer builds use the
// sanitizer's allocator and skip the tuning).
bool linked();

// Sets and reads back the reclamation settings for future arenas, every
// initialized arena and the background thread. Returns the number of
// initialized arenas that were re-tuned.
qel_error::Result<std::uint32_t> configure_reclamation();

// (dirty, muzzy) decay defaults for future arenas, in milliseconds.
qel_error::Result<std::pair<std::int64_t, std::int64_t>> decay();

// Logs "Node allocator" for `phase`, or warns "Node allocator statistics
// unavailable"; never fails.
void report(std::string_view phase);

struct Metrics {
  qel_metrics::Counter sample_errors;
  qel_metrics::Gauge allocated;
  qel_metrics::Gauge active;
  qel_metrics::Gauge resident;
  qel_metrics::Gauge retained;
  qel_metrics::Gauge background_thread;
  qel_metrics::Gauge dirty_decay_ms;
  qel_metrics::Gauge muzzy_decay_ms;
  qel_metrics::Gauge sample_valid;

  static std::expected<Metrics, qel_metrics::MetricsError> register_in(
      qel_metrics::Registry& registry);
  // True when the sample failed; warns unless `quiet`.
  bool sample(bool quiet) const;
};

// The running sampler task.
class Sampler {
 public:
  struct State;
  explicit Sampler(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Aborts the task and waits until it has ended.
  void abort_and_wait();

 private:
  std::shared_ptr<State> state_;
};

// Registers the metrics, samples once on this thread, then every second on
// the runtime. Fails with the registry's error.
std::expected<Sampler, qel_metrics::MetricsError> start_sampler(
    const qel::node::runtime::Handle& runtime, qel_metrics::Registry& registry);

}  // namespace qel_node::allocator
