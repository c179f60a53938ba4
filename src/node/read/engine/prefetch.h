// Re-validation of a scheduled background fetch of a whole chunk object:
// the fetch may only use sources and grants that reads cached before, and
// only while they are still the ones cached and still name this node's
// registered session.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "src/node/read/engine/engine.h"

namespace qel::node::read::engine::prefetch {

// What the scheduler hands a background fetch, shared by the fetch task and
// its prefetch control.
struct CachedFetchContext {
  std::optional<std::uint64_t> source_generation;
  // The scheduling read's identity: layout root id and file version id.
  ReadBatch scope;
  ChunkSources sources;
  Instant grant_expiry{};
  ReadAuthoritySnapshot authority;
  // Fails once the scheduling read's view of the file is no longer valid.
  std::function<Status()> read_view_check;
};

// Success while the fetch may go on; the first failed rule otherwise.
// Takes the source cache lock only to look the entry up (which refreshes
// its recency); changes nothing else.
[[nodiscard]] Status check_cached_fetch(const DfsReadEngine& engine,
                                        const CachedFetchContext& context);

}  // namespace qel::node::read::engine::prefetch
