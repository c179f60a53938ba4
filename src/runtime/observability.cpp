/*
 * Builds the metric registry with its request counter, then brings up logging and tracing for the
 * process. The caller makes an Observability with create and passes it to initialize, which adds
 * the trace-export metrics to that registry and returns guards owning the running logger and
 * tracing. A step that fails ends start-up at once with a StartupError holding that step's own
 * text.
 */
#include "src/runtime/observability.h"

#include <utility>

namespace qel::runtime {

std::expected<Observability, StartupError> Observability::create() {
  qel_metrics::Registry registry;
  qel_metrics::CounterFamily requests =
      qel_metrics::CounterFamily::create("qel_requests_total", "Completed foundation operations",
                                         {"component", "operation", "result"});
  // Done before both objects are moved into the result, so what is counted through
  // requests_total() shows up when this registry is encoded.
  auto registered = qel_metrics::register_collector(registry, requests);
  if (!registered) return std::unexpected(StartupError(registered.error().display()));
  return Observability(std::move(registry), std::move(requests));
}

ProcessGuards::ProcessGuards(qel_logging::init::LoggingGuard logging,
                             std::unique_ptr<TracingGuard> tracing)
    : logging_(std::move(logging)), tracing_(std::move(tracing)) {}

ProcessGuards::~ProcessGuards() {
  // Spelled out because members are otherwise destroyed in reverse order of declaration, which
  // would end tracing_ before logging_.
  logging_.reset();
  tracing_.reset();
}

std::expected<ProcessGuards, StartupError> initialize(const InitSettings& settings,
                                                      std::string_view service_name,
                                                      Observability& observability,
                                                      TracingStarter* tracing) {
  // Parsed before anything is started, so a bad level leaves nothing to undo.
  auto level = qel_logging::config::parse_level(settings.log_level);
  if (!level) return std::unexpected(StartupError(level.error().display()));

  qel_logging::config::LoggingConfig logging_config;
  logging_config.file.reset();
  logging_config.json = true;
  logging_config.block_when_full = false;
  logging_config.async_queue_capacity = 10240;
  logging_config.max_file_size = 268435456;
  logging_config.max_files = 14;
  // 604800 s is 7 * 24 * 3600 s, seven days.
  logging_config.max_age = std::chrono::seconds(604800);
  logging_config.level = *level;
  const qel_logging::ServiceIdentity log_identity{std::string(service_name), settings.instance_id};

  auto logging = qel_logging::init::init_process_logging(logging_config, log_identity);
  if (!logging) return std::unexpected(StartupError(logging.error().display()));
  // From here on an early return drops `logging`, which writes what is queued.

  if (settings.warn_non_product_options) settings.warn_non_product_options();

  TracingSettings trace_settings;
  trace_settings.enabled = settings.trace_enabled;
  trace_settings.endpoint = settings.trace_endpoint;
  trace_settings.sample_ratio = settings.trace_sample_ratio;
  const qel_logging::ServiceIdentity trace_identity = log_identity;

  // Not tied to trace_enabled, so the families are there even without tracing. A registry that
  // already holds them makes this step fail, with logging already up.
  auto metrics = qel_metrics::TraceRuntimeMetrics::register_in(observability.registry());
  if (!metrics) return std::unexpected(StartupError(metrics.error().display()));

  std::unique_ptr<TracingGuard> tracing_guard;
  if (trace_settings.enabled && tracing != nullptr) {
    auto started = tracing->start(trace_settings, trace_identity, *metrics);
    if (!started) return std::unexpected(StartupError(std::move(started).error()));
    tracing_guard = std::move(*started);
  }
  return ProcessGuards(std::move(*logging), std::move(tracing_guard));
}

}  // namespace qel::runtime
