/*
 * Keeps one optional deadline per thread and converts it into remaining time; the scopes in the
 * header change it through store().
 */
#include "src/node/call_deadline/call_deadline.h"

#include <algorithm>

namespace qel::node::call_deadline {

namespace {
thread_local std::optional<Instant> tl_deadline;
}

std::optional<Instant> current() { return tl_deadline; }

namespace detail {
void store(std::optional<Instant> value) { tl_deadline = value; }
}  // namespace detail

std::chrono::nanoseconds time_left(const qel::clock::Clock& clock, Instant deadline) {
  const Instant now = clock.steady_now();
  // A passed deadline gives zero, never a negative duration, so cap() with a 1 min limit returns 0
  // then.
  if (deadline <= now) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
}

std::chrono::nanoseconds cap(const qel::clock::Clock& clock, std::chrono::nanoseconds limit) {
  const auto d = current();
  if (!d) return limit;
  return std::min(limit, time_left(clock, *d));
}

}  // namespace qel::node::call_deadline
