#pragma once
// Retention limits of the metadata history (request outcomes, watch events).

#include <chrono>
#include <cstdint>

#include "lib/error/error.h"
#include "src/meta/store/policy/maintenance_policy.h"

namespace qel::meta::store::history {

struct Limits {
  std::uint64_t request_outcomes_max = 0;
  std::uint64_t request_bytes_max = 0;
  std::uint64_t watch_events_max = 0;
  std::uint64_t watch_bytes_max = 0;
  // Fixed by the configuration at 4096 and 1088.
  std::uint64_t first_further_limit = 0;
  std::uint64_t second_further_limit = 0;
  journal::Millis request_retention{0};
  journal::Millis watch_retention{0};

  // The limits unchanged when usable; otherwise META_CATALOG_INVALID_REQUEST
  // "invalid finite history retention limits".
  qel_error::Result<Limits> validate() const;

  bool operator==(const Limits&) const = default;
};

}  // namespace qel::meta::store::history
