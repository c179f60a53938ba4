/*
 * Reads time from the operating system or from a manually driven clock, and turns wall time into
 * Unix milliseconds, split seconds and request identities. The conversions take a time point and
 * hold no state, while the now_ and timed_ functions read a Clock first and then convert.
 * ManualClock guards both of its times with one mutex, so tests may move it while other threads
 * read it.
 */
#include "lib/clock/clock.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace qel::clock {

std::chrono::system_clock::time_point SystemClock::wall_now() const {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point SystemClock::steady_now() const {
  return std::chrono::steady_clock::now();
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall,
                         std::chrono::steady_clock::time_point steady)
    : wall_(wall), steady_(steady) {}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mu_);
  wall_ = wall;
}

// Both times move under one lock by the same step, so the monotonic time cannot go back here.
void ManualClock::advance(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

std::shared_ptr<const Clock> system_clock() {
  // The language initialises a local static once, even when several threads make the first call
  // together.
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  if (since < decltype(since)::zero()) return 0;
  // Whole seconds and the rest are scaled apart: 1.9999 s gives 1 s and 999,900,000 ns, hence 1000
  // + 999 = 1999 ms.
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(secs.count()), std::uint64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, static_cast<std::uint64_t>(nanos.count()) / 1000000u, &ms)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return ms;
}

UnixTime unix_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(t.time_since_epoch());
  // Flooring keeps the remainder within 0 to 999,999,999. For -1 ns it gives second -1 and
  // 999,999,999 ns, where truncation would leave -1, which does not fit the unsigned field.
  const auto secs = floor<seconds>(since);
  return UnixTime{static_cast<std::int64_t>(secs.count()),
                  static_cast<std::uint32_t>((since - secs).count())};
}

std::uint64_t now_unix_ms() { return now_unix_ms(*system_clock()); }

std::uint64_t now_unix_ms(const Clock& clock) { return unix_ms(clock.wall_now()); }

std::string timed_request_id(std::string part) {
  return fmt::format("qel1-{}-{}", now_unix_ms(), part);
}

std::string timed_request_id(const Clock& clock, std::string part) {
  return fmt::format("qel1-{}-{}", now_unix_ms(clock), part);
}

}  // namespace qel::clock
