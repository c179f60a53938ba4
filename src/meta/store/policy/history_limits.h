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
  // Most items (removed requests plus dropped revision groups) in one cleanup.
  std::uint64_t cleanup_batch = 0;
  // Most request keys that in-flight requests may protect from eviction.
  std::uint64_t protect_max = 0;
  journal::Millis request_retention{0};
  journal::Millis watch_retention{0};

  // The limits unchanged when usable; otherwise META_CATALOG_INVALID_REQUEST
  // "invalid finite history retention limits".
  qel_error::Result<Limits> validate() const;

  bool operator==(const Limits&) const = default;
};

// The limits the metadata server runs with, built from its six plain
// settings and the fixed cleanup batch 4096 and protected maximum 1088.
// Limits that fail `validate` give CONFIG_INVALID with that error's display
// form as message.
qel_error::Result<Limits> configured_limits(std::uint64_t request_outcomes_max,
                                            std::uint64_t request_bytes_max,
                                            std::uint64_t watch_events_max,
                                            std::uint64_t watch_bytes_max,
                                            std::uint64_t request_retention_ms,
                                            std::uint64_t watch_retention_ms);

}  // namespace qel::meta::store::history
