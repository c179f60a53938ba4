// Re-validation of a scheduled background fetch of a whole chunk object:
// the fetch may only use sources and grants that reads cached before, and
// only while they are still the ones cached and still name this node's
// registered session.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "src/node/read/engine/engine.h"
#include "src/node/read/engine/peer_cache.h"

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

// The work of one scheduled background fetch: fills the peer cache with the
// context's object from the first eligible cached copy, while leading the
// object's fill flight, and finishes the flight with the outcome (present,
// filled, or no result when the cache or the peer declines). Nothing is
// asked of the metadata server; the context is checked again before the
// entry is committed, and the transport stops when `control` says so. The
// engine is the task's own reader; an unfinished flight is finished by
// dropping `leader`.
[[nodiscard]] asio::awaitable<Status> prefetch_one_async(
    DfsReadEngine engine, std::shared_ptr<const CachedFetchContext> context,
    std::shared_ptr<const ObjectFetchControl> control,
    std::unique_ptr<peer_cache::OwnedFillLeader> leader);

}  // namespace qel::node::read::engine::prefetch
