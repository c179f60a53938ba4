/*
 * Checks that the events of a watch batch rise strictly by revision, then index, and lie between
 * the batch's two revision bounds.
 */
#include "src/meta/store/model/watch.h"

namespace qel::meta::store::model {

qel_error::Status WatchBatch::validate_order() const {
  const WatchEvents* b = std::get_if<WatchEvents>(&value);
  // A compacted answer or an empty batch passes; after and next_revision are not compared then.
  if (b == nullptr || b->events.empty()) return {};
  const WatchEvent* previous = nullptr;
  for (const WatchEvent& e : b->events) {
    // With after = 5, (6,0), (6,1), (8,0) pass; a repeated (6,1) fails.
    bool ok = e.revision > b->after;
    if (ok && previous != nullptr) {
      ok = e.revision > previous->revision ||
           (e.revision == previous->revision && e.index > previous->index);
    }
    if (!ok) {
      return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                             "watch events must be strictly ordered");
    }
    previous = &e;
  }
  if (!(b->events.back().revision < b->next_revision)) {
    return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                           "next_revision must be greater than the last event");
  }
  return {};
}

}  // namespace qel::meta::store::model
