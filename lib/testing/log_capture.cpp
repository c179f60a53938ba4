#include "lib/testing/log_capture.h"

#include <atomic>
#include <mutex>
#include <variant>

#include <fmt/format.h>

namespace qel_testing {
namespace {

std::mutex g_mu;
std::vector<LogEvent>& events() {
  static std::vector<LogEvent> e;
  return e;
}
std::atomic<qel_logging::CorrelationProvider> g_provider{nullptr};

std::string render(const qel_logging::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "null";
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else return fmt::format("{}", x);
      },
      v.storage());
}

}  // namespace

std::optional<std::string> LogEvent::field(std::string_view key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return std::nullopt;
}

std::vector<LogEvent> log_events() {
  std::lock_guard lock(g_mu);
  return events();
}

std::vector<LogEvent> log_events_named(std::string_view msg) {
  std::vector<LogEvent> out;
  for (auto& e : log_events())
    if (e.msg == msg) out.push_back(e);
  return out;
}

void clear_log_events() {
  std::lock_guard lock(g_mu);
  events().clear();
}

std::optional<qel_logging::Correlation> current_provider_correlation() {
  auto p = g_provider.load();
  if (p == nullptr) return std::nullopt;
  return p();
}

}  // namespace qel_testing

namespace qel_logging {

void set_correlation_provider(CorrelationProvider provider) { qel_testing::g_provider.store(provider); }

bool level_enabled(Level level) { return level <= Level::Info; }

Logger correlated_logger() {
  Logger l;
  if (auto c = qel_testing::current_provider_correlation()) return l.with_correlation(*c);
  return l;
}

Logger correlated_logger(const Correlation* correlation) {
  Logger l;
  if (correlation != nullptr) return l.with_correlation(*correlation);
  return l;
}

Logger Logger::with_correlation(Correlation c) const {
  Logger l = *this;
  l.correlation_ = std::make_shared<const Correlation>(std::move(c));
  return l;
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
  qel_testing::LogEvent e{level, std::string(msg), {}, std::nullopt};
  for (const auto& f : fields) e.fields.emplace_back(std::string(f.key), qel_testing::render(f.value));
  if (correlation_) e.correlation = *correlation_;
  std::lock_guard lock(qel_testing::g_mu);
  qel_testing::events().push_back(std::move(e));
}

}  // namespace qel_logging
