/*
 * Builds small, consistent values that the tests then change one step at a time, so the defaults
 * have to agree with each other and with the bytes and numbers spelled out in those tests.
 */
#pragma once
// Values shared by the log record tests.

#include <string>

#include "src/meta/store/codec/encoding.h"
#include "src/meta/store/log/record.h"

namespace qel::meta::store::log::testing {

inline MetaKey watermark_key() { return MetaKey{MetaKey::kRootEpochWatermark, {}}; }
inline MetaKey layout_key(std::string id) { return MetaKey{MetaKey::kDfsLayoutRoot, {std::move(id)}}; }

// A node session entity: its node id and session id lead the payload.
inline MetaEntity node_session(const std::string& node, const std::string& session) {
  MetaEntity e;
  e.variant = MetaEntity::kNodeSession;
  codec::VectorSink s(e.payload);
  s.text(node);
  s.text(session);
  s.uvarint(1);
  return e;
}

inline MetaEntity layout(std::string id, std::uint64_t length,
                         std::vector<LayoutView::Extent> extents) {
  return LayoutView::entity(LayoutView{std::move(id), length, std::move(extents)});
}

inline SavedOutcome empty_outcome(RequestKey key, std::uint32_t op) {
  SavedOutcome o;
  o.request = std::move(key);
  o.operation = StoreOperation{op};
  return o;
}

inline RecordDecision decision(std::uint32_t op = StoreOperation::kCleanupRootGrants) {
  RecordDecision d;
  d.request = {"c", "r"};
  d.operation = StoreOperation{op};
  d.base_revision = 7;
  // One past base_revision, 7 + 1; the test events and retention deltas are written against this
  // 8.
  d.revision = 8;
  d.decided_at_unix_ms = 1000;
  // Repeats the decision's own request and operation, because validate() refuses a decision
  // without an outcome that matches both.
  d.outcomes.push_back(empty_outcome(d.request, op));
  return d;
}

}  // namespace qel::meta::store::log::testing
