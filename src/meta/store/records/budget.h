#pragma once
// Record budgets: one shared allowance of list elements and bytes for the
// four lists of a record decision, applied alike when a decision is built,
// validated and decoded, and bounded sequences for lists outside it.

#include <cstdint>
#include <new>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/codec/encoding.h"

namespace qel::meta::store::records {

// The budgeted lists of a decision, each with its fixed per-element charge.
enum class ListKind : std::uint8_t { Pool, Changes, Outcomes, NodeEpochs };

constexpr std::uint64_t element_charge(ListKind k) {
  switch (k) {
    case ListKind::Pool:
      return 224;
    case ListKind::Changes:
      return 88;
    case ListKind::Outcomes:
      return 120;
    case ListKind::NodeEpochs:
      return 32;
  }
  return 0;
}

// Charged size of a list of n elements: n for 0 and 1, else the next power
// of two; false when that power does not fit in 64 bits.
bool charged_size(std::uint64_t n, std::uint64_t* out);

class RecordBudget {
 public:
  static constexpr std::uint64_t kItems = 262'144;
  static constexpr std::uint64_t kBytes = 30'408'704;

  std::uint64_t items() const { return items_; }
  std::uint64_t bytes() const { return bytes_; }

  // Subtracts n elements of a list kind, or fails leaving the budget as it was.
  qel_error::Status charge(ListKind kind, std::uint64_t n);
  // Charges an existing list by its charged size.
  qel_error::Status charge_existing(ListKind kind, std::uint64_t count);

  // Makes sure `v` has room for `target` elements (raised to its charged
  // size), charging the room it adds.
  template <typename T>
  qel_error::Status reserve(ListKind kind, std::vector<T>& v, std::uint64_t target) {
    if (target == 0) return {};
    std::uint64_t want = 0;
    if (!charged_size(target, &want)) {
      return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                             "canonical capacity overflow");
    }
    if (v.capacity() >= want) return {};
    QEL_CHECK(charge(kind, want - v.capacity()));
    try {
      v.reserve(want);
    } catch (const std::bad_alloc&) {
      return qel_error::fail(qel_error::code::IO_OUT_OF_MEMORY, "grow canonical vector");
    } catch (const std::length_error&) {
      return qel_error::fail(qel_error::code::IO_OUT_OF_MEMORY, "grow canonical vector");
    }
    return {};
  }

 private:
  std::uint64_t items_ = kItems;
  std::uint64_t bytes_ = kBytes;
};

// Decodes one budgeted list of a decision. A failing reserve becomes the
// generic invalid value failure; element failures pass through.
template <typename T, typename F>
codec::Decoded<std::vector<T>> read_budgeted(codec::Reader& r, RecordBudget& budget, ListKind kind,
                                             F&& element) {
  auto n = r.u64();
  if (!n) return codec::decode_fail(n.error());
  std::vector<T> out;
  if (r.remaining() >= *n) {
    if (!budget.reserve(kind, out, *n))
      return codec::decode_fail(codec::DecodeFailure::InvalidValue);
  }
  for (std::uint64_t i = 0; i < *n; ++i) {
    if (out.size() == out.capacity()) {
      std::uint64_t target =
          out.capacity() == 0 ? 1 : 2 * static_cast<std::uint64_t>(out.capacity());
      if (!budget.reserve(kind, out, target))
        return codec::decode_fail(codec::DecodeFailure::InvalidValue);
    }
    auto e = element(r);
    if (!e) return codec::decode_fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

namespace bounded_items {

inline constexpr std::uint64_t kBound = 65'536;

// Decodes a length-prefixed list of at most 65,536 elements; room is
// reserved only when the remaining input could hold the announced count.
template <typename T, typename F>
codec::Decoded<std::vector<T>> read(codec::Reader& r, F&& element) {
  auto n = r.u64();
  if (!n) return codec::decode_fail(n.error());
  std::vector<T> out;
  if (r.remaining() >= *n) {
    if (*n > kBound) return codec::decode_fail(codec::DecodeFailure::InvalidValue);
    try {
      out.reserve(*n);
    } catch (...) {
      return codec::decode_fail(codec::DecodeFailure::InvalidValue);
    }
  }
  for (std::uint64_t i = 0; i < *n; ++i) {
    if (out.size() >= kBound) return codec::decode_fail(codec::DecodeFailure::InvalidValue);
    auto e = element(r);
    if (!e) return codec::decode_fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace bounded_items

}  // namespace qel::meta::store::records
