/*
 * Runs the process logger: callers build records and put them in a bounded queue, and one writer
 * thread formats them and writes them to standard error or a rotating file. init_process_logging
 * assembles the parts and publishes the core in g_logger under a mutex; the returned guard owns
 * them and takes them down in reverse dependency order. Logger handles share the core, so one may
 * outlive the guard, after which its records are discarded by the closed queue. Two level checks
 * exist: the process-wide g_max_step behind level_enabled, and the core's own cell applied when a
 * record is offered.
 */
#include "lib/logging/logging.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/logging/fallback.h"
#include "lib/logging/file_writer.h"
#include "lib/logging/record.h"
#include "lib/logging/retention.h"
#include "lib/thread/thread.h"

namespace qel_logging {

using detail::Record;
using detail::RootKeys;

std::string_view level_value(Level level) {
  switch (level) {
    case Level::Critical:
      return "CRIT";
    case Level::Error:
      return "ERRO";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBG";
    case Level::Trace:
      return "TRCE";
  }
  // Reached only by a value outside the enumerators.
  return "INFO";
}

namespace {

// The process-wide maximum in five steps plus off (0): critical and error
// share the error step.
std::atomic<std::uint8_t> g_max_step{0};

// Higher steps are more verbose, so a level is enabled when its step does not exceed the maximum.
// With the maximum at Warn (2), Error (1) passes and Info (3) does not.
std::uint8_t step_of(Level level) {
  switch (level) {
    case Level::Critical:
    case Level::Error:
      return 1;
    case Level::Warn:
      return 2;
    case Level::Info:
      return 3;
    case Level::Debug:
      return 4;
    case Level::Trace:
      return 5;
  }
  return 5;
}

// Null means no provider, and correlated_logger then returns a logger without correlation.
std::atomic<CorrelationProvider> g_provider{nullptr};

constexpr std::string_view kOverflowMessage = "logger dropped messages due to channel overflow";

// Bounded multi-producer queue in front of the writer thread. A full queue
// drops the newest record (or blocks the caller when so configured); the
// drop count is offered as one error record before the next record.
class RecordQueue {
 public:
  RecordQueue(std::size_t capacity, bool block_when_full, std::shared_ptr<const RootKeys> root)
      : capacity_(capacity), block_(block_when_full), root_(std::move(root)) {}

  // Takes ownership of the record and discards it without notice once the queue is closed. In
  // blocking mode the wait ensures a free slot, so dropped_ stays 0 there.
  void offer(Record&& r) {
    std::unique_lock lock(mu_);
    if (closed_) return;
    if (block_) {
      // closed_ is part of the condition so that close can release callers stuck on a full queue.
      not_full_.wait(lock, [&] { return closed_ || q_.size() < capacity_; });
      if (closed_) return;
    }
    // The overflow record uses a slot itself. With one slot free and three drops, it fills that
    // slot with count 3, and the new record is then dropped, leaving dropped_ at 1.
    if (dropped_ > 0 && q_.size() < capacity_) {
      Record overflow;
      overflow.level = Level::Error;
      overflow.msg = std::string(kOverflowMessage);
      overflow.root = root_;
      overflow.fields.emplace_back("count", Value(dropped_));
      q_.push_back(std::move(overflow));
      dropped_ = 0;
    }
    if (q_.size() < capacity_) {
      q_.push_back(std::move(r));
      not_empty_.notify_one();
    } else {
      ++dropped_;
      // The overflow record above may have been pushed without a signal, and this wakes the writer
      // for it.
      if (!q_.empty()) not_empty_.notify_one();
    }
  }

  // Blocks for the next record; false once closed and drained.
  // A call also tells that the record taken before it has been written.
  bool take(Record& out) {
    std::unique_lock lock(mu_);
    writing_ = false;
    not_empty_.wait(lock, [&] { return closed_ || !q_.empty(); });
    // An empty queue after the wait means it was closed. A closed queue with records left keeps
    // returning them, so shutdown loses nothing already queued.
    if (q_.empty()) return false;
    out = std::move(q_.front());
    q_.pop_front();
    writing_ = true;
    // One slot was freed, so one waiting producer is enough to wake.
    if (block_) not_full_.notify_one();
    return true;
  }

  // Stops new records but keeps the queued ones for take. Both conditions are signalled to all
  // waiters, because the writer and several blocked producers may be asleep.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return q_.size();
  }

