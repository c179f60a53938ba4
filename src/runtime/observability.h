#pragma once
// Process start-up of observability: the metric registry with the foundation
// counter family, then logging and tracing in a fixed order, kept alive by
// the returned guards.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/logging/logging.h"
#include "lib/metrics/metrics.h"
#include "lib/tracing/seam/tracing_seam.h"

namespace qel::runtime {

using qel_tracing::seam::TracingGuard;
using qel_tracing::seam::TracingSettings;
using qel_tracing::seam::TracingStarter;

// A failure of start-up: the display text of the failing component (the
// metric library, logging or tracing).
class StartupError {
 public:
  explicit StartupError(std::string text) : text_(std::move(text)) {}
  const std::string& display() const { return text_; }

 private:
  std::string text_;
};

// The process metric registry and the foundation counter family
// qel_requests_total{component, operation, result}.
class Observability {
 public:
  static std::expected<Observability, StartupError> create();

  qel_metrics::Registry& registry() { return registry_; }
  const qel_metrics::CounterFamily& requests_total() const { return requests_total_; }

 private:
  Observability(qel_metrics::Registry registry, qel_metrics::CounterFamily requests)
      : registry_(std::move(registry)), requests_total_(std::move(requests)) {}
  qel_metrics::Registry registry_;
  qel_metrics::CounterFamily requests_total_;
};

// The settings start-up reads from the resolved configuration.
struct InitSettings {
  std::string log_level = "info";
  std::string instance_id;
  bool trace_enabled = false;
  std::string trace_endpoint;
  double trace_sample_ratio = 0.01;
  // Logs each enabled test-only or diagnostic option; runs once logging is up.
  std::function<void()> warn_non_product_options;
};

// Keeps logging and tracing alive. Dropping it ends logging first (queued
// records are written), then tracing, so tracing's shutdown is not logged.
class ProcessGuards {
 public:
  ProcessGuards(qel_logging::init::LoggingGuard logging, std::unique_ptr<TracingGuard> tracing);
  ProcessGuards(ProcessGuards&&) noexcept = default;
  ProcessGuards& operator=(ProcessGuards&&) noexcept = default;
  ~ProcessGuards();

 private:
  std::optional<qel_logging::init::LoggingGuard> logging_;
  std::unique_ptr<TracingGuard> tracing_;  // null: tracing not started
};

// Starts observability, once per process, before any component logs: log
// level, logging, the non-product options warning, trace-export metrics in
// the registry of `observability`, then tracing through `tracing` (none when
// tracing is disabled or no starter is given).
std::expected<ProcessGuards, StartupError> initialize(const InitSettings& settings,
                                                      std::string_view service_name,
                                                      Observability& observability,
                                                      TracingStarter* tracing = nullptr);

}  // namespace qel::runtime
