/*
 * Fetches one chunk's sources under a deadline and accepts them only when they describe a bounded
 * chunk that can be read whole. The search for unpublished copies builds on this: it asks the
 * server only about chunks with a durable local record, and ends with true at the first one not
 * listed on this node.
 */
#include "src/node/read/engine/recovery.h"

#include <set>

#include "src/node/call_deadline/call_deadline.h"

namespace qel::node::read::engine::recovery {

Result<ChunkSources> recovery_sources(const DfsReadEngine& engine,
                                      const std::string& file_version_id,
                                      const std::string& layout_root_id,
                                      const std::string& chunk_id, Instant deadline) {
  DfsChunkSourcesRequest request{
      engine.node_id(), engine.namespace_id(), file_version_id, layout_root_id, {chunk_id}};
  auto reply =
      call_deadline::within(deadline, [&] { return engine.provider().sources_for(request); });
  // A reply that arrives at or after the deadline is dropped even if it succeeded, and this error
  // takes precedence over the reply's own.
  if (engine.clock().steady_now() >= deadline) {
    return std::unexpected(unavailable("recovery metadata deadline exceeded"));
  }
  if (!reply) return std::unexpected(std::move(reply).error());
  const ChunkSources* entry = find_sources(*reply, chunk_id);
  if (entry == nullptr)
    return std::unexpected(invalid("recovery metadata omitted requested chunk"));
  if (!entry->object)
    return std::unexpected(invalid("recovery requires immutable chunk descriptor"));
  const auto& object = *entry->object;
  // One range must cover the chunk alone; ranges are not joined, so [0, 50) and [50, 100) do not
  // cover 100 bytes. A range from 0 whose end overflows reaches past every possible length and
  // counts as covering.
  bool covered = false;
  for (const auto& r : entry->allowed_ranges) {
    std::uint64_t end = 0;
    const bool overflow = __builtin_add_overflow(r.offset, r.length, &end);
    covered = covered || (r.offset == 0 && (overflow || end >= object.length));
  }
  if (object.id.str() != chunk_id || object.length == 0 || object.length > 4194304 || !covered) {
    return std::unexpected(invalid("recovery requires bounded, fully referenced immutable bytes"));
  }
  return *entry;
}

bool lists_copy_on(const ChunkSources& sources, std::string_view node_id) {
  for (const auto& c : sources.candidates) {
    const auto* node = c.location.node();
    if (node != nullptr && node->node_id == node_id) return true;
  }
  return false;
}

Result<bool> has_unpublished_local_copy(const DfsReadEngine& engine, const ReadBatch& batch,
                                        Instant deadline) {
  // The set means a chunk read by several ops is looked up once.
  std::set<std::string> ids;
  for (const auto& op : batch.ops) ids.insert(op.chunk_id);
  for (const auto& id : ids) {
    auto durable = engine.local().has_durable_record(id);
    if (!durable) return std::unexpected(std::move(durable).error());
    if (!*durable) continue;
    // The version is demanded only after a durable record is found, so a batch without one still
    // gets false when nothing is held locally.
    if (!batch.file_version_id) return std::unexpected(invalid("restore requires fixed version"));
    auto sources =
        recovery_sources(engine, *batch.file_version_id, batch.layout_root_id, id, deadline);
    if (!sources) return std::unexpected(std::move(sources).error());
    if (!lists_copy_on(*sources, engine.node_id())) return true;
  }
  return false;
}

}  // namespace qel::node::read::engine::recovery
