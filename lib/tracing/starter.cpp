/*
 * Adapts the start-up seam to the real pipeline. Settings are copied into a TracingConfig, metric
 * reports are forwarded to the process's metric families, and the pipeline's guard is wrapped in
 * the seam's guard type. Errors cross the seam as display text only.
 */
#include "lib/tracing/starter.h"

#include "lib/tracing/init.h"

namespace qel_tracing::init {
namespace {

// The pipeline's reports, into the process's trace-export families.
class RuntimeMetrics final : public ExportMetrics {
 public:
  explicit RuntimeMetrics(qel_metrics::TraceRuntimeMetrics m) : m_(std::move(m)) {}
  void set_queue_depth(std::uint64_t depth) override { m_.set_queue_depth(depth); }
  void record_dropped_span(std::string_view reason) override { m_.record_dropped_span(reason); }
  void record_export_batch(std::uint64_t spans, std::chrono::nanoseconds elapsed,
                           bool ok) override {
    m_.record_export_batch(spans, elapsed, ok);
  }

 private:
  // Held by value, because the pipeline can outlive the reference passed to start.
  qel_metrics::TraceRuntimeMetrics m_;
};

class Guard final : public seam::TracingGuard {
 public:
  explicit Guard(init::TracingGuard g) : guard_(std::move(g)) {}

 private:
  // Its destructor flushes and stops the pipeline when the seam's guard is deleted.
  init::TracingGuard guard_;
};

}  // namespace

std::expected<std::unique_ptr<seam::TracingGuard>, std::string> ProcessTracingStarter::start(
    const seam::TracingSettings& settings, const qel_logging::ServiceIdentity& identity,
    const qel_metrics::TraceRuntimeMetrics& metrics) {
  // Fields not assigned below keep their defaults, such as a queue of 4096 spans.
  config::TracingConfig cfg;
  cfg.endpoint = settings.endpoint;
  cfg.enabled = settings.enabled;
  cfg.sample_ratio = settings.sample_ratio;
  auto guard =
      init_process_tracing(std::move(cfg), identity, std::make_shared<RuntimeMetrics>(metrics));
  if (!guard) return std::unexpected(guard.error().display());
  return std::unique_ptr<seam::TracingGuard>(new Guard(std::move(*guard)));
}

}  // namespace qel_tracing::init
