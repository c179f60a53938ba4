// Chunk source lookup: answers from the source cache first, then one
// metadata call for what is missing plus a bounded lookahead, checked against
// what was asked and against the read authority before it is cached.
#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <set>

#include "fmt/format.h"
#include "lib/text/json.h"
#include "src/node/call_deadline/call_deadline.h"
#include "src/node/read/engine/engine.h"

namespace qel::node::read::engine {

namespace {

// Bounds the lookahead list, the distinct chunks of a batch, and the two together in one request.
constexpr std::size_t kMaxIds = 128;
// Longer lookahead ids are skipped rather than refused, since they are only hints.
constexpr std::size_t kMaxLookaheadIdBytes = 512;

// An empty list passes; a single empty id fails the whole list.
bool id_list_ok(const std::vector<std::string>& ids) {
  return ids.size() <= kMaxIds &&
         std::none_of(ids.begin(), ids.end(), [](const auto& id) { return id.empty(); });
}

// [namespace, caller node, file version or null, layout root, epoch]
std::string coordination_key(const DfsReadEngine& e, const ReadBatch& b, std::uint64_t epoch) {
  // JSON quoting keeps the fields apart, so ids containing commas or quotes cannot make two
  // contexts share a key, and a missing version differs from the text "null". With the epoch in
  // the key, readers under a new authority meet at another gate.
  std::string k = "[";
  qel::text::append_json_string(k, e.namespace_id());
  k.push_back(',');
  qel::text::append_json_string(k, e.node_id());
  k.push_back(',');
  if (b.file_version_id) {
    qel::text::append_json_string(k, *b.file_version_id);
  } else {
    k += "null";
  }
  k.push_back(',');
  qel::text::append_json_string(k, b.layout_root_id);
  k += fmt::format(",{}]", epoch);
  return k;
}

bool is_invalid_request(const Result<std::vector<ChunkSources>>& r) {
  return !r && r.error().code() == qel_error::code::META_CATALOG_INVALID_REQUEST;
}

// Waits one slice of at most 10 ms (less when the deadline is nearer).
asio::awaitable<void> pause_slice(const qel::clock::Clock& clock, Instant deadline) {
  constexpr auto kSlice = std::chrono::milliseconds(10);
  const Instant now = clock.steady_now();
  const auto left = deadline > now ? deadline - now : Instant::duration::zero();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::min<Instant::duration>(left, kSlice));
  // A wait error lands here instead of being thrown; the caller's loop looks at the gate and the
  // clock again either way.
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// Splits the batch's distinct chunks into cached hits and misses under the cache lock. With no
// misses the answer is ready; otherwise it returns a plan for one metadata call, which the caller
// makes without this lock. With use_cache false, every chunk of the batch counts as a miss.
Result<SourceLookup> DfsReadEngine::prepare_source_lookup(const ReadBatch& batch,
                                                          bool use_cache) const {
  if (!id_list_ok(batch.lookahead)) {
    return std::unexpected(
        invalid("DFS source lookahead must contain at most 128 non-empty Chunk IDs"));
  }
  if (!batch.file_version_id) {
    return std::unexpected(invalid("DFS peer read requires a fixed FileVersion"));
  }
  auto snap = authority_->snapshot();
  if (!snap) {
    invalidate_native_batch_authority(batch);
    return std::unexpected(std::move(snap).error());
  }
  const Instant now = clock_->steady_now();
  const std::string& fv = *batch.file_version_id;
  std::vector<ChunkSources> hits;
  std::vector<std::string> misses;
  std::vector<std::string> lookahead;
  std::optional<std::uint64_t> generation;
  {
    std::lock_guard lock(sources_->mu);
    auto& cache = sources_->cache;
    const std::uint64_t epoch = snap->epoch;
    // Must run before the lookups below, because get ignores expiry and would hand out outdated
    // entries. An epoch of 0 switches the epoch comparison off.
    cache.prepare_purge(now, fv, batch.layout_root_id, [&](const SourceCandidate& c) {
      return !source_matches(batch, c) || (epoch != 0 && c.read_grant.caller_node_epoch != epoch);
    });
    // Read under the same lock as the hits, so finish_source_lookup can detect an invalidation
    // that happened during the metadata call.
    generation = cache.generation();
    std::set<std::string> seen;
    for (const auto& op : batch.ops) {
      // Ops on chunks A, B, A yield two lookups, not three.
      if (!seen.insert(op.chunk_id).second) continue;
      SourceKey key{fv, batch.layout_root_id, op.chunk_id};
      const ChunkSources* cached = use_cache ? cache.get(key) : nullptr;
      if (cached != nullptr) {
        // Copied, because the pointer leads into the cache and the lock is released before the
        // hits are used.
        hits.push_back(*cached);
      } else {
        misses.push_back(op.chunk_id);
      }
    }
    // Counts hits as well as misses, so 129 distinct chunks fail even when all of them are cached.
    if (seen.size() > kMaxIds) {
      return std::unexpected(invalid("DFS source lookup exceeds 128 mandatory Chunk IDs"));
    }
    const auto& cfg = config_;
    // Lookahead only rides along on a call that is needed anyway, and only when the cache settings
    // let its answers be kept.
    if (!misses.empty() && cfg.source_cache_ttl.count() != 0 && cfg.source_cache_bytes != 0 &&
        cfg.source_lookahead_chunks != 0) {
      const std::size_t budget =
          static_cast<std::size_t>(std::min<std::uint64_t>(cfg.source_lookahead_chunks, kMaxIds));
      std::size_t examined = 0;
      for (const auto& id : batch.lookahead) {
        // The budget counts ids looked at, not ids accepted: with a budget of 4 and four leading
        // ids already cached, nothing is added. This bounds the work done under the lock.
        if (examined++ >= budget) break;
        // Mandatory ids have priority: 126 misses leave room for two hints.
        if (misses.size() + lookahead.size() >= kMaxIds) break;
        if (id.size() > kMaxLookaheadIdBytes) continue;
        if (!seen.insert(id).second) continue;
        // The lookup also marks the cached hint as recently used, so it is less likely to be
        // evicted before it is needed.
        if (cache.get(SourceKey{fv, batch.layout_root_id, id}) != nullptr) continue;
        lookahead.push_back(id);
      }
    }
  }
  if (misses.empty()) return SourceLookup{SourceLookupReady{std::move(hits)}};
  SourceLookupPlan plan;
  plan.generation = generation;
  plan.file_version_id = fv;
  plan.cached = std::move(hits);
  // finish_source_lookup searches this list with binary_search, so it has to be sorted.
  std::sort(misses.begin(), misses.end());
  plan.request.caller_id = node_id_;
  plan.request.namespace_id = namespace_id_;
  plan.request.file_version_id = fv;
  plan.request.layout_root_id = batch.layout_root_id;
  plan.request.chunk_ids = misses;
  plan.request.chunk_ids.insert(plan.request.chunk_ids.end(), lookahead.begin(), lookahead.end());
  plan.authority = *snap;
  plan.mandatory = std::move(misses);
  plan.has_lookahead = !lookahead.empty();
  return SourceLookup{std::move(plan)};
}

// Checks the whole reply and the authority before touching the cache, then stores what may be kept
// and returns the sources of the mandatory chunks. `now` and `now_unix_ms` must be taken before
// the metadata call. The result is either ready sources or a request to look up again without the
// cache.
Result<SourceLookupOutcome> DfsReadEngine::finish_source_lookup(
    const ReadBatch& batch, SourceLookupPlan plan, Result<std::vector<ChunkSources>> reply,
    Instant now, std::uint64_t now_unix_ms, bool allow_reauthorize) const {
  // For a failed or unacceptable reply and a lost authority. The context changes further down
  // return without it.
  auto fail_scope = [&](Error e) -> Result<SourceLookupOutcome> {
    invalidate_native_batch_authority(batch);
    return std::unexpected(std::move(e));
  };
  if (!reply) return fail_scope(std::move(reply).error());
  auto& fresh = *reply;
  std::set<std::string> requested(plan.request.chunk_ids.begin(), plan.request.chunk_ids.end());
  std::set<std::string> answered;
  const std::uint64_t epoch = plan.authority ? plan.authority->epoch : 0;
  for (const auto& entry : fresh) {
    // The insert doubles as the duplicate check: a second entry for the same chunk makes the reply
    // unacceptable.
    bool ok = requested.contains(entry.chunk_id) && answered.insert(entry.chunk_id).second &&
              (!entry.object || entry.object->id.str() == entry.chunk_id);
    for (const auto& c : entry.candidates) {
      ok = ok && c.chunk_id == entry.chunk_id && source_matches(batch, c) &&
           (epoch == 0 || c.read_grant.caller_node_epoch == epoch);
    }
    if (!ok) {
      // One bad entry rejects the whole reply, even when it belongs to a lookahead chunk.
      return fail_scope(
          invalid("DFS source reply changed the requested content or authorization identity"));
    }
  }
  // Only mandatory chunks must be answered; a lookahead id may be missing. An entry with no
  // candidates still counts as an answer.
  for (const auto& id : plan.mandatory) {
    if (!answered.contains(id)) {
      return fail_scope(unavailable("DFS source lookup omitted a mandatory Chunk"));
    }
  }
  if (plan.authority) {
    // Taken anew because the authority can change while the call is under way. Even with an equal
    // epoch, the planned snapshot must not have expired.
    auto snap = authority_->snapshot();
    if (!snap) return fail_scope(std::move(snap).error());
    if (snap->epoch != plan.authority->epoch ||
        (plan.authority->expires_at && *plan.authority->expires_at <= clock_->steady_now())) {
      return fail_scope(denied("DFS read authority changed or expired before publication"));
    }
  }
  std::lock_guard lock(sources_->mu);
  auto& cache = sources_->cache;
  // An invalidation since the plan was made puts both the planned hits and this reply in doubt, so
  // neither is stored or returned.
  if (!plan.generation || !cache.generation() || *plan.generation != *cache.generation()) {
    if (allow_reauthorize) return SourceLookupOutcome{SourceLookupReauthorize{batch}};
    return std::unexpected(unavailable("DFS source context changed again during reauthorization"));
  }
  // The reply shows that a node or device has a new epoch, and the hits copied into the plan may
  // still name the old one. Without such hits the reply stands on its own and the lookup goes on.
  // The invalidation itself runs in both cases.
  if (cache.invalidate_observed_remote_identities(fresh) && !plan.cached.empty()) {
    if (allow_reauthorize) return SourceLookupOutcome{SourceLookupReauthorize{batch}};
    return std::unexpected(unavailable("DFS remote identity changed again during reauthorization"));
  }
  const Instant now2 = clock_->steady_now();
  for (const auto& entry : fresh) {
    // Not cached, so a chunk without sources is asked for again next time.
    if (entry.candidates.empty()) continue;
    std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
    for (const auto& c : entry.candidates) {
      earliest = std::min(earliest, c.read_grant.expires_at_unix_ms);
    }
    // Keeps one second clear of the earliest grant expiry. For a grant ending at 10000 and a clock
    // at 7000, 9000 - 7000 leaves 2000 ms, cut further if the configured ttl is shorter. Both
    // subtractions stop at 0 instead of wrapping.
    std::uint64_t remaining = earliest > 1000 ? earliest - 1000 : 0;
    remaining = remaining > now_unix_ms ? remaining - now_unix_ms : 0;
    const auto ttl = std::min<std::uint64_t>(
        remaining, static_cast<std::uint64_t>(config_.source_cache_ttl.count()));
    if (ttl == 0) continue;
    // Counted from before the call, so the time the call took shortens the entry's life; the next
    // check drops entries already used up.
    const Instant expires = now + std::chrono::milliseconds(ttl);
    if (expires <= now2) continue;
    cache.insert(SourceKey{plan.file_version_id, batch.layout_root_id, entry.chunk_id},
                 CachedSources{entry, expires, 0});
  }
  // Hits come first and fresh answers after them, so the order need not follow the ops. Lookahead
  // answers go to the cache only.
  std::vector<ChunkSources> out = std::move(plan.cached);
  for (auto& entry : fresh) {
    if (std::binary_search(plan.mandatory.begin(), plan.mandatory.end(), entry.chunk_id)) {
      out.push_back(std::move(entry));
    }
  }
  return SourceLookupOutcome{SourceLookupReady{std::move(out)}};
}

// Tries the cache without the gate first, then takes the gate and repeats the lookup. Under the
// gate it makes at most two rounds, the second without cached answers.
Result<std::vector<ChunkSources>> DfsReadEngine::sources_for_attempt(const ReadBatch& batch,
                                                                     bool use_cache,
                                                                     Instant deadline) const {
  auto first = prepare_source_lookup(batch, use_cache);
  if (!first) return std::unexpected(std::move(first).error());
  if (auto* ready = std::get_if<SourceLookupReady>(&*first)) return std::move(ready->sources);
  // Readers of one file version and layout share the metadata call: one
  // holds the key's gate, the others find its answer cached.
  auto snap = authority_->snapshot();
  if (!snap) return std::unexpected(std::move(snap).error());
  auto gate = gates_->entry(coordination_key(*this, batch, snap->epoch));
  if (!gate) return std::unexpected(std::move(gate).error());
  // The guard is held until return, so it covers both the metadata call and the storing of its
  // answer.
  auto held = admission::Gate::lock_until(std::move(*gate), deadline, *clock_);
  if (!held) return std::unexpected(unavailable("source coordination deadline exceeded"));

  ReadBatch current = batch;
  bool cache_allowed = use_cache;
  for (int attempt = 0;; ++attempt) {
    if (attempt >= 2) return std::unexpected(unavailable("DFS source context retry exhausted"));
    // Prepared again because the previous holder of the gate may have filled the cache meanwhile;
    // reusing the first plan would repeat its call.
    auto prepared = prepare_source_lookup(current, cache_allowed);
    if (!prepared) return std::unexpected(std::move(prepared).error());
    if (auto* ready = std::get_if<SourceLookupReady>(&*prepared)) return std::move(ready->sources);
    auto plan = std::get<SourceLookupPlan>(std::move(*prepared));
    Instant now = clock_->steady_now();
    std::uint64_t now_ms = qel::clock::now_unix_ms(*clock_);
    auto reply =
        call_deadline::within(deadline, [&] { return provider_->sources_for(plan.request); });
    // The lookahead may be what made the request invalid, so the mandatory ids are asked for
    // alone, once. The times are taken again because expiries count from the start of the call
    // that answered.
    if (is_invalid_request(reply) && plan.has_lookahead) {
      plan.request.chunk_ids = plan.mandatory;
      now = clock_->steady_now();
      now_ms = qel::clock::now_unix_ms(*clock_);
      reply = call_deadline::within(deadline, [&] { return provider_->sources_for(plan.request); });
    }
    auto outcome = finish_source_lookup(current, std::move(plan), std::move(reply), now, now_ms,
                                        cache_allowed);
    if (!outcome) return std::unexpected(std::move(outcome).error());
    if (auto* ready = std::get_if<SourceLookupReady>(&*outcome)) return std::move(ready->sources);
    current = std::get<SourceLookupReauthorize>(std::move(*outcome)).batch;
    // With the cache off, finish_source_lookup reports another context change as an error instead
    // of asking for a further round.
    cache_allowed = false;
  }
}

// The same steps as sources_for_attempt, with the gate polled and the metadata call awaited.
// `batch` is held by reference, so it must outlive the awaitable.
asio::awaitable<Result<std::vector<ChunkSources>>> DfsReadEngine::sources_for_attempt_async(
    const ReadBatch& batch, bool use_cache, Instant deadline,
    [[maybe_unused]] std::shared_ptr<const void> scope_owner) const {
  // `scope_owner` lives in this frame until the lookup ends.
  auto first = prepare_source_lookup(batch, use_cache);
  if (!first) co_return std::unexpected(std::move(first).error());
  if (auto* ready = std::get_if<SourceLookupReady>(&*first)) co_return std::move(ready->sources);
  auto snap = authority_->snapshot();
  if (!snap) co_return std::unexpected(std::move(snap).error());
  auto gate = gates_->entry(coordination_key(*this, batch, snap->epoch));
  if (!gate) co_return std::unexpected(std::move(gate).error());
  // The gate is polled, never waited for on this thread: another reader of
  // the key may hold it across its metadata call.
  std::optional<admission::Gate::Guard> held;
  for (;;) {
    // Tried before the deadline is checked, so a free gate is taken even when the deadline has
    // just passed.
    held = admission::Gate::try_lock(*gate);
    if (held) break;
    if (clock_->steady_now() >= deadline) {
      co_return std::unexpected(unavailable("source coordination deadline exceeded"));
    }
    auto pause = pause_slice(*clock_, deadline);
    co_await std::move(pause);
  }

  // The guard lives in the coroutine frame and stays held across the awaits below, so other
  // readers of the key keep polling until this lookup ends.
  ReadBatch current = batch;
  bool cache_allowed = use_cache;
  for (int attempt = 0;; ++attempt) {
    if (attempt >= 2) co_return std::unexpected(unavailable("DFS source context retry exhausted"));
    auto prepared = prepare_source_lookup(current, cache_allowed);
    if (!prepared) co_return std::unexpected(std::move(prepared).error());
    if (auto* ready = std::get_if<SourceLookupReady>(&*prepared)) {
      co_return std::move(ready->sources);
    }
    auto plan = std::get<SourceLookupPlan>(std::move(*prepared));
    Instant now = clock_->steady_now();
    std::uint64_t now_ms = qel::clock::now_unix_ms(*clock_);
    auto call = provider_->sources_for_async(plan.request, deadline);
    auto reply = co_await std::move(call);
    // Drops the hints and asks once more, as in the blocking variant; plan.mandatory stays intact
    // for the checks that follow.
    if (is_invalid_request(reply) && plan.has_lookahead) {
      plan.request.chunk_ids = plan.mandatory;
      now = clock_->steady_now();
      now_ms = qel::clock::now_unix_ms(*clock_);
      auto again = provider_->sources_for_async(plan.request, deadline);
      reply = co_await std::move(again);
    }
    auto outcome = finish_source_lookup(current, std::move(plan), std::move(reply), now, now_ms,
                                        cache_allowed);
    if (!outcome) co_return std::unexpected(std::move(outcome).error());
    if (auto* ready = std::get_if<SourceLookupReady>(&*outcome)) {
      co_return std::move(ready->sources);
    }
    current = std::get<SourceLookupReauthorize>(std::move(*outcome)).batch;
    cache_allowed = false;
  }
}

}  // namespace qel::node::read::engine
