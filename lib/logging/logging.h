#pragma once
// The process-wide structured logger: JSON lines on standard error through a
// bounded queue drained by the "qel-log-writer" thread.
//
// Every log call follows one pattern: test the level, then log one event
// whose message is a dotted event name and whose details are key-values:
//
//   QEL_LOG(qel_logging::Level::Info, "services.stopped");
//   QEL_LOG(qel_logging::Level::Warn, "dfs.commit_rpc_failed", {"inode", id}, {"error", text});
//
// Inside a coroutine the trace context travels as an argument; use
// QEL_LOG_CTX(correlation, level, event, ...) there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "lib/clock/clock.h"

namespace qel_logging {

// Most severe first; the numbers are those of the level cell.
enum class Level : std::uint8_t {
  Critical = 1,
  Error = 2,
  Warn = 3,
  Info = 4,
  Debug = 5,
  Trace = 6,
};

// Four-letter record value: "CRIT", "ERRO", "WARN", "INFO", "DEBG", "TRCE".
std::string_view level_value(Level level);

// The program name and the configured instance id, written into every record
// (and, by tracing, into its resource).
struct ServiceIdentity {
  std::string service_name;
  std::string instance_id;
};

// One key-value of an event. Keeps its JSON type.
class Value {
 public:
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) Value(T n)
      : v_(static_cast<std::int64_t>(n)) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) Value(T n)
      : v_(static_cast<std::uint64_t>(n)) {}
  Value(double d) : v_(d) {}
  Value(float d) : v_(static_cast<double>(d)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  template <typename T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

struct Field {
  std::string_view key;
  Value value;
};

// Trace identity of a sampled span, as lower-case hexadecimal text
// (32 and 16 digits).
struct Correlation {
  std::string trace_id;
  std::string span_id;
};

// Tracing installs the source of the current span for synchronous code (a
// thread-local guard); logging has no other dependency on tracing.
using CorrelationProvider = std::optional<Correlation> (*)();
void set_correlation_provider(CorrelationProvider provider);

class LoggerCore;

// A process logger, optionally extended with a span's correlation. Cheap to
// copy; logging through it never blocks with the default settings.
class Logger {
 public:
  Logger() = default;
  void log(Level level, std::string_view msg, std::initializer_list<Field> fields = {}) const;
  Logger with_correlation(Correlation c) const;

 private:
  friend class LoggerCore;
  std::shared_ptr<LoggerCore> core_;
  std::shared_ptr<const Correlation> correlation_;
};

// One atomic load: does `level` pass the process-wide maximum? False before
// logging has started.
bool level_enabled(Level level);

// The process logger, extended with trace_id and span_id when the current
// span (provider above) is valid and sampled. Discards everything before
// start and after the guard is dropped.
Logger correlated_logger();
// The same with an explicit correlation (for coroutines); null means none.
Logger correlated_logger(const Correlation* correlation);

namespace config {

class LoggingError {
 public:
  enum class Variant { InvalidConfig, Io, Redirect };

  static LoggingError invalid_config(std::string text);
  static LoggingError io(std::string io_error_text);
  static LoggingError redirect();

  Variant variant() const { return variant_; }
  // "invalid logging configuration: ...", "failed to initialize log output: ..."
  std::string display() const;

 private:
  Variant variant_ = Variant::InvalidConfig;
  std::string text_;
};

struct LoggingConfig {
  std::optional<std::string> file;
  std::chrono::seconds max_age{604800};
  std::size_t async_queue_capacity = 10240;
  std::uint64_t max_file_size = 268435456;
  std::size_t max_files = 14;
  bool json = true;
  bool block_when_full = false;
  Level level = Level::Info;

  std::expected<void, LoggingError> validate() const;
};

// Trims, lower-cases ASCII, and accepts the level names.
std::expected<Level, LoggingError> parse_level(std::string_view text);

}  // namespace config

namespace init {

class LoggingGuardState;

// Keeps logging alive. Dropping it clears the process logger, writes every
// queued record, joins the writer thread and shuts retention down.
class LoggingGuard {
 public:
  LoggingGuard();
  explicit LoggingGuard(std::unique_ptr<LoggingGuardState> state);
  LoggingGuard(LoggingGuard&&) noexcept;
  LoggingGuard& operator=(LoggingGuard&&) noexcept;
  ~LoggingGuard();

 private:
  std::unique_ptr<LoggingGuardState> state_;
};

// Starts the process logger; record timestamps and rotated file names read
// `clock`'s wall time.
std::expected<LoggingGuard, config::LoggingError> init_process_logging(
    const config::LoggingConfig& config, const ServiceIdentity& identity,
    std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

}  // namespace init

namespace diagnostics {
// Records waiting in the active logger's queue (0 when logging is not
// active); for tests and diagnostics.
std::size_t queued_records();
// The same, with the record the writer is writing, if any.
std::size_t unwritten_records();
}  // namespace diagnostics

}  // namespace qel_logging

#define QEL_LOG(level, event, ...)                                         \
  do {                                                                     \
    if (::qel_logging::level_enabled(level)) {                             \
      ::qel_logging::correlated_logger().log(level, event, {__VA_ARGS__}); \
    }                                                                      \
  } while (0)

// `correlation` is a const qel_logging::Correlation* (may be null).
#define QEL_LOG_CTX(correlation, level, event, ...)                                   \
  do {                                                                                \
    if (::qel_logging::level_enabled(level)) {                                        \
      ::qel_logging::correlated_logger(correlation).log(level, event, {__VA_ARGS__}); \
    }                                                                                 \
  } while (0)
