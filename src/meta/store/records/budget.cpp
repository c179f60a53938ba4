/*
 * Prices lists by a rounded element count and subtracts that price from one shared allowance of
 * items and bytes.
 */
#include "src/meta/store/records/budget.h"

namespace qel::meta::store::records {

using qel_error::code::META_CATALOG_INVALID_REQUEST;

bool charged_size(std::uint64_t n, std::uint64_t* out) {
  if (n <= 1) {
    *out = n;
    return true;
  }
  // 2^63 is the largest power of two in 64 bits; beyond it the doubling below would reach zero and
  // never end.
  if (n > (std::uint64_t{1} << 63)) return false;
  std::uint64_t p = 1;
  while (p < n) p <<= 1;
  *out = p;
  return true;
}

qel_error::Status RecordBudget::charge(ListKind kind, std::uint64_t n) {
  std::uint64_t cost = 0;
  if (__builtin_mul_overflow(n, element_charge(kind), &cost)) {
    return qel_error::fail(META_CATALOG_INVALID_REQUEST, "canonical vector charge overflow");
  }
  // Both allowances are tested before either is reduced, so a refused charge leaves no partial
  // deduction.
  if (items_ < n) {
    return qel_error::fail(META_CATALOG_INVALID_REQUEST, "canonical combined item budget exceeded");
  }
  if (bytes_ < cost) {
    return qel_error::fail(META_CATALOG_INVALID_REQUEST, "canonical vector byte budget exceeded");
  }
  items_ -= n;
  bytes_ -= cost;
  return {};
}

qel_error::Status RecordBudget::charge_existing(ListKind kind, std::uint64_t count) {
  std::uint64_t c = 0;
  if (!charged_size(count, &c)) {
    return qel_error::fail(META_CATALOG_INVALID_REQUEST, "canonical capacity overflow");
  }
  return charge(kind, c);
}

}  // namespace qel::meta::store::records
