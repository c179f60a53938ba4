#pragma once
// Time as every subsystem reads it: through an injectable Clock, so that
// tests can set and advance time. Wall-clock milliseconds since the Unix
// epoch, and the time-stamped request identities of idempotent requests.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qel::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock (may jump, may stand before 1970).
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // The monotonic clock that deadlines are measured on.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Whether the monotonic clock moves with real time, so that a sleep of
  // real time until a deadline ends when the clock reaches it. A clock that
  // moves only when told to answers false: its sleepers look at it again
  // in short slices.
  virtual bool follows_real_time() const { return false; }
};

// The operating system's clocks.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  bool follows_real_time() const override { return true; }
};

// A clock that moves only when told to; for tests. Safe on any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(
      std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{},
      std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::time_point{});

  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;

  // Sets the wall clock only; the monotonic clock never goes back.
  void set_wall(std::chrono::system_clock::time_point wall);
  // Moves both clocks forward by `d` (negative values are ignored).
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
};

// The process's shared SystemClock.
std::shared_ptr<const Clock> system_clock();

// Milliseconds since the Unix epoch, truncated: 0 before the epoch, the
// largest 64-bit value when the count does not fit.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);

// Seconds since the Unix epoch (negative before it, floored) and the
// nanoseconds within that second, as the C library's realtime clock gives them.
struct UnixTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};
UnixTime unix_time(std::chrono::system_clock::time_point t);

// unix_ms of the clock's wall time (the system clock without an argument).
std::uint64_t now_unix_ms();
std::uint64_t now_unix_ms(const Clock& clock);

// "qel1-" + now_unix_ms + "-" + part, reading the clock once. Unique only as
// far as `part` is.
std::string timed_request_id(std::string part);
std::string timed_request_id(const Clock& clock, std::string part);

}  // namespace qel::clock
