#pragma once
// The retained-history index: for every retained request outcome and every
// retained revision group of events, its time, revision and byte charge,
// with the totals that the history limits bound. A persistent value: copies
// are cheap and share structure.

#include <cstdint>
#include <optional>
#include <utility>

#include "lib/error/error.h"
#include "lib/pmap/map.h"
#include "lib/pmap/set.h"
#include "src/meta/store/history/delta.h"
#include "src/meta/store/history/request_completion.h"
#include "src/meta/store/model/request_key.h"

namespace qel::meta::store::history {

struct RequestMeta {
  RequestCompletion completion;
  std::uint64_t charge = 0;  // never 0
  friend bool operator==(const RequestMeta&, const RequestMeta&) = default;
};

struct EventMeta {
  std::optional<std::uint64_t> time;  // Unix ms of the committing record
  std::uint64_t count = 0;            // never 0
  std::uint64_t bytes = 0;            // never 0
  friend bool operator==(const EventMeta&, const EventMeta&) = default;
};

class Index {
 public:
  using RequestOrder = std::pair<std::uint64_t, model::RequestKey>;
  using EventTime = std::pair<std::uint64_t, model::StoreRevision>;

  pmap::Map<model::RequestKey, RequestMeta> request_meta;
  pmap::Set<RequestOrder> request_order;
  pmap::Map<model::StoreRevision, EventMeta> event_groups;
  pmap::Set<EventTime> event_times;
  std::uint64_t request_bytes = 0;
  std::uint64_t event_count = 0;
  std::uint64_t event_bytes = 0;

  // Records (or replaces) one retained request. Checks before it changes.
  qel_error::Status track_request(const model::RequestKey& key, std::uint64_t completed_at_ms,
                                  model::StoreRevision revision, std::uint64_t charge);
  // Records one revision group of events. Checks before it changes.
  qel_error::Status track_events(model::StoreRevision revision, std::optional<std::uint64_t> time,
                                 std::uint64_t count, std::uint64_t bytes);
  // The index after `delta`, decided at (`revision`, `watch_floor`).
  qel_error::Result<Index> apply(const Delta& delta, model::StoreRevision revision,
                                 model::StoreRevision watch_floor) const;

  friend bool operator==(const Index&, const Index&) = default;
};

}  // namespace qel::meta::store::history
