/*
 * Builds small records with fixed contents for journal tests: decisions that each raise the store
 * revision by one from a chosen base, and a retention delta. The record builders wrap the plain
 * payload builders, so a test can shift the revision while the other fields keep their values.
 */
#pragma once
// Records shared by the journal tests.

#include "src/meta/store/records/record.h"

namespace qel::meta::store::journal::testing {

using namespace qel::meta::store::records;

// The decision of request ("c", "r") under "cleanup_root_grants" at
// revision 7 -> 8, decided at 1000 ms, answered by one Empty outcome.
inline RecordDecision own_decision(StoreRevision base = 7) {
  RecordDecision d;
  d.request = {"c", "r"};
  d.operation = StoreOperation::CleanupRootGrants;
  d.base_revision = base;
  d.revision = base + 1;
  d.decided_at_unix_ms = 1000;
  SavedOutcome o;
  o.request = d.request;
  o.operation = d.operation;
  d.outcomes.push_back(o);
  return d;
}

inline Record empty_decision(StoreRevision base = 7) {
  return Record{Record::Decision{own_decision(base), std::nullopt}};
}

// Starts from own_decision and adds one pooled entity with one change, so the defaults still lead
// from revision 7 to 8.
inline Record watermark_decision(StoreRevision base = 7, std::uint64_t epoch = 5) {
  RecordDecision d = own_decision(base);
  d.pool.push_back(PooledValue{PooledValue::Entity{MetaEntity(model::RootEpochWatermark{epoch})}});
  d.changes.push_back(Change::put(MetaKey::root_epoch_watermark(), 0));
  return Record{Record::Decision{std::move(d), std::nullopt}};
}

inline Delta sample_delta(StoreRevision revision = 9) {
  Delta d;
  d.revision = revision;
  d.prepared_at_ms = 300;
  d.watermark_before = 2;
  d.watermark_after = 7;
  d.removed.push_back(RemovedRequest{{"ab", "cd"}, {0, 3}});
  return d;
}

inline Record retention(StoreRevision revision = 9) {
  return Record{Record::Retention{sample_delta(revision)}};
}

}  // namespace qel::meta::store::journal::testing
