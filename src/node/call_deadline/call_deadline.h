#pragma once
// Per-thread call deadlines of synchronous call chains: the code at the top
// of a chain bounds everything below it on the same thread without passing
// the deadline through every signature. Scopes nest; an inner scope can only
// make the deadline earlier. Not inherited by other threads or tasks: code
// that hands work to a task captures the time left first.

#include <chrono>
#include <optional>
#include <utility>

#include "lib/clock/clock.h"

namespace qel::node::call_deadline {

using Instant = std::chrono::steady_clock::time_point;

// The calling thread's deadline (none at thread start).
std::optional<Instant> current();

namespace detail {
void store(std::optional<Instant> value);

// Restores the value held before it was made, also on unwinding.
class Restore {
 public:
  explicit Restore(std::optional<Instant> previous) : previous_(previous) {}
  ~Restore() { store(previous_); }
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  std::optional<Instant> previous_;
};
}  // namespace detail

// Runs `call` with the earlier of `deadline` and the current one.
template <typename F>
decltype(auto) within(Instant deadline, F&& call) {
  const std::optional<Instant> previous = current();
  detail::Restore restore(previous);
  if (!previous || deadline < *previous) detail::store(deadline);
  return std::forward<F>(call)();
}

// `within` now + `timeout` on `clock`'s monotonic time; when that instant
// cannot be represented the call runs with the deadline untouched.
template <typename F>
decltype(auto) within_timeout(const qel::clock::Clock& clock, std::chrono::nanoseconds timeout,
                              F&& call) {
  const Instant now = clock.steady_now();
  if (timeout.count() < 0 || timeout > Instant::max() - now) return std::forward<F>(call)();
  return within(now + std::chrono::duration_cast<Instant::duration>(timeout),
                std::forward<F>(call));
}

// Runs `call` with no deadline (a section that must not be cut short),
// restoring the previous value afterwards.
template <typename F>
decltype(auto) without(F&& call) {
  detail::Restore restore(current());
  detail::store(std::nullopt);
  return std::forward<F>(call)();
}

// Time left until `deadline`, zero once it has passed.
std::chrono::nanoseconds time_left(const qel::clock::Clock& clock, Instant deadline);

// `limit` lowered to the time left of the thread's deadline, if one is set.
std::chrono::nanoseconds cap(const qel::clock::Clock& clock, std::chrono::nanoseconds limit);

}  // namespace qel::node::call_deadline
