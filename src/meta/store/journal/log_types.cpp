/*
 * Turns a persistence level into text and checks size limits, handing back an unchanged copy when
 * they hold.
 */
#include "src/meta/store/journal/log_types.h"

#include "src/meta/store/journal/errors.h"

namespace qel::meta::store::journal {

std::string_view label(Persistence p) {
  switch (p) {
    case Persistence::Volatile:
      return "volatile";
    case Persistence::Persistent:
      return "persistent";
    case Persistence::Unknown:
      break;
  }
  return "unknown";
}

qel_error::Result<AppendLimits> AppendLimits::validate() const {
  // A batch must have room for one record of the largest size: record_max 1000 with batch_max 999
  // fails, with 1000 it passes.
  if (record_max < 256 || record_max > 4294967295ull || batch_max < record_max ||
      batch_records < 1 || batch_records > 64) {
    return std::unexpected(invalid_log("invalid finite record/batch/WAL limits"));
  }
  return *this;
}

qel_error::Result<CheckpointLimits> CheckpointLimits::validate() const {
  if (image_max < 256) return std::unexpected(invalid_log("invalid finite checkpoint limits"));
  return *this;
}

}  // namespace qel::meta::store::journal
