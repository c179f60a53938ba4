/*
 * Splits a batch into one-op reads that run as separate tasks with private buffers, then copies
 * the buffers into the caller's output in a single step. fanout_applies decides whether a batch
 * qualifies; fanout_private_objects reserves budget, records the authority snapshot and cache
 * generation, starts the children and waits for them. publish_fanout compares the present state
 * with that recorded snapshot and generation before it writes a byte. Keeping this order is what
 * leaves the output untouched when the result is a decline or an error.
 */
#include "src/node/read/engine/fanout.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qel::node::read::engine::fanout {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxObject = 4194304;
constexpr std::uint64_t kChargeBase = 66128;

// Sums and products stick at the maximum instead of wrapping, so a huge size asks for a huge
// reservation, not a tiny one. With b = 5, any a above kMax - 5 yields kMax.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

// Linear search; if an id occurs twice the first entry is used, and null means the id has no
// entry.
const ChunkSources* entry_for(const std::vector<ChunkSources>& sources, const std::string& id) {
  for (const auto& s : sources) {
    if (s.chunk_id == id) return &s;
  }
  return nullptr;
}

// The cache lock is held only for this read, so the value may be stale at once. It serves as a
// marker to compare later, not as a guard on the cache.
std::optional<std::uint64_t> generation_of(const DfsReadEngine& engine) {
  std::lock_guard lock(engine.source_cache().mu);
  return engine.source_cache().cache.generation();
}

}  // namespace

// A pure check that starts nothing and reserves nothing. One op that fails a condition rules out
// the whole batch, since ops are not split between fanout and another path.
bool fanout_applies(const DfsReadEngine& engine, const FanoutServices& services,
                    const ReadBatch& batch, const std::vector<ChunkSources>& sources) {
  if (batch.ops.size() < 2) return false;
  for (const auto& op : batch.ops) {
    if (op.length == 0) return false;
  }
  if (!engine.transport().supports_verified_object_sink()) return false;
  if (sources.empty()) return false;
  for (const auto& op : batch.ops) {
    const ChunkSources* entry = entry_for(sources, op.chunk_id);
    if (!entry || !entry->object) return false;
    const auto& object = *entry->object;
    if (object.content_digest.algorithm != qel::dfs::DigestAlgorithm::Blake3) return false;
    if (object.id.str() != op.chunk_id) return false;
    if (object.length == 0 || object.length > kMaxObject) return false;
    // A single allowed range must start at 0 and cover the object, because the fetch is of the
    // whole object even if the op wants a part. For 1000 bytes, {0, 1000} passes, while {0, 500}
    // plus {500, 500} does not.
    const bool whole = std::any_of(
        entry->allowed_ranges.begin(), entry->allowed_ranges.end(),
        [&](const AllowedRange& r) { return r.offset == 0 && r.length >= object.length; });
    if (!whole) return false;
    // Room is needed for the op's own buffer plus an object of the largest size. An op of 65536
    // bytes needs 65536 + 4194304 = 4259840 bytes within max_inflight_bytes.
    std::uint64_t need = 0;
    if (__builtin_add_overflow(op.length, kMaxObject, &need) ||
        need > engine.config().max_inflight_bytes) {
      return false;
    }
    const bool eligible = std::any_of(
        entry->candidates.begin(), entry->candidates.end(), [&](const SourceCandidate& c) {
          return services.peer_cache_source_eligible(engine, batch, object, c);
        });
    if (!eligible) return false;
  }
  return true;
}