  // Records not yet written: queued, or taken and being written.
  std::size_t unwritten() {
    std::lock_guard lock(mu_);
    return q_.size() + (writing_ ? 1 : 0);
  }

 private:
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Record> q_;
  // Must be positive, which LoggingConfig::validate checks: with 0 a blocking caller would wait
  // until close, and otherwise every record would be dropped.
  const std::size_t capacity_;
  const bool block_;
  bool closed_ = false;
  bool writing_ = false;
  // Records lost since the last overflow record was queued.
  std::uint64_t dropped_ = 0;
  std::shared_ptr<const RootKeys> root_;
};

// Where formatted lines go: standard error or the rotating file.
class OutputWriter {
 public:
  OutputWriter() = default;
  explicit OutputWriter(file_writer::RotatingFileWriter file) : file_(std::move(file)) {}

  // Returns success only when the whole line is out. On standard error a short write continues
  // with the remainder, and an interrupted call is repeated.
  qel_error::Status write(std::string_view data) {
    if (file_) return file_->write(data);
    while (!data.empty()) {
      ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(qel_error::Error::from_errno(errno));
      }
      // Treated as an error, since retrying a write that makes no progress could loop forever.
      if (n == 0) {
        return std::unexpected(
            qel_error::Error::from_io_category(qel_error::IoCategory::WriteZero));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  qel_error::Status flush() {
    if (file_) return file_->flush();
    return {};
  }

 private:
  std::optional<file_writer::RotatingFileWriter> file_;
};

constexpr std::size_t kWriteBuffer = 8192;

// Formats each record and writes it whole; failures become fallback lines
// and never stop the writer thread.
class FallbackDrain {
 public:
  FallbackDrain(bool json, OutputWriter out, std::shared_ptr<const qel::clock::Clock> clock)
      : json_(json), out_(std::move(out)), clock_(std::move(clock)) {
    line_.reserve(kWriteBuffer);
  }

  // Runs on the writer thread. The clock is read here, so a line carries the time it is written
  // and not the time it was logged.
  void write(const Record& r) {
    const qel::clock::UnixTime ts = qel::clock::unix_time(clock_->wall_now());
    line_.clear();
    if (json_) {
      detail::format_json(r, ts.seconds, ts.nanos, line_);
    } else {
      detail::format_text(r, ts.seconds, ts.nanos, line_);
    }
    auto w = out_.write(line_);
    // Flushed after each record, so a file-backed line does not wait for later ones.
    if (w) w = out_.flush();
    if (!w) fallback::report("log writer failure: " + w.error().message());
    // One very long record would otherwise keep its memory for the life of the thread; above 32768
    // bytes the buffer is replaced by a fresh one.
    if (line_.capacity() > 4 * kWriteBuffer) {
      line_ = std::string();
      line_.reserve(kWriteBuffer);
    }
  }

 private:
  bool json_;
  OutputWriter out_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  std::string line_;
};

}  // namespace

// The process logger's shared part: level cell, queue and root keys.
class LoggerCore {
 public:
  LoggerCore(std::shared_ptr<std::atomic<std::uint8_t>> cell, std::shared_ptr<RecordQueue> queue,
             std::shared_ptr<const RootKeys> root)
      : cell_(std::move(cell)), queue_(std::move(queue)), root_(std::move(root)) {}

  // Called on the logging thread; filters first, so a rejected record costs no allocation.
  void offer(Level level, std::string_view msg, std::initializer_list<Field> fields,
             const std::shared_ptr<const Correlation>& correlation) {
    std::uint8_t cell = cell_->load(std::memory_order_relaxed);
    // Compares Level's raw values, not the steps used by level_enabled. A cell value outside 1 to
    // 5 filters nothing.
    if (cell >= 1 && cell <= 5 && static_cast<std::uint8_t>(level) > cell) return;
    Record r;
    r.level = level;
    r.msg = std::string(msg);
    r.correlation = correlation;
    r.root = root_;
    r.fields.reserve(fields.size());
    // Message and keys are copied into strings because the record outlives the caller's views.
    for (const auto& f : fields) r.fields.emplace_back(std::string(f.key), f.value);
    queue_->offer(std::move(r));
  }

  // A null core is allowed and yields a logger whose log calls do nothing.
  static Logger make_logger(std::shared_ptr<LoggerCore> core) {
    Logger l;
    l.core_ = std::move(core);
    return l;
  }

  std::shared_ptr<RecordQueue> queue() const { return queue_; }

