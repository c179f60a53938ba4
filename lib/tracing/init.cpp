/*
 * Turns tracing settings into a running pipeline and takes it down again. The settings are
 * validated, then the OTLP exporter is wrapped for metrics, handed to a batching processor,
 * wrapped once more for admission and given to a TracerProvider. That provider goes into the
 * process-wide dispatcher, and the logger is pointed at the current span's ids. The returned guard
 * holds the provider; releasing it flushes the queue and empties the dispatcher. Failures come
 * back as a TracingError whose variant names the stage that failed.
 */
#include "lib/tracing/init.h"

#include <fmt/format.h>

#include <cmath>

#include "lib/tracing/otlp.h"

namespace qel_tracing {

namespace config {

std::string TracingError::display() const {
  switch (variant_) {
    case Variant::InvalidConfig:
      return "invalid tracing configuration: " + text_;
    case Variant::Exporter:
      return "failed to build OTLP exporter: " + text_;
    case Variant::Subscriber:
      return "failed to install process tracing subscriber: " + text_;
    case Variant::Runtime:
      return "failed to start the OTLP runtime: " + text_;
    case Variant::Shutdown:
      return "failed to flush or stop tracing runtime: " + text_;
  }
  return text_;
}

std::string TracingError::debug() const {
  // Indexed by the enumerator's value, so the order must match Variant. The {:?} format quotes the
  // text: Exporter with x gives Exporter("x").
  static constexpr const char* names[] = {"InvalidConfig", "Exporter", "Subscriber", "Runtime",
                                          "Shutdown"};
  return fmt::format("{}({:?})", names[static_cast<int>(variant_)], text_);
}

std::expected<void, TracingError> TracingConfig::validate() const {
  auto bad = [](const char* t) {
    return std::unexpected(TracingError(TracingError::Variant::InvalidConfig, t));
  };
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (!(sample_ratio >= 0.0 && sample_ratio <= 1.0))
    return bad("sample_ratio must be between 0.0 and 1.0");
  if (queue_capacity == 0) return bad("queue_capacity must be positive");
  // Tested after the capacity, so two zeros are reported as a queue_capacity error. A batch as
  // large as the queue is accepted.
  if (max_export_batch_size == 0 || max_export_batch_size > queue_capacity)
    return bad("max_export_batch_size must be positive and no larger than queue_capacity");
  if (batch_interval.count() <= 0 || export_timeout.count() <= 0)
    return bad("batch_interval and export_timeout must be positive");
  return {};
}

}  // namespace config

namespace init {

using config::TracingError;

TracingGuard& TracingGuard::operator=(TracingGuard&& o) noexcept {
  // The pipeline held so far is flushed before it is replaced; the self-check keeps a guard from
  // shutting down its own provider.
  if (this != &o) {
    (void)shutdown_inner();
    provider_ = std::move(o.provider_);
  }
  return *this;
}

TracingGuard::~TracingGuard() { (void)shutdown_inner(); }

std::expected<void, TracingError> TracingGuard::shutdown_inner() {
  // Taking the pointer out first makes a second call, or the destructor after an explicit call,
  // return at once.
  auto p = std::move(provider_);
  if (!p) return {};
  const bool ok = p->shutdown(std::chrono::seconds(5));
  // Done after a timeout as well, so new spans become inert either way.
  clear_dispatcher_provider();
  if (!ok)
    return std::unexpected(
        TracingError(TracingError::Variant::Shutdown, "span processor shutdown timed out"));
  return {};
}

std::expected<std::shared_ptr<TracerProvider>, TracingError> build_provider(
    const config::TracingConfig& config, const ServiceIdentity& identity,
    std::shared_ptr<ExportMetrics> metrics, std::shared_ptr<const qel::clock::Clock> clock) {
  auto exporter =
      otlp::make_exporter({config.endpoint, config.export_timeout, identity.service_name, clock});
  if (!exporter)
    return std::unexpected(TracingError(TracingError::Variant::Exporter, exporter.error()));
  // One counter shared by both wrappers: the processor counts a span in when it admits it and the
  // exporter takes exported spans off again, so both must get the same object.
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  auto instrumented =
      std::make_unique<InstrumentedExporter>(std::move(*exporter), queued, metrics, clock);
  BatchConfig batch{config.queue_capacity, config.max_export_batch_size, config.batch_interval};
  auto batching = BatchSpanProcessor::create(std::move(instrumented), batch, clock);
  if (!batching) {
    return std::unexpected(
        TracingError(TracingError::Variant::Runtime, batching.error().message()));
  }
  auto processor = std::make_unique<InstrumentedProcessor>(
      std::move(*batching), queued, config.queue_capacity, std::move(metrics));
  Resource resource;
  resource.attributes.emplace_back("service.name", identity.service_name);
  resource.attributes.emplace_back("service.instance.id", identity.instance_id);
  return std::make_shared<TracerProvider>(Sampler(config.sample_ratio), std::move(resource),
                                          std::move(processor), std::move(clock));
}

namespace {

std::optional<qel_logging::Correlation> thread_correlation() { return current_correlation(); }

}  // namespace

std::expected<TracingGuard, TracingError> init_process_tracing(
    config::TracingConfig config, ServiceIdentity identity,
    std::shared_ptr<ExportMetrics> metrics) {
  // Runs before the enabled test, so bad settings are refused even with tracing off.
  if (auto v = config.validate(); !v) return std::unexpected(v.error());
  constexpr const char* kAlreadySet = "a global default trace dispatcher has already been set";
  if (!config.enabled) {
    // A null provider still takes the process's single installation, so later starts fail.
    if (!install_dispatcher(nullptr))
      return std::unexpected(TracingError(TracingError::Variant::Subscriber, kAlreadySet));
    qel_logging::set_correlation_provider(&thread_correlation);
    return TracingGuard();
  }
  // Spares building a pipeline for nothing; install_dispatcher below still decides between two
  // concurrent starts.
  if (dispatcher_installed())
    return std::unexpected(TracingError(TracingError::Variant::Subscriber, kAlreadySet));
  auto provider = build_provider(config, identity, std::move(metrics));
  if (!provider) return std::unexpected(provider.error());
  // The zero-timeout shutdown marks the provider as stopped, so its destructor does not run a
  // five-second shutdown of its own.
  if (!install_dispatcher(*provider)) {
    (void)(*provider)->shutdown(std::chrono::seconds(0));  // never installed: nothing to report
    return std::unexpected(TracingError(TracingError::Variant::Subscriber, kAlreadySet));
  }
  qel_logging::set_correlation_provider(&thread_correlation);
  return TracingGuard(std::move(*provider));
}

}  // namespace init

std::optional<qel_logging::Correlation> correlation_of(const SpanContext& c) {
  // Unsampled spans give no ids, so a log record does not point to a trace that was not recorded.
  if (!c.valid() || !c.sampled()) return std::nullopt;
  return qel_logging::Correlation{to_hex(c.trace_id), to_hex(c.span_id)};
}

std::optional<qel_logging::Correlation> current_correlation() {
  return correlation_of(current_span_context());
}

}  // namespace qel_tracing
