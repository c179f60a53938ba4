#pragma once
// A small tracing SDK: span contexts, spans with a name, a target and
// fields, the parent-based trace-id-ratio sampler, and the provider that
// hands ended sampled spans to its span processor.
//
// Trace context travels explicitly (`SpanContext` values) wherever code can
// resume on another thread; `ScopedSpan` sets the thread's current span for
// synchronous code only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/logging/logging.h"
#include "lib/tracing/ids.h"

namespace qel_tracing {

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  std::uint8_t flags = 0;
  std::string trace_state;
  bool remote = false;

  bool valid() const { return !is_zero(trace_id) && !is_zero(span_id); }
  bool sampled() const { return (flags & kSampledFlag) != 0; }
};

enum class SpanKind { Internal, Server, Client };
// A span's level is on the logger's scale: one level type in the process.
using Level = qel_logging::Level;

using AttributeValue = std::variant<std::string, bool, std::int64_t, double>;
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

// An ended, sampled span as the processor and exporter see it.
struct SpanData {
  SpanContext context;
  SpanId parent_span_id{};
  std::string name;
  std::string target;
  SpanKind kind = SpanKind::Internal;
  std::uint64_t start_unix_nanos = 0;
  std::uint64_t end_unix_nanos = 0;
  Attributes attributes;
};

struct Resource {
  Attributes attributes;
};

// What ends in the pipeline. Implementations must not block on_end.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void on_start(const SpanData&) {}
  virtual void on_end(SpanData span) = 0;
  // Both: true when done within `timeout`.
  [[nodiscard]] virtual bool force_flush(std::chrono::nanoseconds timeout) = 0;
  [[nodiscard]] virtual bool shutdown_with_timeout(std::chrono::nanoseconds timeout) = 0;
  virtual void set_resource(const Resource& resource) = 0;
};

// Parent-based sampling: a span with a valid parent follows the parent's
// sampled flag; a root span is sampled when its trace id falls under the
// ratio.
class Sampler {
 public:
  explicit Sampler(double ratio);
  bool should_sample(const SpanContext* parent, const TraceId& trace_id) const;
  // The trace-id ratio rule alone.
  bool ratio_samples(const TraceId& trace_id) const;

 private:
  double ratio_;
  std::uint64_t bound_;
};

class TracerProvider;

// A span handle; ends (and is exported if sampled) when `end` is called or
// the handle is destroyed. A default-constructed span is inert.
class Span {
 public:
  Span() = default;
  Span(Span&&) noexcept;
  Span& operator=(Span&&) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

  // True when the span is traced at all (it has a context).
  bool enabled() const { return context_.valid(); }
  // True when its data is recorded for export.
  bool recording() const { return data_ != nullptr; }
  const SpanContext& context() const { return context_; }
  void set_attribute(std::string_view key, AttributeValue value);
  // The span's value of `key`, if set.
  const AttributeValue* attribute(std::string_view key) const;
  void end();

 private:
  friend class TracerProvider;
  SpanContext context_;
  std::unique_ptr<SpanData> data_;
  std::shared_ptr<TracerProvider> provider_;
};

struct SpanOptions {
  SpanKind kind = SpanKind::Internal;
  Level level = Level::Info;
  Attributes attributes;
};

// Owns the sampler, the resource and the span processor. Span start and end
// times are `clock`'s wall time.
class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  TracerProvider(Sampler sampler, Resource resource, std::unique_ptr<SpanProcessor> processor,
                 std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());
  ~TracerProvider();

  // Starts a span under `parent` (nullptr or an invalid context: a root
  // span). Spans whose target does not begin with "qel" are inert.
  Span start_span(std::string_view name, std::string_view target, const SpanContext* parent,
                  SpanOptions options = {});
  const Resource& resource() const { return resource_; }
  // Stops the processor, exporting what is queued, within `timeout`; false
  // when the processor did not finish in time.
  [[nodiscard]] bool shutdown(std::chrono::nanoseconds timeout);
  // Exports what is queued; false when not done within `timeout`.
  [[nodiscard]] bool force_flush(std::chrono::nanoseconds timeout);

 private:
  friend class Span;
  void finish(std::unique_ptr<SpanData> data);
  std::uint64_t now_unix_nanos() const;

  std::shared_ptr<const qel::clock::Clock> clock_;
  Sampler sampler_;
  Resource resource_;
  std::unique_ptr<SpanProcessor> processor_;
  std::atomic<bool> shut_down_{false};
};

// Does a target pass the export filter ("qel" and its sub-prefixes)?
bool target_enabled(std::string_view target);

// ---- the process-wide dispatcher

// Installs the process-wide provider (null: tracing disabled). Only the
// first call succeeds.
[[nodiscard]] bool install_dispatcher(std::shared_ptr<TracerProvider> provider);
// Drops the provider (after shutdown); spans become inert.
void clear_dispatcher_provider();
bool dispatcher_installed();
// True while an enabled provider is installed.
bool dispatcher_active();

// A span of the process provider; inert when tracing is disabled or not
// started. Without an explicit parent the thread's current span is used.
Span start_span(std::string_view name, std::string_view target, SpanOptions options = {});
Span start_span_with_parent(std::string_view name, std::string_view target,
                            const SpanContext& parent, SpanOptions options = {});

// ---- the thread's current span (synchronous code only)

class ScopedSpan {
 public:
  explicit ScopedSpan(const SpanContext& context);
  explicit ScopedSpan(const Span& span) : ScopedSpan(span.context()) {}
  ~ScopedSpan();
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;

 private:
  const SpanContext* previous_;
  SpanContext context_;
};

// The context of the span current on this thread, or an empty one.
SpanContext current_span_context();

}  // namespace qel_tracing
