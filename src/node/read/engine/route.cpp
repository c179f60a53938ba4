#include "src/node/read/engine/route.h"

namespace qel::node::read::engine {

Status ReplicatedSources::read(const DfsReadEngine& engine, const ReadBatch& batch,
                               std::span<std::uint8_t> output, bool native,
                               std::optional<Instant> deadline) {
  auto mask = local::read_local_copies(engine, batch, output);
  if (!mask) return std::unexpected(std::move(mask).error());
  // Everything local: no metadata call, no peer.
  if (!mask->any()) return {};
  const ReadBatch remote_batch = mask->remote_batch(batch);
  const Instant until = deadline ? *deadline : engine.default_deadline();
  auto sources = engine.sources_for_attempt(remote_batch, true, until);
  if (!sources) return std::unexpected(std::move(sources).error());
  auto snap = engine.read_authority().snapshot();
  if (!snap) return std::unexpected(std::move(snap).error());
  if (snap->epoch != 0) {
    for (const auto& entry : *sources) {
      for (const auto& c : entry.candidates) {
        if (c.read_grant.caller_node_epoch != snap->epoch) {
          engine.invalidate_native_batch_authority(batch);
          return std::unexpected(
              denied("DFS source caller epoch differs from the registered session"));
        }
      }
    }
  }
  if (auto r = read_remote(engine, remote_batch, *sources, output, native, until); !r) return r;
  cache_completed_ranges(engine, remote_batch, *sources, output);
  return {};
}

Status ReplicatedSources::read_remote(const DfsReadEngine& engine, const ReadBatch& batch,
                                      const std::vector<ChunkSources>& sources,
                                      std::span<std::uint8_t> output, bool native,
                                      std::optional<Instant> deadline) {
  const bool distribute = engine.read_parallelism() >= 2;
  if (native && distribute && engine.transport().supports_async_native_read() &&
      batch.file_version_id) {
    auto served = distribution::read_distributed_ranges(engine, batch, sources, output, deadline);
    if (!served) return std::unexpected(std::move(served).error());
    if (*served) return {};
  }
  if (!batch.file_version_id) {
    return std::unexpected(invalid("DFS peer read requires a fixed FileVersion"));
  }
  if (distribute) {
    const auto rotated = distribution::distributed_sources(engine, batch, sources);
    return remote::read_remote_ranges(engine, batch, rotated, output, deadline, native);
  }
  return remote::read_remote_ranges(engine, batch, sources, output, deadline, native);
}

}  // namespace qel::node::read::engine
