#pragma once
// The OTLP/gRPC span exporter: one TraceService/Export request per batch,
// carrying the resource, the instrumentation scope and the spans, within the
// export timeout.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "lib/tracing/batch.h"

namespace qel_tracing::otlp {

struct ExporterConfig {
  std::string endpoint;  // "http://host:port" (plaintext) or "https://host:port"
  std::chrono::nanoseconds timeout = std::chrono::seconds(3);
  std::string scope_name;
  // Export deadlines are set from its wall time.
  std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock();
};

// The gRPC target of an endpoint, or the reason it is refused.
std::expected<std::string, std::string> endpoint_target(const std::string& endpoint);

// Builds the exporter; the channel connects lazily.
std::expected<std::unique_ptr<SpanExporter>, std::string> make_exporter(
    const ExporterConfig& config);

}  // namespace qel_tracing::otlp
