/*
 * Adapts the gRPC and protobuf log callbacks to the process logger: each callback maps the
 * library's severity to a Level and passes the line to emit, which filters it and logs it through
 * correlated_logger. emit looks the logger up on each call, so the installed callbacks also serve
 * a logger started later. Start-up creates the logger first and then redirects, so a refused
 * redirect is undone by dropping the guard.
 */
#include "lib/logging/grpc/library_logs.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <atomic>
#include <string>

namespace qel_logging {

namespace {

// Never set back to false, so the redirect succeeds once per process, even after the guard is
// gone.
std::atomic<bool> g_installed{false};

void emit(Level level, std::string_view target, const char* file, int line, std::string_view text) {
  if (!level_enabled(level)) return;
  correlated_logger().log(level, text,
                          {{"line", line}, {"file", file ? file : ""}, {"target", target}});
}

void grpc_log(gpr_log_func_args* args) {
  Level level = Level::Info;
  // Stays in force for a severity outside the three cases below.
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      level = Level::Debug;
      break;
    case GPR_LOG_SEVERITY_INFO:
      level = Level::Info;
      break;
    case GPR_LOG_SEVERITY_ERROR:
      level = Level::Error;
      break;
  }
  emit(level, "grpc", args->file, args->line, args->message ? args->message : "");
}

void protobuf_log(google::protobuf::LogLevel pl, const char* file, int line,
                  const std::string& message) {
  Level level = Level::Info;
  switch (pl) {
    case google::protobuf::LOGLEVEL_INFO:
      level = Level::Info;
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      level = Level::Warn;
      break;
    case google::protobuf::LOGLEVEL_ERROR:
      level = Level::Error;
      break;
    case google::protobuf::LOGLEVEL_FATAL:
      level = Level::Critical;
      break;
  }
  emit(level, "protobuf", file, line, message);
}

}  // namespace

std::expected<void, config::LoggingError> redirect_library_logs() {
  // The atomic exchange lets one of several concurrent callers see false and go on to install; the
  // others get the error.
  if (g_installed.exchange(true)) return std::unexpected(config::LoggingError::redirect());
  // gRPC drops every line until its verbosity is read (grpc_init does it
  // too); GRPC_VERBOSITY keeps its meaning.
  gpr_log_verbosity_init();
  gpr_set_log_function(&grpc_log);
  google::protobuf::SetLogHandler(&protobuf_log);
  return {};
}

namespace init {

std::expected<LoggingGuard, config::LoggingError> init_process_logging_with_library_logs(
    const config::LoggingConfig& config, const ServiceIdentity& identity) {
  auto guard = init_process_logging(config, identity);
  if (!guard) return guard;
  if (auto r = redirect_library_logs(); !r) {
    // Dropping the guard clears the logger and stops its threads.
    return std::unexpected(r.error());
  }
  return guard;
}

}  // namespace init
}  // namespace qel_logging
