#pragma once
// Settings, validation and start-up of the process tracing pipeline.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "lib/logging/logging.h"
#include "lib/tracing/batch.h"
#include "lib/tracing/tracer.h"

namespace qel_tracing {

using ServiceIdentity = qel_logging::ServiceIdentity;

namespace config {

class TracingError {
 public:
  enum class Variant { InvalidConfig, Exporter, Subscriber, Runtime, Shutdown };

  TracingError(Variant v, std::string text) : variant_(v), text_(std::move(text)) {}
  Variant variant() const { return variant_; }
  const std::string& text() const { return text_; }
  std::string display() const;
  std::string debug() const;

 private:
  Variant variant_;
  std::string text_;
};

struct TracingConfig {
  std::string endpoint = "http://127.0.0.1:4317";
  bool enabled = false;
  double sample_ratio = 0.01;
  std::size_t queue_capacity = 4096;
  std::size_t max_export_batch_size = 512;
  std::chrono::nanoseconds batch_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds export_timeout = std::chrono::seconds(3);

  std::expected<void, TracingError> validate() const;
};

}  // namespace config

namespace init {

// Keeps the pipeline alive; releasing it flushes and stops it.
class TracingGuard {
 public:
  TracingGuard() = default;
  explicit TracingGuard(std::shared_ptr<TracerProvider> provider)
      : provider_(std::move(provider)) {}
  TracingGuard(TracingGuard&&) noexcept = default;
  TracingGuard& operator=(TracingGuard&&) noexcept;
  ~TracingGuard();

  // Exports what is queued and stops the provider (at most 5 seconds); a
  // second call does nothing.
  std::expected<void, config::TracingError> shutdown_inner();
  const std::shared_ptr<TracerProvider>& provider() const { return provider_; }

 private:
  std::shared_ptr<TracerProvider> provider_;
};

// Builds the provider of an enabled pipeline without installing it.
std::expected<std::shared_ptr<TracerProvider>, config::TracingError> build_provider(
    const config::TracingConfig& config, const ServiceIdentity& identity,
    std::shared_ptr<ExportMetrics> metrics,
    std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

// Validates, builds and installs the process pipeline; once per process.
std::expected<TracingGuard, config::TracingError> init_process_tracing(
    config::TracingConfig config, ServiceIdentity identity, std::shared_ptr<ExportMetrics> metrics);

}  // namespace init

// The ids of the thread's current span when it is valid and sampled (the
// ids that log records carry).
std::optional<qel_logging::Correlation> current_correlation();
// The same for an explicit context.
std::optional<qel_logging::Correlation> correlation_of(const SpanContext& context);

}  // namespace qel_tracing