// Grant expiries are wall-clock times while the deadline is a steady-clock instant, so each expiry
// becomes a remaining time added to now. With the wall clock at 10000 ms, an expiry of 10500 gives
// now plus 500 ms; one already past gives now itself.
std::optional<Instant> fanout_deadline(const DfsReadEngine& engine, const ReadBatch& batch,
                                       const std::vector<ChunkSources>& sources,
                                       const ReadAuthoritySnapshot& snapshot,
                                       std::optional<Instant> read_deadline) {
  const Instant now = engine.clock().steady_now();
  const auto since_epoch = engine.clock().wall_now().time_since_epoch();
  const std::int64_t wall_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A wall clock before the epoch counts as 0, since casting a negative value to unsigned would
  // make it enormous and every grant look expired.
  const std::uint64_t now_ms = wall_ms < 0 ? 0 : static_cast<std::uint64_t>(wall_ms);
  std::optional<Instant> earliest;
  auto consider = [&](Instant t) {
    if (!earliest || t < *earliest) earliest = t;
  };
  for (const auto& entry : sources) {
    for (const auto& c : entry.candidates) {
      if (!engine.source_matches(batch, c)) continue;
      const std::uint64_t expires = c.read_grant.expires_at_unix_ms;
      const std::uint64_t left = expires > now_ms ? expires - now_ms : 0;
      // The distance to the largest Instant is the most that can be added without overflow. A
      // grant lasting longer than that sets no limit and is skipped.
      const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Instant::max() - now);
      if (left > static_cast<std::uint64_t>(room.count())) continue;  // not representable
      consider(now + std::chrono::milliseconds(left));
    }
  }
  if (snapshot.expires_at) consider(*snapshot.expires_at);
  if (read_deadline) consider(*read_deadline);
  return earliest;
}

// Adds twice the retained entry size, four times the batch and chunk id texts, the fixed base and
// the two engine id texts. With retained 1000, texts 100 and engine ids 16 in total: 2000 + 400 +
// 66128 + 16 = 68544. Capacities are used rather than lengths, because they are what the strings
// occupy.
std::uint64_t fanout_charge(const DfsReadEngine& engine, const ReadBatch& batch,
                            const ChunkReadOp& op, const ChunkSources& entry) {
  const std::uint64_t retained = SourceCache::retained_bytes(SourceKey{}, entry);
  const std::uint64_t texts =
      sat_add(sat_add(batch.file_version_id ? batch.file_version_id->capacity() : 0,
                      batch.layout_root_id.capacity()),
              op.chunk_id.capacity());
  std::uint64_t charge = sat_add(sat_mul(2, retained), sat_mul(4, texts));
  charge = sat_add(charge, kChargeBase);
  return sat_add(charge, sat_add(engine.namespace_id().capacity(), engine.node_id().capacity()));
}

// Makes all its checks first and copies last, so any error leaves output as it was. The results
// must be in the order of batch.ops, as they are paired by index.
Status publish_fanout(const DfsReadEngine& engine, const ReadBatch& batch,
                      const std::vector<ChunkSources>& sources,
                      const ReadAuthoritySnapshot& snapshot,
                      std::optional<std::uint64_t> generation,
                      const std::vector<std::vector<std::uint8_t>>& results,
                      std::span<std::uint8_t> output) {
  if (auto checked = engine.read_authority().check_snapshot(snapshot); !checked) return checked;
  if (generation_of(engine) != generation) {
    return std::unexpected(unavailable("DFS fetch source context changed before delivery"));
  }
  for (const auto& entry : sources) {
    // Each entry needs at least one candidate that still matches the batch; the others may have
    // lapsed.
    const bool current =
        std::any_of(entry.candidates.begin(), entry.candidates.end(),
                    [&](const SourceCandidate& c) { return engine.source_matches(batch, c); });
    if (!current) return std::unexpected(denied("DFS fetch grant expired before delivery"));
  }
  // A full pass over the sizes comes before the first copy, so a bad later op cannot leave a
  // partial output. Subtracting after the offset check avoids overflow: with 100 output bytes,
  // offset 90 and length 20, only 10 remain and the op is rejected.
  for (std::size_t i = 0; i < batch.ops.size() && i < results.size(); ++i) {
    const auto& op = batch.ops[i];
    if (results[i].size() != op.length || op.output_offset > output.size() ||
        output.size() - op.output_offset < op.length) {
      return std::unexpected(invalid("DFS fanout result does not fit its op"));
    }
  }
  for (std::size_t i = 0; i < batch.ops.size() && i < results.size(); ++i) {
    const auto& op = batch.ops[i];
    if (op.length == 0) continue;
    if (auto* m = engine.work_metrics()) m->copy("attempt_to_staging", op.length);
    std::memcpy(output.data() + op.output_offset, results[i].data(), op.length);
  }
  return {};
}

