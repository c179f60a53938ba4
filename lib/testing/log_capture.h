#pragma once
// Process logging for tests: on first use, standard error is pointed at a
// temporary file and the process logger is started at info level; the
// JSON records written since the last clear can then be read back.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/logging/logging.h"

namespace qel_testing {

struct LogEvent {
  std::string level;  // "INFO", "WARN", ...
  std::string msg;
  std::vector<std::pair<std::string, std::string>> fields;  // the event's own keys
  std::optional<qel_logging::Correlation> correlation;

  std::optional<std::string> field(std::string_view key) const;
};

// Records written since the last clear (waits for the writer to drain).
std::vector<LogEvent> log_events();
std::vector<LogEvent> log_events_named(std::string_view msg);
void clear_log_events();

}  // namespace qel_testing