 private:
  std::shared_ptr<std::atomic<std::uint8_t>> cell_;
  std::shared_ptr<RecordQueue> queue_;
  std::shared_ptr<const RootKeys> root_;
};

namespace {

// Guards g_logger, which is null while no logger is active.
std::mutex g_logger_mu;
std::shared_ptr<LoggerCore> g_logger;

// Returns a shared copy, so the core stays alive for the caller even if the guard clears g_logger
// right afterwards.
std::shared_ptr<LoggerCore> current_core() {
  std::lock_guard lock(g_logger_mu);
  return g_logger;
}

}  // namespace

void Logger::log(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
  if (core_) core_->offer(level, msg, fields, correlation_);
}

// Leaves this logger unchanged. The correlation is immutable and shared, so each record made from
// the copy holds a pointer to it and not a duplicate.
Logger Logger::with_correlation(Correlation c) const {
  Logger l = *this;
  l.correlation_ = std::make_shared<const Correlation>(std::move(c));
  return l;
}

void set_correlation_provider(CorrelationProvider provider) {
  // The release store pairs with the acquire load in correlated_logger, so what was set up before
  // this call is visible to the thread that calls the provider.
  g_provider.store(provider, std::memory_order_release);
}

// The maximum starts at 0, so nothing is enabled before the first successful start. Destroying the
// guard does not reset it. Logger::log does not consult it; callers such as the library redirect
// do.
bool level_enabled(Level level) {
  return step_of(level) <= g_max_step.load(std::memory_order_relaxed);
}

Logger correlated_logger() {
  Logger base = LoggerCore::make_logger(current_core());
  if (auto provider = g_provider.load(std::memory_order_acquire)) {
    // The provider may return nothing, in which case the plain logger is used.
    if (auto c = provider()) return base.with_correlation(std::move(*c));
  }
  return base;
}

// Uses only the given correlation; null means none, and the provider is not asked.
Logger correlated_logger(const Correlation* correlation) {
  Logger base = LoggerCore::make_logger(current_core());
  if (correlation != nullptr) return base.with_correlation(*correlation);
  return base;
}

namespace config {

LoggingError LoggingError::invalid_config(std::string text) {
  LoggingError e;
  e.variant_ = Variant::InvalidConfig;
  e.text_ = std::move(text);
  return e;
}

LoggingError LoggingError::io(std::string io_error_text) {
  LoggingError e;
  e.variant_ = Variant::Io;
  e.text_ = std::move(io_error_text);
  return e;
}

LoggingError LoggingError::redirect() {
  LoggingError e;
  e.variant_ = Variant::Redirect;
  return e;
}

std::string LoggingError::display() const {
  switch (variant_) {
    case Variant::InvalidConfig:
      return "invalid logging configuration: " + text_;
    case Variant::Io:
      return "failed to initialize log output: " + text_;
    case Variant::Redirect:
      return "cannot redirect library log output: another logger is already installed";
  }
  return text_;
}

// Reports the first failing check only. The file limits are checked even when no file is
// configured.
std::expected<void, LoggingError> LoggingConfig::validate() const {
  if (async_queue_capacity == 0) {
    return std::unexpected(
        LoggingError::invalid_config("log async queue capacity must be positive"));
  }
  if (max_file_size == 0) {
    return std::unexpected(LoggingError::invalid_config("log max file size must be positive"));
  }
  if (max_age.count() <= 0) {
    return std::unexpected(LoggingError::invalid_config("log max age must be positive"));
  }
  return {};
}

// Ignores surrounding ASCII whitespace and letter case, independent of the locale: " WARNING\n" is
// trimmed, lowered to "warning" and gives Warn. Empty text matches no name and is an error.
std::expected<Level, LoggingError> parse_level(std::string_view text) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "critical" || lower == "crit") return Level::Critical;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::unexpected(
      LoggingError::invalid_config("log level must be trace/debug/info/warn/error/critical"));
}

}  // namespace config

namespace init {

// Owns the running parts of one logger. It may be destroyed half built, when a start-up step
// fails, so its shutdown copes with parts not yet set.
class LoggingGuardState {
 public:
  // Destruction stops in the documented order: logger cleared, queue
  // drained and writer joined, then retention.
  ~LoggingGuardState() {
    {
      std::lock_guard lock(g_logger_mu);
      // Clears the global only if it is this state's own core; a start-up refused because another
      // logger is active must not remove that logger.
      if (g_logger == core) g_logger.reset();
    }
    stop_writer();
    if (retention) retention->shutdown();
  }

