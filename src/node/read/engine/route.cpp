/*
 * Serves a batch from local copies first, then fetches sources for what is left and reads that
 * from peers. The blocking and the coroutine form take the same steps in the same order, so a
 * change to one usually belongs in the other; the coroutine hands its local and remote steps to
 * bridge::offload. The caller epoch is checked between the lookup and the first remote read.
 * Within the remote step, optional sources may decline and pass the batch on, whereas an error
 * from one of them ends the read.
 */
#include "src/node/read/engine/route.h"

#include "src/node/bridge/bridge.h"
#include "src/node/read/engine/fanout.h"
#include "src/node/read/engine/peer_cache.h"

namespace qel::node::read::engine {

namespace {

// Every candidate's grant must name the registered session's epoch (0: no
// session, nothing to check).
Status check_caller_epoch(const DfsReadEngine& engine, const ReadBatch& batch,
                          const std::vector<ChunkSources>& sources) {
  auto snap = engine.read_authority().snapshot();
  if (!snap) return std::unexpected(std::move(snap).error());
  if (snap->epoch == 0) return {};
  for (const auto& entry : sources) {
    for (const auto& c : entry.candidates) {
      // One grant with another epoch fails the whole batch, even if other candidates match. The
      // batch's authority is invalidated first, so the error does not leave it in place.
      if (c.read_grant.caller_node_epoch != snap->epoch) {
        engine.invalidate_native_batch_authority(batch);
        return std::unexpected(
            denied("DFS source caller epoch differs from the registered session"));
      }
    }
  }
  return {};
}

Error joined(const bridge::JoinError& e) { return e.to_error(); }

}  // namespace

// The engine, the batch and the output's memory are held by reference across suspensions, so the
// caller must keep them alive until the coroutine finishes. The scope owner is taken by value and
// shared with the remote step.
asio::awaitable<Status> ReplicatedSources::read_async(const DfsReadEngine& engine,
                                                      const ReadBatch& batch,
                                                      std::span<std::uint8_t> output, bool native,
                                                      std::optional<Instant> deadline,
                                                      std::shared_ptr<const void> scope_owner) {
  if (auto* m = engine.work_metrics()) m->read_check("batch_group");
  auto local_step = [&engine, &batch, output] {
    return local::read_local_copies(engine, batch, output);
  };
  auto local_run = bridge::offload(std::move(local_step));
  auto mask = co_await std::move(local_run);
  // Two layers can fail: the outer result tells whether the offloaded step ran to its end, the
  // inner one is the local read's own result.
  if (!mask) co_return std::unexpected(joined(mask.error()));
  if (!*mask) co_return std::unexpected(std::move(*mask).error());
  if (!(*mask)->any()) co_return Status{};
  // This batch and the sources live in the coroutine frame, which is why the remote step may
  // capture them by reference while this coroutine waits for it.
  const ReadBatch remote_batch = (*mask)->remote_batch(batch);
  // The end is fixed once and shared by lookup and read, so time spent on metadata comes out of
  // the peers' time.
  const Instant until = deadline ? *deadline : engine.default_deadline();
  auto lookup = engine.sources_for_attempt_async(remote_batch, true, until, scope_owner);
  auto sources = co_await std::move(lookup);
  if (!sources) co_return std::unexpected(std::move(sources).error());
  if (auto e = check_caller_epoch(engine, batch, *sources); !e) co_return e;
  auto remote_step = [&engine, &remote_batch, &sources, output, native, until, scope_owner] {
    // The transport finds the read's deadline on this thread.
    return admission::in_read_scope(admission::ReadScope{scope_owner, until}, [&] {
      if (auto r = read_remote(engine, remote_batch, *sources, output, native, until); !r) {
        return r;
      }
      // Reached only after the remote read succeeded, so output left incomplete by a failure is
      // not cached.
      cache_completed_ranges(engine, remote_batch, *sources, output);
      return Status{};
    });
  };
  auto remote_run = bridge::offload(std::move(remote_step));
  auto done = co_await std::move(remote_run);
  if (!done) co_return std::unexpected(joined(done.error()));
  co_return std::move(*done);
}

Status ReplicatedSources::read(const DfsReadEngine& engine, const ReadBatch& batch,
                               std::span<std::uint8_t> output, bool native,
                               std::optional<Instant> deadline) {
  if (auto* m = engine.work_metrics()) m->read_check("batch_group");
  auto mask = local::read_local_copies(engine, batch, output);
  if (!mask) return std::unexpected(std::move(mask).error());
  // Everything local: no metadata call, no peer.
  if (!mask->any()) return {};
  const ReadBatch remote_batch = mask->remote_batch(batch);
  // Taking the default once keeps the lookup and the peer read on one deadline instead of giving
  // each a full one.
  const Instant until = deadline ? *deadline : engine.default_deadline();
  auto sources = engine.sources_for_attempt(remote_batch, true, until);
  if (!sources) return std::unexpected(std::move(sources).error());
  if (auto e = check_caller_epoch(engine, batch, *sources); !e) return e;
  if (auto r = read_remote(engine, remote_batch, *sources, output, native, until); !r) return r;
  cache_completed_ranges(engine, remote_batch, *sources, output);
  return {};
}

// Tries fan-out, the peer cache and distributed ranges in that order, each under its own
// conditions, and ends with plain peer groups. Whatever declines leaves the same batch and output
// to the next.
Status ReplicatedSources::read_remote(const DfsReadEngine& engine, const ReadBatch& batch,
                                      const std::vector<ChunkSources>& sources,
                                      std::span<std::uint8_t> output, bool native,
                                      std::optional<Instant> deadline) {
  auto* services = engine.fanout_services();
  if (services != nullptr && native && fanout::fanout_applies(engine, *services, batch, sources)) {
    auto outcome =
        fanout::fanout_private_objects(engine, *services, batch, sources, output, deadline);
    if (!outcome) return std::unexpected(std::move(outcome).error());
    if (*outcome == SourceOutcome::Complete) return {};
  }
  // Declines without side effects unless the batch is one op the peer
  // cache can serve.
  if (services != nullptr || engine.peer_cache() != nullptr) {
    // With fan-out services present, the cache is reached through them, even if the engine also
    // has a peer cache of its own.
    auto cached =
        services != nullptr
            ? services->peer_cache_read(engine, batch, sources, output, native, false)
            : peer_cache::PeerCacheSource::read(engine, batch, sources, output, native, false);
    if (!cached) return std::unexpected(std::move(cached).error());
    if (*cached == SourceOutcome::Complete) return {};
  }
  const bool distribute = engine.read_parallelism() >= 2;
  // A batch without a file version skips this path and meets the error below; the optional sources
  // above have been offered it by then.
  if (native && distribute && !engine.has_external_backend() &&
      engine.transport().supports_async_native_read() && batch.file_version_id) {
    auto served = distribution::read_distributed_ranges(engine, batch, sources, output, deadline);
    if (!served) return std::unexpected(std::move(served).error());
    // False is not a failure: the batch goes on to the peer groups below.
    if (*served) return {};
  }
  if (!batch.file_version_id) {
    return std::unexpected(invalid("DFS peer read requires a fixed FileVersion"));
  }
  if (distribute) {
    // Peers are tried in list order from the first candidate, so the order returned here decides
    // where each op starts. The list must stay alive during the call, which keeps a reference to
    // it.
    const auto rotated = distribution::distributed_sources(engine, batch, sources);
    return remote::read_remote_ranges(engine, batch, rotated, output, deadline, native);
  }
  return remote::read_remote_ranges(engine, batch, sources, output, deadline, native);
}

}  // namespace qel::node::read::engine
