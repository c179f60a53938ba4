/*
 * Writes the FUSE request trace as warn-level log records while the environment switch is on. Each
 * record writer asks active() first and returns before it converts or computes anything, so a
 * process with the switch off pays for little more than a cached flag. Times are cut to whole
 * microseconds or milliseconds, and negative spans are logged as 0.
 */
#include "src/node/fuse/trace.h"

#include <cstdlib>
#include <string>

#include "lib/logging/logging.h"
#include "src/node/fuse/reply.h"

namespace qel::node::fuse::trace {

namespace {

// Folds only A to Z, so the result does not depend on the locale and other bytes must match
// exactly.
bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// "TRUE" and "True" switch the trace on; "yes", "on" or "1" with a space beside it do not.
bool parse_switch(std::optional<std::string_view> value) {
  if (!value) return false;
  return *value == "1" || ascii_equal_ignore_case(*value, "true");
}

bool enabled() {
  // A static local is initialised once, even with several threads arriving together, so later
  // changes to the environment have no effect.
  static const bool on = [] {
    const char* v = std::getenv("QEL_FUSE_TRACE");
    return parse_switch(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return on;
}

bool active() { return enabled() && qel_logging::level_enabled(qel_logging::Level::Warn); }

void request(std::string_view op, std::uint64_t ino, std::uint64_t fh, std::string_view name) {
  if (!active()) return;
  QEL_LOG(qel_logging::Level::Warn, "fuse.trace", {"op", op}, {"ino", ino}, {"fh", fh},
          {"name", reply::lossy_text(name)});
}

std::uint64_t micros(std::chrono::steady_clock::time_point from,
                     std::chrono::steady_clock::time_point to) {
  // A negative count would turn into a huge unsigned number, so the order is checked before the
  // cast. The result is truncated: 1999 ns gives 1.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

void elapsed(std::string_view op, std::uint64_t ino, std::chrono::steady_clock::time_point start,
             std::chrono::steady_clock::time_point now) {
  if (!active()) return;
  QEL_LOG(qel_logging::Level::Warn, "fuse.time", {"op", op}, {"ino", ino},
          {"us", micros(start, now)});
}

void queued(std::string_view op, std::uint64_t ino, std::uint64_t queue_us, std::uint64_t us) {
  if (!active()) return;
  QEL_LOG(qel_logging::Level::Warn, "fuse.time", {"op", op}, {"ino", ino}, {"q", queue_us},
          {"us", us});
}

void ttl(std::string_view op, std::uint64_t ino, std::chrono::nanoseconds validity, bool priv) {
  if (!active()) return;
  auto ns = validity.count() < 0 ? 0 : static_cast<std::uint64_t>(validity.count());
  // Seconds and the remainder are converted apart and truncated: 1500999999 ns gives 1000 + 500 =
  // 1500 ms. A validity under one millisecond is therefore logged as 0, as is a negative one.
  std::uint64_t ttl_ms = (ns / 1000000000ULL) * 1000 + (ns % 1000000000ULL) / 1000000ULL;
  QEL_LOG(qel_logging::Level::Warn, "fuse.ttl", {"op", op}, {"ino", ino}, {"ttl_ms", ttl_ms},
          {"private", priv});
}

}  // namespace qel::node::fuse::trace
