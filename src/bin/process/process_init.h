#pragma once
// Observability start-up of either program from its resolved configuration:
// program assembly, kept beside the entry points so that the runtime below
// does not reach up into the configuration.

#include <string_view>

#include "src/config/config.h"
#include "src/runtime/observability.h"

namespace qel::bin::process {

using qel::runtime::InitSettings;
using qel::runtime::Observability;
using qel::runtime::ProcessGuards;
using qel::runtime::StartupError;
using qel::runtime::TracingStarter;

// The start-up settings taken from the configuration: log level, instance
// id, the three tracing settings, and the non-product options warning.
InitSettings init_settings(const qel::config::Config& config);

// `initialize` for the program, then gRPC's and protobuf's own log lines are
// routed into the process logger so standard error stays JSON lines.
std::expected<ProcessGuards, StartupError> initialize(const qel::config::Config& config,
                                                      std::string_view service_name,
                                                      Observability& observability,
                                                      TracingStarter* tracing = nullptr);

}  // namespace qel::bin::process
