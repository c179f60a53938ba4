/*
 * Two plain value types hold byte and count limits, and validate() leaves the object unchanged and
 * returns the limits inside a Result.
 */
#pragma once
// The limits a local log is opened with.

#include <cstdint>

#include "lib/error/error.h"

namespace qel::meta::store::local_log {

struct LocalLogOptions {
  // Left at zero, this makes replay refuse every full frame, because a frame's length plus 8 must
  // fit in it.
  std::uint64_t record_bytes = 0;
  std::uint64_t batch_bytes = 0;
  std::uint64_t wal_bytes = 0;
  std::uint64_t segment_bytes = 0;
  std::uint64_t max_segments = 64;

  bool operator==(const LocalLogOptions&) const = default;
  qel_error::Result<LocalLogOptions> validate() const;
};

struct LocalCheckpointLimits {
  std::uint64_t image_bytes = 1073741824;
  std::uint64_t image_limit_bytes = 2147483648;
  std::uint64_t disk_bytes = 4294967296;
  std::uint64_t file_count = 8;

  bool operator==(const LocalCheckpointLimits&) const = default;
  qel_error::Result<LocalCheckpointLimits> validate() const;
};

}  // namespace qel::meta::store::local_log
