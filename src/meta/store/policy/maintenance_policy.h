#pragma once
// Checkpoint schedule and wait policy of the metadata operation log.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "lib/error/error.h"

namespace qel::meta::store::journal {

// CONFIG_INVALID with "Meta operation log: " and the detail.
qel_error::Error invalid_log(std::string_view detail);

// Whole milliseconds; unsigned so that every configured value is held exactly.
using Millis = std::chrono::duration<std::uint64_t, std::milli>;

struct MaintenancePolicy {
  std::uint64_t checkpoint_wal_bytes = 0;
  std::uint64_t checkpoint_wal_records = 0;
  Millis checkpoint_interval{0};
  Millis polling_period{0};
  Millis first_wait_bound{0};
  Millis second_wait_bound{0};

  // The policy unchanged when every count and duration is usable; otherwise
  // the log error "invalid finite checkpoint schedule/wait policy".
  qel_error::Result<MaintenancePolicy> validate() const;

  bool operator==(const MaintenancePolicy&) const = default;
};

}  // namespace qel::meta::store::journal
