#pragma once
// Checkpoint schedule and wait policy of the metadata operation log.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "lib/clock/clock.h"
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
  // How long the checkpoint loop observes one checkpoint task.
  Millis checkpoint_deadline{0};
  // How long an append waits for log capacity.
  Millis capacity_wait{0};

  // The policy unchanged when every count and duration is usable; otherwise
  // the log error "invalid finite checkpoint schedule/wait policy".
  // Reads the monotonic clock to check that each duration can be added to it.
  qel_error::Result<MaintenancePolicy> validate(
      const qel::clock::Clock& clock = *qel::clock::system_clock()) const;

  bool operator==(const MaintenancePolicy&) const = default;
};

// The policy the metadata server runs with, built from its three plain
// settings: the poll step is the smaller of the interval and 1 s, the
// checkpoint deadline 30 s and the capacity wait 5 s. A policy that fails
// `validate` gives CONFIG_INVALID with that error's display form as message.
qel_error::Result<MaintenancePolicy> configured_policy(std::uint64_t checkpoint_wal_bytes,
                                                       std::uint64_t checkpoint_wal_records,
                                                       std::uint64_t checkpoint_interval_ms);

}  // namespace qel::meta::store::journal
