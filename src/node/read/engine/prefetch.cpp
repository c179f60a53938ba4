#include "src/node/read/engine/prefetch.h"

namespace qel::node::read::engine::prefetch {

Status check_cached_fetch(const DfsReadEngine& engine, const CachedFetchContext& context) {
  if (context.read_view_check) {
    if (auto v = context.read_view_check(); !v) return v;
  }
  if (auto c = engine.read_authority().check_snapshot(context.authority); !c) return c;
  const Instant now = engine.clock().steady_now();
  if (now >= context.grant_expiry) return std::unexpected(denied("DFS prefetch grant expired"));
  if (!context.scope.file_version_id) {
    return std::unexpected(invalid("DFS prefetch requires a fixed version"));
  }
  {
    auto& shared = engine.source_cache();
    std::lock_guard lock(shared.mu);
    const auto generation = shared.cache.generation();
    if (!context.source_generation || !generation || *context.source_generation != *generation) {
      return std::unexpected(denied("DFS prefetch source generation changed"));
    }
    const auto* entry = shared.cache.get_entry(SourceKey{
        *context.scope.file_version_id, context.scope.layout_root_id, context.sources.chunk_id});
    if (entry == nullptr) return std::unexpected(denied("DFS prefetch grant is no longer cached"));
    if (entry->expires_at <= now || !(entry->sources == context.sources)) {
      return std::unexpected(denied("DFS prefetch cached grant changed"));
    }
  }
  for (const auto& c : context.sources.candidates) {
    if (!engine.source_matches(context.scope, c)) continue;
    if (context.authority.epoch != 0 && c.read_grant.caller_node_epoch != context.authority.epoch) {
      continue;
    }
    return {};
  }
  return std::unexpected(denied("DFS prefetch has no valid caller grant"));
}

}  // namespace qel::node::read::engine::prefetch
