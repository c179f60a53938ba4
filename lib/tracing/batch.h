#pragma once
// The export side of the pipeline: the batching span processor with its
// own export thread, and the instrumented processor and exporter around it
// that bound the queue (dropping, never blocking) and feed the trace-export
// metrics.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "lib/tracing/tracer.h"

namespace qel_tracing {

// Where the pipeline reports; the process binds it to the trace-export
// metric families.
class ExportMetrics {
 public:
  virtual ~ExportMetrics() = default;
  virtual void set_queue_depth(std::uint64_t depth) = 0;
  virtual void record_dropped_span(std::string_view reason) = 0;
  virtual void record_export_batch(std::uint64_t spans, std::chrono::nanoseconds elapsed,
                                   bool ok) = 0;
};

struct ExportResult {
  bool ok = true;
  std::string error;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual ExportResult export_batch(std::vector<SpanData> batch) = 0;
  virtual void set_resource(const Resource& resource) = 0;
  virtual void shutdown() {}
};

struct BatchConfig {
  std::size_t max_queue_size = 4096;
  std::size_t max_export_batch_size = 512;
  std::chrono::nanoseconds scheduled_delay = std::chrono::seconds(5);
};

// Queues ended spans and exports them from its thread, one batch at a time:
// when a full batch waits or the delay has passed (on `clock`'s monotonic
// time); on shutdown, everything still queued.
class BatchSpanProcessor final : public SpanProcessor {
 public:
  // Starts the export thread; fails with the system's error when it cannot.
  static qel_error::Result<std::unique_ptr<BatchSpanProcessor>> create(
      std::unique_ptr<SpanExporter> exporter, BatchConfig config,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());
  ~BatchSpanProcessor() override;

  void on_end(SpanData span) override;
  [[nodiscard]] bool force_flush(std::chrono::nanoseconds timeout) override;
  [[nodiscard]] bool shutdown_with_timeout(std::chrono::nanoseconds timeout) override;
  void set_resource(const Resource& resource) override;

 private:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchConfig config,
                     std::shared_ptr<const qel::clock::Clock> clock);
  void run();
  // Exports one batch taken from the queue (lock held on entry and exit).
  void export_one(std::unique_lock<std::mutex>& lock);

  std::unique_ptr<SpanExporter> exporter_;
  BatchConfig config_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<SpanData> queue_;
  std::uint64_t flush_requests_ = 0;
  std::uint64_t flushes_done_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  std::mutex join_mu_;
  std::thread thread_;
};

// Admits sampled spans while fewer than `max_queue` wait; drops and counts
// the rest ("queue_full").
class InstrumentedProcessor final : public SpanProcessor {
 public:
  InstrumentedProcessor(std::unique_ptr<SpanProcessor> inner,
                        std::shared_ptr<std::atomic<std::size_t>> queued, std::size_t max_queue,
                        std::shared_ptr<ExportMetrics> metrics);

  void on_end(SpanData span) override;
  [[nodiscard]] bool force_flush(std::chrono::nanoseconds timeout) override {
    return inner_->force_flush(timeout);
  }
  [[nodiscard]] bool shutdown_with_timeout(std::chrono::nanoseconds timeout) override {
    return inner_->shutdown_with_timeout(timeout);
  }
  void set_resource(const Resource& resource) override { inner_->set_resource(resource); }
  // "InstrumentedProcessor { max_queue: N, .. }"
  std::string debug() const;

 private:
  std::unique_ptr<SpanProcessor> inner_;
  std::shared_ptr<std::atomic<std::size_t>> queued_;
  std::size_t max_queue_;
  std::shared_ptr<ExportMetrics> metrics_;
};

// Lowers the queued count by each batch it is given, and records the
// batch's outcome and duration (measured on `clock`).
class InstrumentedExporter final : public SpanExporter {
 public:
  InstrumentedExporter(std::unique_ptr<SpanExporter> inner,
                       std::shared_ptr<std::atomic<std::size_t>> queued,
                       std::shared_ptr<ExportMetrics> metrics,
                       std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  ExportResult export_batch(std::vector<SpanData> batch) override;
  void set_resource(const Resource& resource) override { inner_->set_resource(resource); }
  void shutdown() override { inner_->shutdown(); }

 private:
  std::unique_ptr<SpanExporter> inner_;
  std::shared_ptr<std::atomic<std::size_t>> queued_;
  std::shared_ptr<ExportMetrics> metrics_;
  std::shared_ptr<const qel::clock::Clock> clock_;
};

}  // namespace qel_tracing
