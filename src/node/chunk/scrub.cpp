// Scrub: the scrub service walks the catalog in chunk-id order and verifies
// every durable copy in full.
#include <algorithm>
#include <queue>

#include "src/node/chunk/lifecycle.h"
#include "src/node/chunk/store.h"
#include "src/node/chunk/store_part.h"

namespace qel::node::chunk {

// Keeps the `limit` smallest matching ids in a max-heap, so the map can be walked in whatever
// order it has. With limit 2 and ids d, a, c, b the heap goes {d}, {a,d}, {a,c}, {a,b}. `after` is
// exclusive: passing the last id returned continues the walk.
std::vector<std::string> store_part::Scrub::scrub_batch(const std::optional<std::string>& after,
                                                        std::size_t limit) const {
  if (limit == 0) return {};
  std::priority_queue<std::string> heap;  // the `limit` smallest ids
  {
    std::lock_guard lock(catalog_mu_);
    for (const auto& [id, r] : catalog_.records) {
      if (r.state == LocalChunkState::Quarantined) continue;
      if (after && !(id > *after)) continue;
      if (heap.size() < limit) {
        heap.push(id);
      } else if (id < heap.top()) {
        heap.pop();
        heap.push(id);
      }
    }
  }
  std::vector<std::string> out;
  out.reserve(heap.size());
  while (!heap.empty()) {
    out.push_back(heap.top());
    heap.pop();
  }
  // The heap gives up its largest id first, so the list is reversed into ascending order.
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<LocalChunkState> store_part::Scrub::scrub_state(const std::string& chunk_id) const {
  std::lock_guard lock(catalog_mu_);
  auto it = catalog_.records.find(chunk_id);
  if (it == catalog_.records.end()) return std::nullopt;
  return it->second.state;
}

qel_error::Result<ScrubOutcome> store_part::Scrub::scrub_verify(const std::string& chunk_id) {
  // An unknown id gives nullopt, which also differs from Durable, so it gets the default outcome
  // just as a quarantined copy does.
  if (scrub_state(chunk_id) != LocalChunkState::Durable) return ScrubOutcome{};
  auto verified = [&]() -> qel_error::Result<std::uint64_t> {
    auto reader = QEL_TRY(open_cataloged(chunk_id));
    return reader->verify_full_and_build();
  }();
  if (verified) return ScrubOutcome{ScrubOutcomeKind::Verified, *verified};
  const auto kind = verified.error().kind();
  // Only a missing or damaged copy is quarantined; another kind of error goes back to the caller
  // and leaves the record as it was.
  if (kind != qel_error::ErrorKind::NotFound && kind != qel_error::ErrorKind::DataLoss) {
    return std::unexpected(verified.error());
  }
  lifecycle::CopyLifecycle::quarantine(store_, chunk_id, lifecycle::QuarantineTrigger::Scrub);
  // The lock was not held while the file was read, so the state is read again: Quarantined is
  // reported only if the catalog now says so.
  if (scrub_state(chunk_id) == LocalChunkState::Quarantined) {
    return ScrubOutcome{ScrubOutcomeKind::Quarantined, 0};
  }
  return ScrubOutcome{};
}

}  // namespace qel::node::chunk
