/*
 * Turns ranges that a read has just delivered into whole cached objects, and keeps the metadata
 * server in step with the store. The read side checks grants and bounds, then stages bytes in the
 * runtime, where finished objects wait in a short queue. The worker side installs jobs from that
 * queue and walks the store's intents to publish or retire them. Both sides share the queue under
 * the runtime's mutex, while the reconciler's own map and counter have no lock and rely on one
 * caller at a time.
 */
#include "src/node/read/engine/cache_reconcile.h"

#include <algorithm>
#include <cstring>

#include "lib/blake3/blake3.h"
#include "lib/logging/logging.h"
#include "src/dfs/codec.h"
#include "src/node/read/engine/engine.h"

namespace qel::node::read::engine {

namespace {

constexpr std::uint64_t kMaxObject = 4194304;
constexpr std::uint64_t kHeadroom = 4096;
constexpr std::size_t kPerPass = 16;

void warn(std::string_view event, const Error& e) {
  qel_logging::correlated_logger().log(qel_logging::Level::Warn, event, {{"error", e.display()}});
}

// The epoch is part of the match, so parts read under two epochs are never joined into one object.
bool same_identity(const CacheJob& a, const qel::dfs::ChunkObject& object, const std::string& fv,
                   const std::string& lr, std::uint64_t epoch) {
  return a.object == object && a.file_version_id == fv && a.layout_root_id == lr &&
         a.epoch == epoch;
}

}  // namespace

void ReadCacheRuntime::stage(const qel::dfs::ChunkObject& object,
                             const std::string& file_version_id, const std::string& layout_root_id,
                             std::uint64_t epoch, std::uint64_t chunk_offset,
                             std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  if (chunk_offset == 0 && bytes.size() == object.length) {
    if (queue_.size() >= kQueue) return;
    queue_.push_back(
        CacheJob{object, {bytes.begin(), bytes.end()}, file_version_id, layout_root_id, epoch});
    return;
  }
  PartialCopy copy;
  auto found = std::find_if(partials_.begin(), partials_.end(), [&](const PartialCopy& p) {
    return same_identity(p.job, object, file_version_id, layout_root_id, epoch);
  });
  if (found != partials_.end()) {
    // Taking the partial out and pushing it back at the end keeps the list in order of last use,
    // so the front one evicted below is the copy that has gone longest without a new range.
    copy = std::move(*found);
    partials_.erase(found);
  } else {
    if (partials_.size() >= kPartials) partials_.pop_front();
    copy.job = CacheJob{object, std::vector<std::uint8_t>(object.length), file_version_id,
                        layout_root_id, epoch};
  }
  // The caller must keep chunk_offset plus the size within object.length; cache_completed_ranges
  // tests this before it calls.
  std::memcpy(copy.job.bytes.data() + chunk_offset, bytes.data(), bytes.size());
  std::uint64_t start = chunk_offset;
  std::uint64_t end = chunk_offset + bytes.size();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  // One walk is enough because the stored ranges never touch one another. With [0,100) and
  // [200,300) held, adding [100,200) grows to [0,200), then to [0,300), and a single range is
  // left.
  for (const auto& r : copy.covered) {
    if (r.second < start || r.first > end) {
      merged.push_back(r);  // neither overlaps nor touches
    } else {
      start = std::min(start, r.first);
      end = std::max(end, r.second);
    }
  }
  merged.emplace_back(start, end);
  std::sort(merged.begin(), merged.end());
  copy.covered = std::move(merged);
  // A complete copy that finds the queue full falls through and stays a partial, so a later range
  // of the same copy can queue it.
  if (copy.covered.size() == 1 && copy.covered[0].first == 0 &&
      copy.covered[0].second == object.length && queue_.size() < kQueue) {
    queue_.push_back(std::move(copy.job));
    return;
  }
  if (copy.covered.size() <= kMaxRanges) partials_.push_back(std::move(copy));
}

std::optional<CacheJob> ReadCacheRuntime::take_job() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  CacheJob job = std::move(queue_.front());
  queue_.pop_front();
  return job;
}

std::size_t ReadCacheRuntime::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::size_t ReadCacheRuntime::partials() const {
  std::lock_guard lock(mu_);
  return partials_.size();
}

void cache_completed_ranges(const DfsReadEngine& engine, const ReadBatch& batch,
                            const std::vector<ChunkSources>& sources,
                            std::span<const std::uint8_t> output) {
  auto* runtime = engine.read_cache_runtime();
  if (runtime == nullptr || !batch.file_version_id) return;
  auto snap = engine.read_authority().snapshot();
  if (!snap || snap->epoch == 0) return;
  for (const auto& op : batch.ops) {
    const ChunkSources* entry = find_sources(sources, op.chunk_id);
    if (entry == nullptr || !entry->object || op.length == 0) continue;
    const auto& object = *entry->object;
    // The size test comes first and keeps the sum from wrapping. An object of 4194304 bytes needs
    // a budget of at least 4198400.
    if (object.length > kMaxObject || runtime->cache_bytes() < object.length + kHeadroom) continue;
    // The first grant that starts at 0 decides alone: two adjoining grants of 50 do not admit an
    // object of 100.
    auto whole = std::find_if(entry->allowed_ranges.begin(), entry->allowed_ranges.end(),
                              [](const AllowedRange& r) { return r.offset == 0; });
    if (whole == entry->allowed_ranges.end() || whole->length < object.length) continue;
    std::uint64_t chunk_end = 0;
    std::uint64_t out_end = 0;
    if (__builtin_add_overflow(op.chunk_offset, op.length, &chunk_end) ||
        chunk_end > object.length ||
        __builtin_add_overflow(op.output_offset, op.length, &out_end) || out_end > output.size()) {
      continue;
    }
    runtime->stage(object, *batch.file_version_id, batch.layout_root_id, snap->epoch,
                   op.chunk_offset, output.subspan(op.output_offset, op.length));
  }
}

