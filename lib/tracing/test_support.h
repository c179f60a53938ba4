#pragma once
// For tests: a span processor that keeps every ended span.

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/tracing/tracer.h"

namespace qel_tracing::testing {

class CollectedSpans final : public SpanProcessor {
 public:
  void on_end(SpanData s) override {
    std::lock_guard l(mu);
    spans.push_back(std::move(s));
  }
  bool force_flush(std::chrono::nanoseconds) override { return true; }
  bool shutdown_with_timeout(std::chrono::nanoseconds) override { return true; }
  void set_resource(const Resource&) override {}
  // The spans ended so far; the list starts empty again.
  std::vector<SpanData> take() {
    std::lock_guard l(mu);
    return std::exchange(spans, {});
  }
  std::mutex mu;
  std::vector<SpanData> spans;
};

}  // namespace qel_tracing::testing
