#pragma once
// The process metric registry: Prometheus-model families of exact 64-bit
// counters, integer and floating gauges and histograms, exposed as text for
// "/metrics". Recording is an atomic operation on a handle the component
// keeps; no registry lookup on the hot path.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "lib/clock/clock.h"

namespace qel_metrics {

class MetricsError {
 public:
  enum class Variant { BundlePoisoned, Prometheus, Utf8 };

  static MetricsError bundle_poisoned();
  static MetricsError prometheus(std::string reason);
  static MetricsError utf8(std::string reason);

  Variant variant() const { return variant_; }
  // "metrics bundle initialization lock poisoned",
  // "Prometheus collector registration failed: <reason>", ...
  std::string display() const;
  // Variant name, then the carried error in parentheses.
  std::string debug() const;

 private:
  Variant variant_ = Variant::Prometheus;
  std::string reason_;
};

// The collector registry's own refusal (a clash of family names).
struct RegistryRefusal {
  std::string reason;
};

namespace detail {
class Collector;  // one family: descriptor plus series
}

// Handles are shared: copies update the same series.
class Counter {
 public:
  static Counter create(std::string name, std::string help);
  void inc(std::uint64_t n = 1) const;
  std::uint64_t get() const;

 private:
  friend class CounterFamily;
  friend class Registry;
  std::shared_ptr<detail::Collector> collector_;
  void* series_ = nullptr;
};

class CounterFamily {
 public:
  static CounterFamily create(std::string name, std::string help,
                              std::vector<std::string> label_names);
  // Series for the label values (created at 0 on first use).
  Counter with_labels(std::initializer_list<std::string_view> values) const;

 private:
  friend class Registry;
  std::shared_ptr<detail::Collector> collector_;
};

class Gauge {
 public:
  static Gauge create(std::string name, std::string help);
  void set(std::int64_t v) const;
  void add(std::int64_t v) const;
  std::int64_t get() const;

 private:
  friend class GaugeFamily;
  friend class Registry;
  std::shared_ptr<detail::Collector> collector_;
  void* series_ = nullptr;
};

class GaugeFamily {
 public:
  static GaugeFamily create(std::string name, std::string help,
                            std::vector<std::string> label_names);
  Gauge with_labels(std::initializer_list<std::string_view> values) const;

 private:
  friend class Registry;
  std::shared_ptr<detail::Collector> collector_;
};

class FloatGauge {
 public:
  static FloatGauge create(std::string name, std::string help);
  void set(double v) const;
  double get() const;

 private:
  friend class Registry;
  std::shared_ptr<detail::Collector> collector_;
  void* series_ = nullptr;
};

class Histogram {
 public:
  static Histogram create(std::string name, std::string help, std::vector<double> buckets);
  void observe(double v) const;
  std::uint64_t count() const;
  double sum() const;

 private:
  friend class HistogramFamily;
  friend class Registry;
  std::shared_ptr<detail::Collector> collector_;
  void* series_ = nullptr;
};

class HistogramFamily {
 public:
  static HistogramFamily create(std::string name, std::string help,
                                std::vector<std::string> label_names, std::vector<double> buckets);
  Histogram with_labels(std::initializer_list<std::string_view> values) const;

 private:
  friend class Registry;
  std::shared_ptr<detail::Collector> collector_;
};

class RegistryState;

// The process registry: a shared handle (copies are the same registry).
class Registry {
 public:
  Registry();

  // Low-level registration of one family handle; families print in
  // registration order. A name already registered is refused.
  template <typename Family>
  std::expected<void, RegistryRefusal> register_family(const Family& f) {
    return add(f.collector_);
  }

  // The process-wide instance of bundle type B, whose constructor
  // `static std::expected<B, MetricsError> B::build(Registry&)` creates and
  // registers its families; built once, under the table lock.
  template <typename B>
  std::expected<B, MetricsError> get_or_register();

 private:
  friend std::expected<std::string, MetricsError> encode_text(const Registry& registry);
  std::expected<void, RegistryRefusal> add(const std::shared_ptr<detail::Collector>& c);
  // Bundle table access (type-erased).
  std::expected<std::shared_ptr<void>, MetricsError> bundle(
      std::type_index type,
      const std::function<std::expected<std::shared_ptr<void>, MetricsError>(Registry&)>& build);

  std::shared_ptr<RegistryState> state_;
};

template <typename B>
std::expected<B, MetricsError> Registry::get_or_register() {
  auto r = bundle(std::type_index(typeid(B)),
                  [](Registry& reg) -> std::expected<std::shared_ptr<void>, MetricsError> {
                    auto b = B::build(reg);
                    if (!b) return std::unexpected(b.error());
                    return std::static_pointer_cast<void>(std::make_shared<B>(std::move(*b)));
                  });
  if (!r) return std::unexpected(r.error());
  return *std::static_pointer_cast<B>(*r);
}

// Registers a copy of the handle; a refusal becomes MetricsError::Prometheus.
template <typename Family>
std::expected<void, MetricsError> register_collector(Registry& registry, const Family& f) {
  auto r = registry.register_family(f);
  if (!r) return std::unexpected(MetricsError::prometheus(r.error().reason));
  return {};
}

// For bundle constructors: returns the error of a failed registration.
#define QEL_METRICS_TRY(expr)                                            \
  do {                                                                   \
    auto qel_metrics_r_ = (expr);                                        \
    if (!qel_metrics_r_) return std::unexpected(qel_metrics_r_.error()); \
  } while (0)

// Prometheus text exposition with newline endings, ending in "# EOF\n".
std::expected<std::string, MetricsError> encode_text(const Registry& registry);

// 0.0001 .. 5 seconds, 15 bounds.
std::vector<double> latency_buckets();

// The six families of the trace export pipeline.
struct TraceRuntimeMetrics {
  CounterFamily export_batches;  // qel_trace_export_batches_total{result}
  Counter exported_spans;        // qel_trace_exported_spans_total
  CounterFamily dropped_spans;   // qel_trace_dropped_spans_total{reason}
  Histogram export_duration;     // qel_trace_export_duration_seconds
  Gauge queue_depth;             // qel_trace_export_queue_depth
  FloatGauge last_success;       // qel_trace_last_success_timestamp_seconds

  // Creates and registers the six families in order; stops at the first
  // refusal (earlier families stay registered).
  static std::expected<TraceRuntimeMetrics, MetricsError> register_in(Registry& registry);
  // Bundle constructor for Registry::get_or_register.
  static std::expected<TraceRuntimeMetrics, MetricsError> build(Registry& registry) {
    return register_in(registry);
  }
  void set_queue_depth(std::uint64_t depth) const;
  void record_dropped_span(std::string_view reason) const;
  // A successful batch sets the last-success time from `clock`'s wall time.
  void record_export_batch(std::uint64_t spans, std::chrono::nanoseconds elapsed, bool ok,
                           const qel::clock::Clock& clock = *qel::clock::system_clock()) const;
};

}  // namespace qel_metrics
