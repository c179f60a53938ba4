/*
 * Builds and checks the checkpoint timing of the operation log. configured_policy() combines three
 * settings with fixed waits, and validate() tests the result against the monotonic clock, so that
 * deadlines computed from these durations do not overflow.
 */
#include "src/meta/store/policy/maintenance_policy.h"

#include <algorithm>
#include <limits>
#include <string>

namespace qel::meta::store::journal {

qel_error::Error invalid_log(std::string_view detail) {
  return qel_error::Error::coded(qel_error::code::CONFIG_INVALID,
                                 "Meta operation log: " + std::string(detail));
}

namespace {

// A duration whose whole milliseconds fit a signed 64-bit number and that can
// be added to the current monotonic time without overflow.
bool usable_deadline(const qel::clock::Clock& clock, Millis d) {
  using namespace std::chrono;
  // Must come before the cast below: a larger count would turn negative there and could pass both
  // overflow checks.
  if (d.count() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return false;
  std::int64_t ns = 0;
  // Milliseconds become nanoseconds, so the largest count that passes is 9223372036854.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(d.count()), std::int64_t{1000000}, &ns)) {
    return false;
  }
  const auto now_ns = duration_cast<nanoseconds>(clock.steady_now().time_since_epoch()).count();
  std::int64_t sum = 0;
  return !__builtin_add_overflow(now_ns, ns, &sum);
}

}  // namespace

qel_error::Result<MaintenancePolicy> MaintenancePolicy::validate(
    const qel::clock::Clock& clock) const {
  // The cheap comparisons come first, so the clock is read only once they all hold. Polling may be
  // no longer than the interval or the capacity wait.
  const bool ok =
      checkpoint_wal_bytes != 0 && checkpoint_wal_records != 0 &&
      checkpoint_interval.count() != 0 && polling_period.count() != 0 &&
      polling_period <= checkpoint_interval && polling_period <= capacity_wait &&
      checkpoint_deadline.count() != 0 && capacity_wait.count() != 0 &&
      usable_deadline(clock, checkpoint_interval) && usable_deadline(clock, polling_period) &&
      usable_deadline(clock, checkpoint_deadline) && usable_deadline(clock, capacity_wait);
  if (!ok) return std::unexpected(invalid_log("invalid finite checkpoint schedule/wait policy"));
  return *this;
}

qel_error::Result<MaintenancePolicy> configured_policy(std::uint64_t checkpoint_wal_bytes,
                                                       std::uint64_t checkpoint_wal_records,
                                                       std::uint64_t checkpoint_interval_ms) {
  MaintenancePolicy p;
  p.checkpoint_wal_bytes = checkpoint_wal_bytes;
  p.checkpoint_wal_records = checkpoint_wal_records;
  p.checkpoint_interval = Millis(checkpoint_interval_ms);
  // Keeps polling within the interval: 500 ms gives 500, 60000 ms gives 1000. An interval of 0
  // gives 0, which validate() refuses. The 1000 ms cap also stays below the 5000 ms capacity wait.
  p.polling_period = std::min(p.checkpoint_interval, Millis(1000));
  p.checkpoint_deadline = Millis(30000);
  p.capacity_wait = Millis(5000);
  auto r = p.validate();
  if (!r) {
    return qel_error::fail(qel_error::code::CONFIG_INVALID, r.error().display());
  }
  return r;
}

}  // namespace qel::meta::store::journal
