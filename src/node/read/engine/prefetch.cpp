/*
 * Fills the peer cache with one whole chunk object in the background and decides whether that fill
 * may still go on. The coroutine checks its context, asks the cache for an existing copy, opens a
 * sink, picks a source, streams from the peer and commits with the returned proof. The context is
 * checked again between transfer and commit, because grants and cache entries can change while the
 * coroutine is suspended. Every return of success has finished the leader first; error returns
 * leave it to be dropped.
 */
#include "src/node/read/engine/prefetch.h"

#include "src/node/bridge/bridge.h"

namespace qel::node::read::engine::prefetch {

Status check_cached_fetch(const DfsReadEngine& engine, const CachedFetchContext& context) {
  if (context.read_view_check) {
    if (auto v = context.read_view_check(); !v) return v;
  }
  if (auto c = engine.read_authority().check_snapshot(context.authority); !c) return c;
  // One reading of the clock serves both expiry tests, and a grant that expires exactly now is
  // already refused.
  const Instant now = engine.clock().steady_now();
  if (now >= context.grant_expiry) return std::unexpected(denied("DFS prefetch grant expired"));
  // The cache key below dereferences the version, so it must be present by then.
  if (!context.scope.file_version_id) {
    return std::unexpected(invalid("DFS prefetch requires a fixed version"));
  }
  {
    auto& shared = engine.source_cache();
    // The entry pointer refers into the shared cache, so it is used only while this lock is held;
    // the candidate loop works on the context's own copy.
    std::lock_guard lock(shared.mu);
    const auto generation = shared.cache.generation();
    // A generation missing on either side counts as a change, so two empty values do not match.
    if (!context.source_generation || !generation || *context.source_generation != *generation) {
      return std::unexpected(denied("DFS prefetch source generation changed"));
    }
    const auto* entry = shared.cache.get_entry(SourceKey{
        *context.scope.file_version_id, context.scope.layout_root_id, context.sources.chunk_id});
    if (entry == nullptr) return std::unexpected(denied("DFS prefetch grant is no longer cached"));
    // The sources are compared as a whole, so an entry whose sources were replaced by different
    // ones ends the fetch even if it has not expired.
    if (entry->expires_at <= now || !(entry->sources == context.sources)) {
      return std::unexpected(denied("DFS prefetch cached grant changed"));
    }
  }
  for (const auto& c : context.sources.candidates) {
    if (!engine.source_matches(context.scope, c)) continue;
    // Epoch 0 in the snapshot switches this filter off. With epoch 5, a grant issued for epoch 4
    // is passed over, and one matching candidate is enough for success.
    if (context.authority.epoch != 0 && c.read_grant.caller_node_epoch != context.authority.epoch) {
      continue;
    }
    return {};
  }
  return std::unexpected(denied("DFS prefetch has no valid caller grant"));
}

}  // namespace qel::node::read::engine::prefetch

