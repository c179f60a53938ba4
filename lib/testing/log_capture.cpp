/*
 * Redirects the process's standard error into an unlinked temporary file and turns the JSON lines
 * found there into LogEvent values. The first read or clear sets this up, so records logged before
 * that are not captured. Reading starts at the offset saved by the last clear and does not advance
 * it, so repeated reads return the same events plus any new ones.
 */
#include "lib/testing/log_capture.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace qel_testing {
namespace {

struct Capture {
  int fd = -1;
  off_t start = 0;
  qel_logging::init::LoggingGuard* guard = nullptr;  // kept for the process lifetime
};

// Held across draining and reading or moving the start. It is not recursive, so log_events_named
// leaves the locking to log_events.
std::mutex g_mu;

Capture& capture() {
  static Capture c = [] {
    Capture k;
    char tmpl[] = "/tmp/qel-test-log-XXXXXX";
    // The name is removed right after opening; the file lives on through its descriptors and
    // disappears with the process.
    k.fd = ::mkstemp(tmpl);
    ::unlink(tmpl);
    ::dup2(k.fd, STDERR_FILENO);
    qel_logging::config::LoggingConfig cfg;
    cfg.level = qel_logging::Level::Info;
    auto g = qel_logging::init::init_process_logging(cfg, {"qel-test", "test-1"});
    if (g) k.guard = new qel_logging::init::LoggingGuard(std::move(*g));
    return k;
  }();
  return c;
}

// Until every record logged so far is in the file (at most 10 s, for a
// loaded machine).
void drain() {
  for (int i = 0; i < 5000 && qel_logging::diagnostics::unwritten_records() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::string read_from(int fd, off_t off) {
  std::string out;
  char buf[8192];
  for (;;) {
    // pread leaves the file offset alone. This descriptor shares its offset with standard error,
    // so a plain read or a seek back would move the place where the next record is written.
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return out;
}

}  // namespace

std::optional<std::string> LogEvent::field(std::string_view key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return std::nullopt;
}

std::vector<LogEvent> log_events() {
  std::lock_guard lock(g_mu);
  Capture& c = capture();
  drain();
  std::string text = read_from(c.fd, c.start);
  std::vector<LogEvent> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) break;  // a partial line is read next time
    // Parsing without exceptions yields a discarded value for text that is not JSON, so other
    // output on standard error is skipped below.
    auto j = nlohmann::ordered_json::parse(text.substr(pos, nl - pos), nullptr, false);
    pos = nl + 1;
    if (j.is_discarded() || !j.is_object() || !j.contains("msg")) continue;
    LogEvent e;
    e.msg = j["msg"].get<std::string>();
    e.level = j.value("level", "");
    if (j.contains("trace_id") && j.contains("span_id"))
      e.correlation = qel_logging::Correlation{j["trace_id"].get<std::string>(),
                                               j["span_id"].get<std::string>()};
    for (auto it = j.begin(); it != j.end(); ++it) {
      // Leaves out the keys already lifted into members and those describing the record or process
      // rather than the event.
      const std::string& k = it.key();
      if (k == "msg" || k == "level" || k == "ts" || k == "trace_id" || k == "span_id" ||
          k == "instance" || k == "service_name")
        continue;
      // Strings are stored without quotes, other values as their JSON text: 42 becomes "42" and
      // true becomes "true".
      e.fields.emplace_back(k, it->is_string() ? it->get<std::string>() : it->dump());
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<LogEvent> log_events_named(std::string_view msg) {
  std::vector<LogEvent> out;
  for (auto& e : log_events())
    if (e.msg == msg) out.push_back(e);
  return out;
}

void clear_log_events() {
  std::lock_guard lock(g_mu);
  Capture& c = capture();
  drain();
  // Seeking to the end returns the file size, the new start. Draining first keeps records logged
  // before the clear from landing after it.
  c.start = ::lseek(c.fd, 0, SEEK_END);
}

}  // namespace qel_testing
