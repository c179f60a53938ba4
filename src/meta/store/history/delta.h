#pragma once
// The retention change carried in the metadata log: which request outcomes
// leave the state and up to which revision events are dropped.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/history/request_completion.h"
#include "src/meta/store/model/request_key.h"

namespace qel::meta::store::history {

// Most removed requests in one Delta.
inline constexpr std::size_t kMaxRemovedRequests = 65536;

struct RemovedRequest {
  model::RequestKey key;
  // The completion removed; a later completion under the same key stays.
  RequestCompletion completion;

  friend bool operator==(const RemovedRequest&, const RemovedRequest&) = default;
};

struct Delta {
  model::StoreRevision revision = 0;
  std::uint64_t prepared_at_ms = 0;
  model::StoreRevision watermark_before = 0;
  model::StoreRevision watermark_after = 0;
  // Strictly ascending by request key.
  std::vector<RemovedRequest> removed;

  qel_error::Status validate() const;

  friend bool operator==(const Delta&, const Delta&) = default;
};

}  // namespace qel::meta::store::history
