/*
 * Turns the look-ahead ids of a read batch into background fetch tasks, one id at a time. For each
 * id the code reruns the caller's view check, reserves memory, looks up a cached grant, claims a
 * background permit and the fill flight, then looks the grant up again before handing everything
 * to the task. The two lookups share the engine's source cache mutex, which is released between
 * them, so the generation and expiry noted first are compared the second time. The view check goes
 * along with the task, so a handle that changes later can still be noticed.
 */
#include "src/node/vfs/dfs/read_ahead/prefetch_schedule.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lib/logging/logging.h"
#include "src/node/chunk/fs_util.h"
#include "src/node/read/engine/peer_cache.h"
#include "src/node/read/engine/prefetch.h"
#include "src/node/read/object_fetch/object_fetch.h"
#include "src/node/vfs/dfs/core/util.h"

namespace qel::node::vfs::dfs::prefetch_schedule {

namespace {

namespace rd = qel::node::read::engine;
namespace of = qel::node::read::object_fetch;
using qel_error::Status;

using qel::node::chunk::sat_add;
using qel::node::chunk::sat_mul;

// What scheduling one chunk id ended with; `None` for an object already
// ready in the peer cache, which counts nothing.
enum class Outcome { Scheduled, SkipBusy, SkipBudget, SkipGrant, Failed, None };

// `error` has meaning only with `Failed`; its default lets the other outcomes be returned as just
// `{Outcome::X}`.
struct Ended {
  Outcome outcome;
  qel_error::Error error{};
};

Ended failed(qel_error::Error e) { return Ended{Outcome::Failed, std::move(e)}; }

// The trusted object of a cached entry a whole-object fetch may fill from:
// a BLAKE3 object of 1 byte to 4 MiB named like its sources, granted from 0
// over its whole length, with a copy the peer cache may fetch from.
bool fetchable(const rd::DfsReadEngine& engine, const rd::ReadBatch& batch,
               const rd::ChunkSources& sources) {
  if (!sources.object) return false;
  const auto& object = *sources.object;
  const std::string& id = object.id.str();
  if (id != sources.chunk_id || id.empty() || id.size() > 512) return false;
  if (object.length == 0 || object.length > 4194304) return false;
  if (object.content_digest.algorithm != qel::dfs::DigestAlgorithm::Blake3) return false;
  // One single range must cover the object. For a 1000-byte object, ranges 0+500 and 500+500 do
  // not count, though together they span it.
  const bool whole = std::any_of(
      sources.allowed_ranges.begin(), sources.allowed_ranges.end(),
      [&](const rd::AllowedRange& r) { return r.offset == 0 && r.length >= object.length; });
  if (!whole) return false;
  return std::any_of(sources.candidates.begin(), sources.candidates.end(), [&](const auto& c) {
    return rd::peer_cache::peer_cache_source_eligible(engine, batch, object, c);
  });
}

// Expects the peer cache, the object fetcher and `file_version_id` to be present, which `schedule`
// checks first. Cheap refusals come before the permit and flight are taken.
Ended schedule_one(const rd::DfsReadEngine& engine, const rd::ReadBatch& batch,
                   const std::string& chunk_id,
                   const std::shared_ptr<const std::function<Status()>>& view_check) {
  auto* cache = engine.peer_cache();
  const auto& fetcher = engine.object_fetcher();
  if (auto v = (*view_check)(); !v) return failed(std::move(v).error());

  const std::string& version = *batch.file_version_id;
  // Capacities are summed, not sizes, so the limit applies to the memory the strings hold. The
  // saturating sums cannot wrap round to a small value that would pass the limit.
  const std::uint64_t text =
      sat_add(sat_add(batch.layout_root_id.capacity(), version.capacity()), chunk_id.capacity());
  if (text > kMaxFetchText) return {Outcome::SkipBudget};
  auto outboard = cache->outboard_budget();
  if (!outboard) return {Outcome::SkipBudget};
  // Held until this id's scheduling ends; bounds what a storm of attempts
  // can pin.
  auto reservation = outboard->try_reserve(sat_add(sat_mul(4, text), 1024));
  // With 100 bytes of text the reservation is 4 * 100 + 1024 = 1424 bytes.
  if (!reservation) return {Outcome::SkipBudget};

  auto& shared = engine.source_cache();
  const rd::SourceKey key{version, batch.layout_root_id, chunk_id};
  std::optional<std::uint64_t> generation;
  std::chrono::steady_clock::time_point expiry{};
  qel::dfs::ChunkObject object;
  std::uint64_t estimate = 0;
  {
    std::unique_lock lock(shared.mu, std::try_to_lock);
    if (!lock.owns_lock()) return {Outcome::SkipBusy};
    generation = shared.cache.generation();
    // `entry` points into the cache and may be used only under the lock, so the object and expiry
    // needed later are taken out in this block. Without a generation there is no lookup, and the
    // id ends as `SkipGrant`.
    const auto* entry = generation ? shared.cache.get_entry(key) : nullptr;
    if (entry == nullptr || entry->expires_at <= engine.clock().steady_now() ||
        !fetchable(engine, batch, entry->sources)) {
      return {Outcome::SkipGrant};
    }
    const std::uint64_t retained = rd::SourceCache::retained_bytes(key, entry->sources);
    // With 1000 retained bytes, 100 of text and 15 for each of the two ids, this gives 2000 +
    // 66344 + 400 + 30 = 68774.
    estimate = sat_add(sat_add(sat_mul(2, retained), kFetchBaseBytes),
                       sat_add(sat_add(sat_mul(4, text), engine.namespace_id().capacity()),
                               engine.node_id().capacity()));
    expiry = entry->expires_at;
    object = *entry->sources.object;
  }

  // The outer result carries an error, the inner value the answer. The same two layers are tested
  // for the permit and the flight below: an outer failure is `Failed`, an empty inner value a
  // skip.
  auto ready = cache->try_contains_ready(object);
  if (!ready) return failed(std::move(ready).error());
  if (*ready) return {Outcome::None};
  auto permit = fetcher->try_reserve_background(estimate);
  if (!permit) return failed(std::move(permit).error());
  if (!*permit) return {Outcome::SkipBudget};
  auto flight = cache->try_fill_flight(object);
  if (!flight) return failed(std::move(flight).error());
  if (!*flight) return {Outcome::SkipBusy};
  std::unique_ptr<rd::peer_cache::OwnedFillLeader> leader = std::move(**flight);
  auto authority = engine.read_authority().snapshot();
  if (!authority) return failed(std::move(authority).error());

  auto context = std::make_shared<rd::prefetch::CachedFetchContext>();
  {
    std::unique_lock lock(shared.mu, std::try_to_lock);
    if (!lock.owns_lock()) return {Outcome::SkipBusy};
    // The grant noted above must still be the one cached, and unexpired.
    const auto now_generation = shared.cache.generation();
    const auto* entry = now_generation == generation ? shared.cache.get_entry(key) : nullptr;
    // Requiring the same expiry also turns away an entry that was replaced under the same key with
    // a different expiry.
    if (entry == nullptr || entry->expires_at != expiry || engine.clock().steady_now() >= expiry) {
      return {Outcome::SkipGrant};
    }
    context->sources = entry->sources;
  }
  context->source_generation = generation;
  context->scope.layout_root_id = batch.layout_root_id;
  context->scope.file_version_id = version;
  context->grant_expiry = expiry;
  context->authority = std::move(*authority);
  context->read_view_check = [view_check] { return (*view_check)(); };

  // The task reads with an engine of its own; its control checks with another.
  auto reader = std::make_shared<const rd::DfsReadEngine>(engine.task_reader());
  // The lambda shares ownership of the reader and context, so both outlive this call for as long
  // as the control keeps the lambda.
  auto control = std::make_shared<of::PrefetchControl>(fetcher->cancellation(), [reader, context] {
    return rd::prefetch::check_cached_fetch(*reader, *context);
  });
  auto started = fetcher->spawn_background(
      std::move(**permit), rd::prefetch::prefetch_one_async(engine.task_reader(), context,
                                                            std::move(control), std::move(leader)));
  if (!started) return failed(std::move(started).error());
  return {Outcome::Scheduled};
}

const char* label(Outcome o) {
  switch (o) {
    case Outcome::Scheduled:
      return "scheduled";
    case Outcome::SkipBusy:
      return "skip_busy";
    case Outcome::SkipBudget:
      return "skip_budget";
    case Outcome::SkipGrant:
      return "skip_grant";
    case Outcome::Failed:
      return "failed";
    case Outcome::None:
      break;
  }
  // `None` ends here, and the null label keeps it out of the counts.
  return nullptr;
}

}  // namespace

// The weak reference is locked first, so the handle stays alive during the check. A time equal to
// the deadline already counts as retired.
Status check_view(const ViewScope& scope, const qel::clock::Clock& clock) {
  auto handle = scope.handle.lock();
  if (!handle) return std::unexpected(util::stale("DFS prefetch handle closed"));
  if (handle->closed.load(std::memory_order_acquire) || clock.steady_now() >= scope.deadline) {
    return std::unexpected(util::stale("DFS prefetch handle view retired"));
  }
  // The three counters are compared under one hold of the handle's lock, so they belong to the
  // same moment. Any difference fails, whether higher or lower.
  std::lock_guard g(handle->lock);
  const auto& s = handle->state;
  if (s.native_invalidations != scope.denial_serial ||
      s.native_generation != scope.native_generation ||
      s.prefetch.generation != scope.stream_generation) {
    return std::unexpected(util::unavailable("DFS prefetch handle scope changed"));
  }
  return {};
}

void schedule(const rd::DfsReadEngine& engine, const rd::ReadBatch& batch, std::uint64_t count,
              std::function<Status()> view_check) {
  if (count == 0 || !engine.object_fetcher() || engine.peer_cache() == nullptr ||
      !batch.file_version_id) {
    return;
  }
  auto* metrics = engine.work_metrics();
  const auto count_event = [metrics](const char* event) {
    if (metrics != nullptr && event != nullptr) metrics->fetch_event(event);
  };
  // This counts a single `skip_busy` for the whole call, not one for each id.
  if (!engine.transport().supports_verified_object_sink()) return count_event("skip_busy");
  // Shared because each started fetch keeps the check in its context after this function has
  // returned.
  auto check = std::make_shared<const std::function<Status()>>(std::move(view_check));
  std::uint64_t n = 0;
  for (const auto& chunk_id : batch.lookahead) {
    // With `count` 2 and three ids, `n` is 0 and 1 for the first two, and the loop stops at the
    // third before scheduling it.
    if (n++ == count) break;
    Ended e = schedule_one(engine, batch, chunk_id, check);
    if (e.outcome == Outcome::Failed) {
      QEL_LOG(qel_logging::Level::Warn, "dfs.prefetch_skipped", {"error", e.error.display()});
    }
    count_event(label(e.outcome));
  }
}

}  // namespace qel::node::vfs::dfs::prefetch_schedule
