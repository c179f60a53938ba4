#pragma once
// The narrow seam through which process initialisation starts tracing. The
// tracing library implements `TracingStarter`; initialisation only knows
// this interface, so it can be built and tested before and apart from the
// exporter, and links none of its gRPC dependencies.

#include <expected>
#include <memory>
#include <string>

#include "lib/logging/logging.h"
#include "lib/metrics/metrics.h"

namespace qel_tracing::seam {

// The three settings that initialisation takes from the configuration; every
// other tracing setting keeps the tracing library's default.
struct TracingSettings {
  bool enabled = false;
  std::string endpoint;
  double sample_ratio = 0.01;
};

// Keeps tracing alive; destroying it flushes and shuts the pipeline down.
class TracingGuard {
 public:
  virtual ~TracingGuard();
};

class TracingStarter {
 public:
  virtual ~TracingStarter();
  // Starts the process tracing pipeline. The error is the display text of the
  // tracing component's failure.
  virtual std::expected<std::unique_ptr<TracingGuard>, std::string> start(
      const TracingSettings& settings, const qel_logging::ServiceIdentity& identity,
      const qel_metrics::TraceRuntimeMetrics& metrics) = 0;
};

}  // namespace qel_tracing::seam
