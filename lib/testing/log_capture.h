#pragma once
// Test stand-in for the process logger: records every event in memory so
// that tests can look for event names and keys. Link it instead of the real
// logging library.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/logging/logging.h"

namespace qel_testing {

struct LogEvent {
  qel_logging::Level level;
  std::string msg;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<qel_logging::Correlation> correlation;

  std::optional<std::string> field(std::string_view key) const;
};

std::vector<LogEvent> log_events();
std::vector<LogEvent> log_events_named(std::string_view msg);
void clear_log_events();
// The provider tracing installed, called as logging would.
std::optional<qel_logging::Correlation> current_provider_correlation();

}  // namespace qel_testing
