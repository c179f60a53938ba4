#pragma once
// The tracing side of the process start-up seam.

#include "lib/tracing/seam/tracing_seam.h"

namespace qel_tracing::init {

// Starts the pipeline with `init_process_tracing`, feeding the given
// trace-export metric families.
class ProcessTracingStarter final : public seam::TracingStarter {
 public:
  std::expected<std::unique_ptr<seam::TracingGuard>, std::string> start(
      const seam::TracingSettings& settings, const qel_logging::ServiceIdentity& identity,
      const qel_metrics::TraceRuntimeMetrics& metrics) override;
};

}  // namespace qel_tracing::init
