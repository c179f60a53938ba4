#pragma once
// The owned form of a log record and the two line formatters. Internal to
// the logging library.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/logging/logging.h"

namespace qel_logging::detail {

struct RootKeys {
  std::string instance;
  std::string service_name;
};

struct Record {
  Level level = Level::Info;
  std::string msg;
  std::shared_ptr<const Correlation> correlation;
  std::shared_ptr<const RootKeys> root;
  // In call order; written in reverse.
  std::vector<std::pair<std::string, Value>> fields;
};

// One JSON object and a line feed, appended to `out`; `ts` is taken by the
// caller (the writer thread) as seconds and nanoseconds since the epoch.
void format_json(const Record& r, std::int64_t unix_seconds, std::uint32_t nanos, std::string& out);
// One human-readable line: time stamp, level, message, then the key-values.
void format_text(const Record& r, std::int64_t unix_seconds, std::uint32_t nanos, std::string& out);

}  // namespace qel_logging::detail