namespace qel::node::read::engine::prefetch {

namespace {

Error fetcher_stopped() {
  return Error::coded(qel_error::code::IO_UNAVAILABLE, "DFS fetcher stopped");
}

// Runs a blocking step of the peer cache off the runtime's workers.
template <typename F>
auto cache_step(F step) -> asio::awaitable<std::invoke_result_t<F&>> {
  // No deadline is applied to cache steps, unlike the port defaults.
  auto run = bridge::offload(std::move(step));
  auto out = co_await std::move(run);
  if (!out) co_return std::unexpected(out.error().to_error());
  co_return std::move(*out);
}

}  // namespace

// The engine, the shared handles and the leader are taken by value, so the coroutine frame keeps
// them alive across every suspension.
asio::awaitable<Status> prefetch_one_async(DfsReadEngine engine,
                                           std::shared_ptr<const CachedFetchContext> context,
                                           std::shared_ptr<const ObjectFetchControl> control,
                                           std::unique_ptr<peer_cache::OwnedFillLeader> leader) {
  if (control->stopped()) co_return std::unexpected(fetcher_stopped());
  if (auto c = check_cached_fetch(engine, *context); !c) co_return c;
  auto* cache = engine.peer_cache();
  if (cache == nullptr) co_return std::unexpected(unavailable("DFS prefetch cache missing"));
  if (!context->sources.object) co_return std::unexpected(invalid("DFS prefetch object missing"));
  const qel::dfs::ChunkObject object = *context->sources.object;

  auto ready_step = cache_step([cache, &object] { return cache->try_contains_ready(object); });
  auto ready = co_await std::move(ready_step);
  if (!ready) co_return std::unexpected(std::move(ready).error());
  if (*ready) {
    leader->finish(peer_cache::FillOutcome::Present);
    co_return Status{};
  }

  // Members are destroyed in reverse order, so the sink goes before the operation it was opened
  // under.
  struct Opened {
    peer_cache::CacheOperation operation;
    std::unique_ptr<peer_cache::PeerStreamSink> sink;
  };
  auto open_step = cache_step([cache, &object]() -> Result<Opened> {
    auto operation = cache->operation_mode();
    if (!operation) return std::unexpected(std::move(operation).error());
    if (!*operation) return Opened{};
    auto sink = cache->try_begin_stream(object);
    if (!sink) return std::unexpected(std::move(sink).error());
    return Opened{std::move(**operation), std::move(*sink)};
  });
  auto opened = co_await std::move(open_step);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  // An empty operation mode and a null sink from try_begin_stream both arrive here, and both count
  // as a decline instead of a failure.
  if (!opened->sink) {
    leader->finish(peer_cache::FillOutcome::NoResult);
    co_return Status{};
  }

  // Points into the shared context's candidates, which outlive the transfer; the first eligible
  // one in list order wins.
  const SourceCandidate* chosen = nullptr;
  for (const auto& c : context->sources.candidates) {
    if (peer_cache::peer_cache_source_eligible(engine, context->scope, object, c)) {
      chosen = &c;
      break;
    }
  }
  if (chosen == nullptr) co_return std::unexpected(denied("DFS prefetch source expired"));
  if (auto c = control->check(); !c) co_return c;
  if (!context->scope.file_version_id) {
    co_return std::unexpected(invalid("DFS prefetch version missing"));
  }
  // One op covers the whole object: a length of 1000 gives chunk offset 0, length 1000 and output
  // offset 0, the shape validate_verified_peer_object_request demands.
  PeerReadBatch request{
      *context->scope.file_version_id,
      context->scope.layout_root_id,
      {ResolvedReadOp{*chosen, ChunkReadOp{object.id.str(), 0, object.length, 0}}}};
  // The cached grant ends the transfer at the latest.
  auto transfer = engine.transport().read_verified_object_to_sink_async(
      request, object, *opened->sink, *control, context->grant_expiry);
  auto streamed = co_await std::move(transfer);
  if (!streamed) co_return std::unexpected(std::move(streamed).error());
  if (!streamed->completed()) {
    leader->finish(peer_cache::FillOutcome::NoResult);
    co_return Status{};
  }
  if (control->stopped()) co_return std::unexpected(fetcher_stopped());
  // Streamed bytes become a cache entry only if the permission to fetch them still holds after the
  // transfer.
  if (auto c = check_cached_fetch(engine, *context); !c) co_return c;
  // The sink stays owned by opened and the proof by this frame, so both outlast the offloaded
  // commit.
  auto* sink = opened->sink.get();
  const VerifiedObjectProof proof = std::move(*streamed->proof);
  auto commit_step = cache_step([sink, &proof] { return sink->commit(proof); });
  auto committed = co_await std::move(commit_step);
  if (!committed) co_return std::unexpected(std::move(committed).error());
  leader->finish(*committed);
  co_return Status{};
}

}  // namespace qel::node::read::engine::prefetch