  void stop_writer() {
    if (queue) queue->close();
    // join throws on a thread that was never started, hence the check. The queue is closed first,
    // since the writer leaves its loop only when it is closed and drained.
    if (writer.joinable()) writer.join();
  }

  std::shared_ptr<RecordQueue> queue;
  std::thread writer;
  std::optional<retention::RetentionWorker> retention;
  std::shared_ptr<std::atomic<std::uint8_t>> level_cell;
  std::shared_ptr<LoggerCore> core;
};

// These members are defined after LoggingGuardState because unique_ptr needs the complete type to
// destroy it.
LoggingGuard::LoggingGuard() = default;
LoggingGuard::LoggingGuard(std::unique_ptr<LoggingGuardState> state) : state_(std::move(state)) {}
LoggingGuard::LoggingGuard(LoggingGuard&&) noexcept = default;
// Assigning over a guard that holds a running logger destroys that state, which shuts the logger
// down.
LoggingGuard& LoggingGuard::operator=(LoggingGuard&&) noexcept = default;
LoggingGuard::~LoggingGuard() = default;

// Starts retention, file, queue and writer in that order and publishes the logger last. On an
// early error return the destructor of state stops whatever was already started.
std::expected<LoggingGuard, config::LoggingError> init_process_logging(
    const config::LoggingConfig& config, const ServiceIdentity& identity,
    std::shared_ptr<const qel::clock::Clock> clock) {
  using config::LoggingError;
  if (auto v = config.validate(); !v) return std::unexpected(v.error());

  auto state = std::make_unique<LoggingGuardState>();
  OutputWriter output;
  if (config.file) {
    // Comes before the file is opened because the file writer takes the second half of the spawned
    // pair.
    auto spawned = retention::RetentionWorker::spawn(
        *config.file, retention::Limits{config.max_files, config.max_age}, clock);
    if (!spawned) return std::unexpected(LoggingError::io(spawned.error().message()));
    state->retention.emplace(std::move(spawned->first));
    auto file = file_writer::RotatingFileWriter::open(*config.file, config.max_file_size,
                                                      std::move(spawned->second), clock);
    if (!file) return std::unexpected(LoggingError::io(file.error().message()));
    output = OutputWriter(std::move(*file));
  }

  auto root =
      std::make_shared<const RootKeys>(RootKeys{identity.instance_id, identity.service_name});
  state->queue =
      std::make_shared<RecordQueue>(config.async_queue_capacity, config.block_when_full, root);
  // The thread owns its drain and shares the queue, so neither depends on the locals of this
  // function.
  auto writer = qel_thread::start(
      "qel-log-writer", [queue = state->queue,
                         drain = FallbackDrain(config.json, std::move(output), clock)]() mutable {
        // Signals belong to the signal thread; a closed pipe gives EPIPE here.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        Record r;
        while (queue->take(r)) {
          drain.write(r);
          // Frees the record's strings and shared pointers now, not when the next record arrives.
          r = Record();
        }
      });
  if (!writer) return std::unexpected(LoggingError::io(writer.error().message()));
  state->writer = std::move(*writer);

  state->level_cell =
      std::make_shared<std::atomic<std::uint8_t>>(static_cast<std::uint8_t>(config.level));
  state->core = std::make_shared<LoggerCore>(state->level_cell, state->queue, root);

  {
    // Check and assignment share one lock, so two concurrent starts cannot both publish. The block
    // releases it before state is destroyed on the refused path, as that destructor locks the same
    // mutex.
    std::lock_guard lock(g_logger_mu);
    if (g_logger) {
      // Another logger is active: leave it untouched and stop ours.
      state->core.reset();
      return std::unexpected(LoggingError::redirect());
    }
    g_logger = state->core;
  }
  // Set only after publishing, so a failed or refused start leaves the active logger's maximum as
  // it was.
  g_max_step.store(step_of(config.level), std::memory_order_relaxed);
  return LoggingGuard(std::move(state));
}

}  // namespace init

namespace diagnostics {
// Counts waiting records only and gives 0 without an active logger; a record the writer has
// already taken is not included.
std::size_t queued_records() {
  auto core = current_core();
  return core ? core->queue()->size() : 0;
}

// Also counts the record being written, so 0 means the writer has finished with what was queued at
// that moment.
std::size_t unwritten_records() {
  auto core = current_core();
  return core ? core->queue()->unwritten() : 0;
}
}  // namespace diagnostics

}  // namespace qel_logging
