// The replicated read route: local copies first, then the chunk sources of
// the ops still missing, then peers (striped reads or per-peer range groups
// with candidate failover). Each step is a function over the engine.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "src/node/read/engine/engine.h"

namespace qel::node::read::engine {

// One flag per op of a batch: true when the local step did not serve it.
struct RemoteMask {
  std::vector<bool> flags;
  bool any() const;
  // The ops whose flag is set, in order, with their output offsets; the
  // batch's layout root, lookahead and file version.
  ReadBatch remote_batch(const ReadBatch& batch) const;
};

namespace local {
// Reads every op a local copy can serve; a copy found missing or corrupt is
// quarantined and its ops are marked for peers. Blocking.
[[nodiscard]] Result<RemoteMask> read_local_copies(const DfsReadEngine& engine,
                                                   const ReadBatch& batch,
                                                   std::span<std::uint8_t> output);
// The same, for a caller that only needs to know whether every op was
// served here (true) or some must go to peers; allocates nothing of its own.
[[nodiscard]] Result<bool> read_all_local(const DfsReadEngine& engine, const ReadBatch& batch,
                                          std::span<std::uint8_t> output);
}  // namespace local

struct ReplicatedSources {
  // The whole route for one batch; blocks the calling thread.
  [[nodiscard]] static Status read(const DfsReadEngine& engine, const ReadBatch& batch,
                                   std::span<std::uint8_t> output, bool native,
                                   std::optional<Instant> deadline);
  // The route as an asynchronous operation: the local step and the remote
  // paths run as blocking steps (in place on a worker marked as blocking,
  // or on the blocking pool), the source lookup is awaited. `scope_owner`
  // stays alive until the route and its lookup have ended. The engine,
  // batch and output must outlive the awaitable.
  [[nodiscard]] static asio::awaitable<Status> read_async(
      const DfsReadEngine& engine, const ReadBatch& batch, std::span<std::uint8_t> output,
      bool native, std::optional<Instant> deadline, std::shared_ptr<const void> scope_owner);
  // The remote paths in order: whole-object fanout (native, fanout services
  // attached), the peer cache source (one op), striped reads (native,
  // parallelism >= 2), then per-peer range groups.
  [[nodiscard]] static Status read_remote(const DfsReadEngine& engine, const ReadBatch& batch,
                                          const std::vector<ChunkSources>& sources,
                                          std::span<std::uint8_t> output, bool native,
                                          std::optional<Instant> deadline);
};

namespace remote {
// Reads every op from peers in range groups, walking each op's candidates on
// failure; publishes a group only while its grants still hold.
[[nodiscard]] Status read_remote_ranges(const DfsReadEngine& engine, const ReadBatch& batch,
                                        const std::vector<ChunkSources>& sources,
                                        std::span<std::uint8_t> output,
                                        std::optional<Instant> deadline, bool native);
// Whether a candidate may be read from a peer: a Ready node copy on another
// node that is not an external-committed copy.
bool remote_eligible(const DfsReadEngine& engine, const SourceCandidate& candidate);
}  // namespace remote

namespace external {
// The external route of a synchronous batch read: looks the sources up, has
// the metadata server validate the grants of the external copies, and
// writes each op's verified bytes at its staging offset. Returns the
// earliest expiry of the authorisations (Unix milliseconds), if any.
[[nodiscard]] Result<std::optional<std::uint64_t>> read_external(const DfsReadEngine& engine,
                                                                 const ReadBatch& staging,
                                                                 std::span<std::uint8_t> staged);
}  // namespace external

namespace distribution {
// Every chunk's matching candidates rotated so that reads start at
// different replicas, then ordered by load hint (stable).
std::vector<ChunkSources> distributed_sources(const DfsReadEngine& engine, const ReadBatch& batch,
                                              const std::vector<ChunkSources>& sources);
// Served (true), not distributed (false: nothing read), or an error.
[[nodiscard]] Result<bool> read_distributed_ranges(const DfsReadEngine& engine,
                                                   const ReadBatch& batch,
                                                   const std::vector<ChunkSources>& sources,
                                                   std::span<std::uint8_t> output,
                                                   std::optional<Instant> deadline);
}  // namespace distribution

}  // namespace qel::node::read::engine
