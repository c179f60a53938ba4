/*
 * Rejects a malformed cleanup: first the bounds on revisions and count, then one pass over the
 * removals for identity and order.
 */
#include "src/meta/store/history/delta.h"

namespace qel::meta::store::history {

qel_error::Status Delta::validate() const {
  if (watermark_before > watermark_after || watermark_after > revision ||
      removed.size() > kMaxRemovedRequests ||
      (watermark_before == watermark_after && removed.empty())) {
    return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                           "invalid history cleanup revision/count");
  }
  // Comparing neighbours is enough, since strict ascent rules out duplicate keys as well as
  // disorder. Null marks the first removal, which has no predecessor.
  const model::RequestKey* previous = nullptr;
  for (const RemovedRequest& r : removed) {
    if (!r.key.valid() || r.completion.revision == 0 || r.completion.revision > revision ||
        (previous != nullptr && !(*previous < r.key))) {
      return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                             "invalid history cleanup identity/order");
    }
    previous = &r.key;
  }
  return {};
}

}  // namespace qel::meta::store::history
