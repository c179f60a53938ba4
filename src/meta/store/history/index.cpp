/*
 * Keeps retained requests and event groups in step with their time orderings and running totals.
 * The tracking calls finish their checks before they change a member, so a rejected call leaves
 * the index as it was. Cleanup checks its delta against the current state, then works on a copy
 * and returns it, leaving the source index unchanged.
 */
#include "src/meta/store/history/index.h"

namespace qel::meta::store::history {

namespace {

std::unexpected<qel_error::Error> invalid(const char* message) {
  return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST, message);
}

}  // namespace

qel_error::Status Index::track_request(const model::RequestKey& key, std::uint64_t completed_at_ms,
                                       model::StoreRevision revision, std::uint64_t charge) {
  if (!key.valid() || revision == 0 || charge == 0) {
    return invalid("invalid retained request metadata");
  }
  // A repeated key replaces its old charge instead of adding to it: with 100 bytes held, 30 of
  // them old, a new charge of 50 gives 120.
  std::uint64_t bytes = request_bytes;
  const RequestMeta* old = request_meta.get(key);
  if (old != nullptr) {
    if (bytes < old->charge) return invalid("request history byte overflow");
    bytes -= old->charge;
  }
  if (__builtin_add_overflow(bytes, charge, &bytes)) {
    return invalid("request history byte overflow");
  }
  // The order entry is keyed by time, so the old time is needed to find it. Erasing comes first
  // because with an equal completion time a later erase would remove the new entry.
  if (old != nullptr) request_order.erase(RequestOrder(old->completion.completed_at_ms, key));
  request_order.insert(RequestOrder(completed_at_ms, key));
  request_meta.insert_or_assign(key, RequestMeta{{completed_at_ms, revision}, charge});
  request_bytes = bytes;
  return {};
}

qel_error::Status Index::track_events(model::StoreRevision revision,
                                      std::optional<std::uint64_t> time, std::uint64_t count,
                                      std::uint64_t bytes) {
  if (revision == 0 || count == 0 || bytes == 0 || event_groups.contains(revision)) {
    return invalid("invalid or duplicate event revision metadata");
  }
  std::uint64_t new_count = 0;
  std::uint64_t new_bytes = 0;
  if (__builtin_add_overflow(event_count, count, &new_count)) {
    return invalid("event history count overflow");
  }
  if (__builtin_add_overflow(event_bytes, bytes, &new_bytes)) {
    return invalid("event history byte overflow");
  }
  event_groups.insert_or_assign(revision, EventMeta{time, count, bytes});
  // A group without a time gets no time entry but still counts in the totals.
  if (time) event_times.insert(EventTime(*time, revision));
  event_count = new_count;
  event_bytes = new_bytes;
  return {};
}

qel_error::Result<Index> Index::apply(const Delta& delta, model::StoreRevision revision,
                                      model::StoreRevision watch_floor) const {
  QEL_CHECK(delta.validate());
  // The delta must start from the current watch floor, so one prepared against another state is
  // refused.
  if (revision != delta.revision || watch_floor != delta.watermark_before) {
    return invalid("history cleanup does not follow current state");
  }
  for (const RemovedRequest& r : delta.removed) {
    const RequestMeta* m = request_meta.get(r.key);
    // The key alone is not enough: if it now holds a different completion, that one must not be
    // dropped.
    if (m == nullptr || m->completion != r.completion) {
      return invalid("history cleanup request generation mismatch");
    }
  }
  // A raised watermark must name a retained group.
  if (delta.watermark_after > watch_floor && !event_groups.contains(delta.watermark_after)) {
    return invalid("history cleanup event boundary missing");
  }
  Index next = *this;
  for (const RemovedRequest& r : delta.removed) {
    const RequestMeta* m = next.request_meta.get(r.key);
    if (m == nullptr) return invalid("history cleanup missing request");
    // Copied because the erase below removes the entry m points to.
    const RequestMeta meta = *m;
    next.request_meta.erase(r.key);
    next.request_order.erase(RequestOrder(meta.completion.completed_at_ms, r.key));
    if (next.request_bytes < meta.charge) return invalid("request history byte underflow");
    next.request_bytes -= meta.charge;
  }
  while (!next.event_groups.empty()) {
    auto first = next.event_groups.begin();
    // Relies on groups iterating in ascending revision: with groups 3, 7 and 9 and a watermark of
    // 7, the first two go and the loop stops at 9.
    if (first->first > delta.watermark_after) break;
    const model::StoreRevision rev = first->first;
    const EventMeta group = first->second;
    if (!next.event_groups.erase(rev)) return invalid("history cleanup missing event revision");
    if (next.event_count < group.count) return invalid("event history count underflow");
    if (next.event_bytes < group.bytes) return invalid("event history byte underflow");
    next.event_count -= group.count;
    next.event_bytes -= group.bytes;
    if (group.time) next.event_times.erase(EventTime(*group.time, rev));
  }
  return next;
}

}  // namespace qel::meta::store::history
