#include "src/bin/process/process_init.h"

#include "lib/logging/grpc/library_logs.h"

namespace qel::bin::process {

InitSettings init_settings(const qel::config::Config& config) {
  InitSettings s;
  s.log_level = config.log_level;
  s.instance_id = config.id;
  s.trace_enabled = config.trace_enabled;
  s.trace_endpoint = config.trace_endpoint;
  s.trace_sample_ratio = config.trace_sample_ratio;
  // The configuration outlives start-up (it is resolved once and kept).
  s.warn_non_product_options = [&config] { config.warn_non_product_options(); };
  return s;
}

std::expected<ProcessGuards, StartupError> initialize(const qel::config::Config& config,
                                                      std::string_view service_name,
                                                      Observability& observability,
                                                      TracingStarter* tracing) {
  auto guards =
      qel::runtime::initialize(init_settings(config), service_name, observability, tracing);
  if (!guards) return guards;
  // On a refusal the guards are dropped here, which writes what is queued.
  if (auto redirected = qel_logging::redirect_library_logs(); !redirected) {
    return std::unexpected(StartupError(redirected.error().display()));
  }
  return guards;
}

}  // namespace qel::bin::process
