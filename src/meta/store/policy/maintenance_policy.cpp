#include "src/meta/store/policy/maintenance_policy.h"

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
bool usable_deadline(Millis d) {
  using namespace std::chrono;
  if (d.count() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return false;
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(d.count()), std::int64_t{1000000}, &ns)) {
    return false;
  }
  const auto now_ns = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  std::int64_t sum = 0;
  return !__builtin_add_overflow(now_ns, ns, &sum);
}

}  // namespace

qel_error::Result<MaintenancePolicy> MaintenancePolicy::validate() const {
  const bool ok = checkpoint_wal_bytes != 0 && checkpoint_wal_records != 0 &&
                  checkpoint_interval.count() != 0 && polling_period.count() != 0 &&
                  polling_period <= checkpoint_interval && polling_period <= second_wait_bound &&
                  first_wait_bound.count() != 0 && second_wait_bound.count() != 0 &&
                  usable_deadline(checkpoint_interval) && usable_deadline(polling_period) &&
                  usable_deadline(first_wait_bound) && usable_deadline(second_wait_bound);
  if (!ok) return std::unexpected(invalid_log("invalid finite checkpoint schedule/wait policy"));
  return *this;
}

}  // namespace qel::meta::store::journal
