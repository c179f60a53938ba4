/*
 * Builds and checks the bounds on kept request outcomes and watch events. configured_limits()
 * fills a Limits from plain numbers, and validate() decides whether it may be used.
 */
#include "src/meta/store/policy/history_limits.h"

namespace qel::meta::store::history {

// Zero is refused for each limit, so it cannot stand for "unlimited". Only cleanup_batch also has
// an upper bound: 65536 passes, 65537 fails.
qel_error::Result<Limits> Limits::validate() const {
  // Retentions are whole unsigned 64-bit milliseconds, so they always fit.
  const bool ok = request_outcomes_max != 0 && request_bytes_max != 0 && watch_events_max != 0 &&
                  watch_bytes_max != 0 && request_retention.count() != 0 &&
                  watch_retention.count() != 0 && cleanup_batch >= 1 && cleanup_batch <= 65536 &&
                  protect_max != 0;
  if (!ok) {
    return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                           "invalid finite history retention limits");
  }
  return *this;
}

qel_error::Result<Limits> configured_limits(std::uint64_t request_outcomes_max,
                                            std::uint64_t request_bytes_max,
                                            std::uint64_t watch_events_max,
                                            std::uint64_t watch_bytes_max,
                                            std::uint64_t request_retention_ms,
                                            std::uint64_t watch_retention_ms) {
  Limits l;
  l.request_outcomes_max = request_outcomes_max;
  l.request_bytes_max = request_bytes_max;
  l.watch_events_max = watch_events_max;
  l.watch_bytes_max = watch_bytes_max;
  // Must stay within the 1 to 65536 that validate() accepts, or every configuration would be
  // refused.
  l.cleanup_batch = 4096;
  l.protect_max = 1088;
  l.request_retention = journal::Millis(request_retention_ms);
  l.watch_retention = journal::Millis(watch_retention_ms);
  auto r = l.validate();
  // The code changes to CONFIG_INVALID because the numbers came from settings; the first error
  // survives as text inside the new message.
  if (!r) {
    return qel_error::fail(qel_error::code::CONFIG_INVALID, r.error().display());
  }
  return r;
}

}  // namespace qel::meta::store::history
