#pragma once
// The charge of capturing a state into an image, summed from its parts so
// that a captured copy and the live state are priced by the same rule.

#include <cstdint>
#include <initializer_list>

#include "lib/error/error.h"
#include "src/meta/store/records/record.h"

namespace qel::meta::store::records {

class CaptureCharge {
 public:
  // Each adds the encoded size of one part; fails on overflow.
  [[nodiscard]] qel_error::Status add_entity(const MetaEntity& entity);
  [[nodiscard]] qel_error::Status add_outcome(const RequestOutcome& outcome);
  [[nodiscard]] qel_error::Status add_event(const WatchEvent& event);

  // The total: `base` plus four units a byte and 512 an item, where the
  // items are the sum of `counts`.
  [[nodiscard]] qel_error::Result<std::uint64_t> finish(std::initializer_list<std::uint64_t> counts,
                                                        std::uint64_t base) const;

 private:
  [[nodiscard]] qel_error::Status add(std::uint64_t n);

  std::uint64_t bytes_ = 0;
};

}  // namespace qel::meta::store::records
