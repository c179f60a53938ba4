#include "src/meta/store/policy/history_limits.h"

namespace qel::meta::store::history {

qel_error::Result<Limits> Limits::validate() const {
  // Retentions are whole unsigned 64-bit milliseconds, so they always fit.
  const bool ok = request_outcomes_max != 0 && request_bytes_max != 0 && watch_events_max != 0 &&
                  watch_bytes_max != 0 && request_retention.count() != 0 &&
                  watch_retention.count() != 0 && first_further_limit >= 1 &&
                  first_further_limit <= 65536 && second_further_limit != 0;
  if (!ok) {
    return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                           "invalid finite history retention limits");
  }
  return *this;
}

}  // namespace qel::meta::store::history