namespace {

// One child: a one-op read through the peer cache with its own copies.
ChildResult run_child(const DfsReadEngine& engine, FanoutServices& services, const ReadBatch& batch,
                      const std::vector<ChunkSources>& sources) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(batch.ops.front().length), 0);
  auto outcome = services.peer_cache_read(engine, batch, sources, out, true, true);
  if (!outcome) return std::unexpected(std::move(outcome).error());
  // An empty optional means the peer cache did not complete the read; the parent turns it into a
  // decline, not an error.
  if (*outcome != SourceOutcome::Complete) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

}  // namespace

Result<SourceOutcome> fanout_private_objects(const DfsReadEngine& engine, FanoutServices& services,
                                             const ReadBatch& batch,
                                             const std::vector<ChunkSources>& sources,
                                             std::span<std::uint8_t> output,
                                             std::optional<Instant> read_deadline) {
  // Held until every way out of the fanout.
  std::shared_ptr<void> reservation =
      services.try_reserve_outboard(sat_add(sat_mul(batch.ops.size(), 1024), 4096));
  if (!reservation) {
    services.fetch_event("skip_budget");
    return SourceOutcome::Declined;
  }
  // The snapshot, deadline and generation are taken before any child starts, so a change during
  // the reads shows up when publish_fanout compares them.
  auto snapshot = engine.read_authority().snapshot();
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  const auto admission = fanout_deadline(engine, batch, sources, *snapshot, read_deadline);
  const auto generation = generation_of(engine);

  std::vector<std::future<ChildResult>> children;
  children.reserve(batch.ops.size());
  bool incomplete = false;
  std::optional<Error> spawn_error;
  for (const auto& op : batch.ops) {
    const ChunkSources* entry = entry_for(sources, op.chunk_id);
    // Leaves the loop instead of returning, because children already started must still be joined
    // below.
    if (!entry || !batch.file_version_id) {
      incomplete = true;
      break;
    }
    const std::uint64_t charge = fanout_charge(engine, batch, op, *entry);
    auto permit = services.reserve_foreground(engine, charge, admission, *snapshot, sources, batch);
    if (!permit) {
      spawn_error = std::move(permit).error();
      break;
    }
    if (!*permit) {
      services.fetch_event("skip_budget");
      incomplete = true;
      break;
    }
    ReadBatch one;
    one.layout_root_id = batch.layout_root_id;
    // The output offset is reset to 0 since the child's buffer holds this op alone. An op meant
    // for offset 8192 is read to 0 here and placed at 8192 by publish_fanout.
    one.ops.push_back(ChunkReadOp{op.chunk_id, op.chunk_offset, op.length, 0});
    one.file_version_id = batch.file_version_id;
    // The task owns its engine, batch and source entry, but borrows services by reference. That
    // borrow is one reason the futures are drained before this function returns.
    auto work = [task = std::make_shared<DfsReadEngine>(engine.task_reader()), &services,
                 one = std::move(one), child_sources = std::vector<ChunkSources>{*entry}]() {
      return run_child(*task, services, one, child_sources);
    };
    children.push_back(services.spawn_foreground(std::move(*permit), std::move(work)));
  }

  bool missing = false;
  std::optional<Error> child_error;
  std::vector<std::vector<std::uint8_t>> results;
  // Every future is waited for even after a failure, and the first error in op order is kept.
  // get() rethrows what a task threw, which is turned into an unavailable error.
  for (auto& child : children) {
    try {
      ChildResult r = child.get();
      if (!r) {
        if (!child_error) child_error = std::move(r).error();
      } else if (!*r) {
        missing = true;
      } else {
        // Only complete reads are appended, so positions match batch.ops only if no child was
        // missing or failed. The returns below guarantee that before publishing.
        results.push_back(std::move(**r));
      }
    } catch (const std::exception& e) {
      if (!child_error)
        child_error = unavailable(std::string("DFS fetch task failed: ") + e.what());
    }
  }
  // A child's error outranks a permit error, and both outrank a decline, so a real failure is not
  // hidden as a mere refusal.
  if (child_error) return std::unexpected(std::move(*child_error));
  if (spawn_error) return std::unexpected(std::move(*spawn_error));
  if (missing || incomplete) return SourceOutcome::Declined;
  if (auto published =
          publish_fanout(engine, batch, sources, *snapshot, generation, results, output);
      !published) {
    return std::unexpected(std::move(published).error());
  }
  services.fetch_event("joined");
  return SourceOutcome::Complete;
}

}  // namespace qel::node::read::engine::fanout
