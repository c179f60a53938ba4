#pragma once
// Canonical value pool: each distinct value stored once, in first-insertion
// order, referenced by its 32-bit position.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/log/budget.h"
#include "src/meta/store/log/record.h"

namespace qel::meta::store::log {

class Pool {
 public:
  // `budget` (may be null) is charged for the growth of the value list.
  Pool(std::uint64_t byte_limit, std::uint64_t item_limit, RecordBudget* budget)
      : byte_limit_(byte_limit), item_limit_(item_limit), budget_(budget) {}

  // Stores an entity, or finds the equal one already stored.
  qel_error::Result<ValueId> insert(const MetaEntity& entity);
  // Appends a value without looking for duplicates.
  qel_error::Result<ValueId> push(PooledValue value);

  const std::vector<PooledValue>& values() const { return values_; }
  std::vector<PooledValue> take() { return std::move(values_); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::vector<PooledValue> values_;
  // (entity variant, content digest) to the ids inserted under it.
  std::map<std::pair<std::uint32_t, Digest32>, std::vector<ValueId>> index_;
  std::uint64_t bytes_ = 0;
  std::uint64_t byte_limit_;
  std::uint64_t item_limit_;
  RecordBudget* budget_;
};

// Saves an outcome into a pool.
qel_error::Result<SavedOutcome> save_outcome(const RequestOutcome& outcome, Pool& pool);
// Rebuilds an outcome from a pool's values.
qel_error::Result<RequestOutcome> restore_outcome(const SavedOutcome& saved,
                                                  std::span<const PooledValue> values);

}  // namespace qel::meta::store::log
