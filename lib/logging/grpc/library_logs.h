#pragma once
// Routes the log output of gRPC and protobuf into the process logger, so
// that standard error carries only JSON lines.

#include <expected>

#include "lib/logging/logging.h"

namespace qel_logging {

// Installs gRPC's log function and protobuf's log handler; their lines
// become records at their own levels (msg the library's text, then
// `target`, `file`, `line`). A second install reports `Redirect`.
std::expected<void, config::LoggingError> redirect_library_logs();

namespace init {

// init_process_logging followed by redirect_library_logs; when the redirect
// is refused, logging is stopped again and `Redirect` returned (the maximum
// level stays set).
std::expected<LoggingGuard, config::LoggingError> init_process_logging_with_library_logs(
    const config::LoggingConfig& config, const ServiceIdentity& identity);

}  // namespace init
}  // namespace qel_logging
