/*
 * Sums owned bytes into one running total with checked arithmetic. The slot and entry helpers
 * multiply first and then go through add, so the total grows in one place and an overflowing term
 * is never added.
 */
#include "src/meta/store/history/charge.h"

namespace qel::meta::store::history {

namespace code = qel_error::code;

qel_error::Status Charge::add(std::uint64_t bytes) {
  // The sum lands in a local first, because the builtin stores the wrapped value even when it
  // reports overflow.
  std::uint64_t next = 0;
  if (__builtin_add_overflow(total_, bytes, &next)) {
    return qel_error::fail(code::META_CATALOG_INVALID_REQUEST, "history owned byte overflow");
  }
  total_ = next;
  return {};
}

qel_error::Status Charge::sequence_slots(std::uint64_t count, std::uint64_t slot) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(count, slot, &product)) {
    return qel_error::fail(code::META_CATALOG_INVALID_REQUEST, "history vector capacity overflow");
  }
  return add(product);
}

qel_error::Status Charge::map_entries(std::uint64_t count) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(count, kMapEntry, &product)) {
    return qel_error::fail(code::META_CATALOG_INVALID_REQUEST, "history map capacity overflow");
  }
  return add(product);
}

qel_error::Status Charge::texts(const std::vector<std::string>& items) {
  return sequence(items, kTextSlot, [](const std::string& t, Charge& c) { return c.value(t); });
}

}  // namespace qel::meta::store::history
