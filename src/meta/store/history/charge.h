#pragma once
// Owned-byte accounting of the metadata store: the logical bytes a value owns
// outside its own fixed-size body. Every byte limit of the store (history
// limits, authority and pinned-state charges, write admission, watch
// budgets) counts this quantity.
//
// Buffers are charged as exactly sized: a text, byte string or list owns its
// length (never the allocator's capacity), so a live charge equals the charge
// of the same value rebuilt after a restart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"

namespace qel::meta::store::history {

// Slot sizes of sequence elements, by element type.
inline constexpr std::uint64_t kTextSlot = 24;
inline constexpr std::uint64_t kExtentSlot = 48;
inline constexpr std::uint64_t kStorageDeviceSlot = 64;
inline constexpr std::uint64_t kGcReferenceEntrySlot = 72;
inline constexpr std::uint64_t kReplicaTargetSlot = 120;
inline constexpr std::uint64_t kTxnConditionSlot = 224;
inline constexpr std::uint64_t kTxnMutationSlot = 424;
// Fixed charge of one ordered-map entry.
inline constexpr std::uint64_t kMapEntry = 1152;
// Fixed size of the box around an optional replication claim.
inline constexpr std::uint64_t kBoxedClaim = 296;

// A running byte total that refuses to wrap.
class Charge {
 public:
  Charge() = default;
  explicit Charge(std::uint64_t start) : total_(start) {}

  std::uint64_t total() const { return total_; }

  // Adds `bytes`; past 2^64-1 fails with "history owned byte overflow" and
  // leaves the total as it was.
  qel_error::Status add(std::uint64_t bytes);

  // Charge::value forms.
  qel_error::Status value(std::string_view text) { return add(text.size()); }
  qel_error::Status value(const std::string& text) { return add(text.size()); }
  qel_error::Status value(const char* text) { return value(std::string_view(text)); }
  qel_error::Status value(const std::optional<std::string>& text) {
    return text ? add(text->size()) : qel_error::Status{};
  }

  // capacity x slot as one term ("history vector capacity overflow" when
  // the product does not fit), then each element by `each(element, charge)`.
  template <class T, class Each>
  qel_error::Status sequence(const std::vector<T>& items, std::uint64_t slot, Each&& each) {
    QEL_CHECK(sequence_slots(items.size(), slot));
    for (const T& item : items) QEL_CHECK(each(item, *this));
    return {};
  }
  // A list of texts: 24-byte slots, then each text.
  qel_error::Status texts(const std::vector<std::string>& items);

  // count x 1152 as one term ("history map capacity overflow" when the
  // product does not fit), then key and value of each entry in key order.
  template <class Map>
  qel_error::Status byte_map(const Map& map) {
    QEL_CHECK(map_entries(map.size()));
    for (const auto& [k, v] : map) {
      QEL_CHECK(add(k.size()));
      QEL_CHECK(add(v.size()));
    }
    return {};
  }

  // The slot term of a sequence of `count` elements.
  qel_error::Status sequence_slots(std::uint64_t count, std::uint64_t slot);
  // The entry term of an ordered map of `count` entries.
  qel_error::Status map_entries(std::uint64_t count);

 private:
  std::uint64_t total_ = 0;
};

}  // namespace qel::meta::store::history
