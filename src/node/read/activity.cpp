/*
 * Counts the open scopes of a read stage and the bytes they hold. Starting a guard adds to the
 * stage's shared atomics, raises their peaks and passes the changes to the sink; ending it takes
 * the same amounts back and reports the elapsed time.
 */
#include "src/node/read/activity.h"

#include <limits>
#include <utility>

namespace qel::node::read::activity {

namespace {

// Clamps instead of wrapping, so a huge byte count cannot become a negative delta.
std::int64_t signed_of(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

// Raises `peak` to `value`; returns the rise (0 when it was not exceeded).
std::uint64_t raise(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
  std::uint64_t seen = peak.load(std::memory_order_relaxed);
  while (value > seen) {
    // A failed exchange reloads the seen value, so the loop stops once another thread has stored a
    // higher peak. Rises add up to the final peak: going from 0 to 2 and then to 5 returns 2 and
    // 3.
    if (peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) return value - seen;
  }
  return 0;
}

}  // namespace

ActivityGuard ActivityGuard::start(const Activities* activities, Stage stage, std::uint64_t bytes,
                                   const qel::clock::Clock& clock) {
  ActivityGuard g;
  if (activities == nullptr) return g;
  const auto& c = activities->of(stage);
  if (!c) return g;
  const std::uint64_t active = c->active_scopes.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t owned = c->owned_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  const std::uint64_t peak_rise = raise(c->peak_active_scopes, active);
  const std::uint64_t bytes_rise = raise(c->peak_owned_bytes, owned);
  if (c->sink) {
    if (peak_rise) c->sink->peak(signed_of(peak_rise));
    if (bytes_rise) c->sink->peak_bytes(signed_of(bytes_rise));
    c->sink->active(1);
    c->sink->bytes(signed_of(bytes));
    c->sink->calls(1);
  }
  g.counters_ = c;
  g.bytes_ = bytes;
  // Kept as a plain pointer, so the clock must outlive the guard.
  g.clock_ = &clock;
  g.started_ = clock.steady_now();
  return g;
}

// Moving empties the source's counters, so its destructor ends nothing.
ActivityGuard::ActivityGuard(ActivityGuard&& o) noexcept
    : counters_(std::move(o.counters_)), bytes_(o.bytes_), started_(o.started_), clock_(o.clock_) {}

ActivityGuard& ActivityGuard::operator=(ActivityGuard&& o) noexcept {
  if (this != &o) {
    // Closes the scope already held, using its own bytes and start time, before they are
    // overwritten.
    end();
    counters_ = std::move(o.counters_);
    bytes_ = o.bytes_;
    started_ = o.started_;
    clock_ = o.clock_;
  }
  return *this;
}

ActivityGuard::~ActivityGuard() { end(); }

void ActivityGuard::end() {
  if (!counters_) return;
  auto c = std::move(counters_);
  counters_.reset();
  c->active_scopes.fetch_sub(1, std::memory_order_relaxed);
  c->owned_bytes.fetch_sub(bytes_, std::memory_order_relaxed);
  if (c->sink) {
    c->sink->active(-1);
    c->sink->bytes(-signed_of(bytes_));
    const auto elapsed = clock_->steady_now() - started_;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // A negative interval is reported as 0, as the unsigned cast would make it enormous.
    c->sink->nanoseconds(ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
  }
}

}  // namespace qel::node::read::activity