// The same kind, session and intent give the same id, so a retried request carries the id of the
// first try. The kind stays outside the hash and shows as the prefix.
Result<std::string> cache_sync_operation(std::string_view kind, std::string_view session_id,
                                         const CacheIntent& intent) {
  std::string text = "[";
  qel::dfs::codec::json_string(text, session_id);
  text.push_back(',');
  if (auto v = qel::node::chunk::json_append(intent, text); !v) {
    return std::unexpected(invalid(v.error().message()));
  }
  text.push_back(']');
  return "cache-" + std::string(kind) + ":" + qel::blake3::to_hex(qel::blake3::hash(text));
}

Status retire_cache_intent(std::chrono::steady_clock::time_point deadline,
                           const DfsReadEngine& engine, const ReadCacheRuntime& runtime,
                           const CacheIntent& intent, std::uint64_t epoch) {
  auto op = cache_sync_operation("retire", runtime.session_id(), intent);
  if (!op) return std::unexpected(std::move(op).error());
  RetireReadCacheRequest request{engine.node_id(), runtime.session_id(), epoch, std::move(*op),
                                 intent.copy};
  // The server goes first: if this call fails, the store gets no acknowledgement, and a later pass
  // can try the intent again.
  if (auto r = engine.provider().retire_read_cache(request, deadline); !r) return r;
  return runtime.store().acknowledge_retirement(intent);
}

void CacheReconciler::install_queued(const DfsReadEngine& engine) {
  // Each job leaves the queue before it is installed, so the mutex is not held during store work
  // and readers can stage meanwhile. A job that fails is not put back.
  while (auto job = runtime_->take_job()) {
    if (auto r = runtime_->store().install(*job, engine.namespace_id(), runtime_->cache_bytes());
        !r) {
      warn("dfs.read_cache_install_failed", r.error());
    }
  }
}

Status CacheReconciler::reconcile_one(const DfsReadEngine& engine, const CacheIntent& intent,
                                      const authority::ReadAuthoritySnapshot& snapshot,
                                      std::chrono::steady_clock::time_point deadline) {
  auto known = published_.find(intent.chunk_id());
  const bool unchanged = known != published_.end() && known->second == intent;
  auto refreshed = runtime_->store().refresh(intent, snapshot.epoch, unchanged);
  if (!refreshed) return std::unexpected(std::move(refreshed).error());
  // The store call may block long enough to outlast the authority, so the snapshot is tested again
  // before the server is called.
  if (auto c = engine.read_authority().check_snapshot(snapshot); !c) return c;
  if (!*refreshed) return retire_cache_intent(deadline, engine, *runtime_, intent, snapshot.epoch);
  const CacheIntent& current = **refreshed;
  // The store may return an intent that differs from the listed one, so the comparison is made
  // again on the refreshed value.
  if (known != published_.end() && known->second == current) return {};
  auto op = cache_sync_operation("publish", runtime_->session_id(), current);
  if (!op) return std::unexpected(std::move(op).error());
  if (current.copy.location.node() == nullptr) {
    return std::unexpected(invalid("cache intent must identify a node copy"));
  }
  PublishReadCacheRequest request{
      engine.node_id(),     runtime_->session_id(),  snapshot.epoch,         std::move(*op),
      current.namespace_id, current.file_version_id, current.layout_root_id, current.copy};
  auto published = engine.provider().publish_read_cache(request, deadline);
  if (!published) {
    if (published.error().code() == qel_error::code::IO_NOT_FOUND) {
      return retire_cache_intent(deadline, engine, *runtime_, current, snapshot.epoch);
    }
    return published;
  }
  // Recorded after success alone, so a failed publish is tried again when the rotation returns to
  // this intent.
  published_[current.chunk_id()] = current;
  return {};
}

Status CacheReconciler::reconcile_pass(const DfsReadEngine& engine) {
  const auto deadline = engine.default_deadline();
  auto fail = [](Error e) -> Status {
    warn("dfs.read_cache_reconcile_retry", e);
    return std::unexpected(std::move(e));
  };
  auto snap = engine.read_authority().snapshot();
  if (!snap) return fail(std::move(snap).error());
  if (snap->epoch == 0) return {};
  auto listed = runtime_->store().intents();
  if (!listed) return fail(std::move(listed).error());
  // Forgetting chunks the store no longer lists keeps the map from growing without end, and a
  // chunk that returns is published anew.
  std::erase_if(published_, [&](const auto& kv) {
    return std::none_of(listed->begin(), listed->end(),
                        [&](const CacheIntent& i) { return i.chunk_id() == kv.first; });
  });
  const std::size_t n = listed->size();
  std::optional<Error> last;
  if (n > 0) {
    // With 40 intents and 16 per pass, successive passes start at 0, 16 and 32, and the third
    // wraps round to end at 7.
    const std::size_t start = static_cast<std::size_t>(pass_counter_ % n);
    for (std::size_t k = 0; k < std::min(n, kPerPass); ++k) {
      if (engine.clock().steady_now() >= deadline) break;
      // Counted per intent tried, so while the list is unchanged, a pass cut short by the deadline
      // is resumed at the first one it left out.
      ++pass_counter_;
      if (auto r = reconcile_one(engine, (*listed)[(start + k) % n], *snap, deadline); !r) {
        last = std::move(r).error();
      }
    }
  }
  if (last) return fail(std::move(*last));
  return {};
}

}  // namespace qel::node::read::engine
