#pragma once
// Canonical value pool: each distinct value stored once, in first-insertion
// order, referenced by its 32-bit position.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/records/budget.h"
#include "src/meta/store/records/record.h"

namespace qel::meta::store::records {

class Pool {
 public:
  // `budget` (may be null) is charged for the growth of the value list.
  Pool(std::uint64_t byte_limit, std::uint64_t item_limit, RecordBudget* budget)
      : byte_limit_(byte_limit), item_limit_(item_limit), budget_(budget) {}

  // Stores an entity (a replication task's claim as a value of its own), or
  // finds the equal one already stored.
  qel_error::Result<ValueId> insert(const MetaEntity& entity);
  // Stores a claim with its chunk and configuration entities, or finds it.
  qel_error::Result<ValueId> insert_claim(const qel::dfs::ReplicationClaim& claim);
  // Appends a value without looking for duplicates.
  qel_error::Result<ValueId> push(PooledValue value);

  const std::vector<PooledValue>& values() const { return values_; }
  std::vector<PooledValue> take() { return std::move(values_); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::vector<PooledValue> values_;
  std::map<std::pair<MetaKey, Digest32>, std::vector<ValueId>> entities_;
  std::map<std::tuple<std::string, std::string, Digest32>, std::vector<ValueId>> claims_;
  std::uint64_t bytes_ = 0;
  std::uint64_t byte_limit_;
  std::uint64_t item_limit_;
  RecordBudget* budget_;
};

}  // namespace qel::meta::store::records
