/*
 * Keeps metadata answers in a bounded LRU and accounts for their memory by a computed charge
 * rather than by measuring allocations. An insert first takes out the old value under its key,
 * then evicts from the oldest end until both the entry count and the byte budget hold. Each stored
 * value carries its charge, which removals give back to one running total. A generation counter
 * moves on invalidations, so a caller that noted it before a metadata call can tell whether the
 * answer still belongs in the cache.
 */
#include "src/node/read/engine/source_cache.h"

#include <algorithm>
#include <limits>

namespace qel::node::read::engine {

namespace {

// Clamps at the maximum instead of wrapping, so a huge charge cannot come out small and slip under
// the limit.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Texts are charged by their length: the charge must be the same for a value
// rebuilt elsewhere, whatever its allocation.
std::uint64_t text(const std::string& s) { return s.empty() ? 0 : sat_add(s.size(), 16); }

// A limit of 1048576 gives (1048576 - 2048) / 1376 = 760 slots. A zero ttl, or a limit below one
// slot plus the fixed part (3424), gives 0, which turns storing off.
std::size_t sizing_entries(std::uint64_t limit, std::chrono::milliseconds ttl) {
  if (ttl.count() == 0) return 0;
  const std::uint64_t u = limit > SourceCache::kFixedBytes ? limit - SourceCache::kFixedBytes : 0;
  if (u < SourceCache::kSlotBytes) return 0;
  return static_cast<std::size_t>(std::min(u / SourceCache::kSlotBytes, SourceCache::kMaxEntries));
}

// Copies that are not on a node never conflict. Node epochs are compared before devices, so a
// changed node epoch conflicts even when the two copies name different devices.
bool conflicts(const SourceCandidate& a, const SourceCandidate& b) {
  const auto* na = a.location.node();
  const auto* nb = b.location.node();
  if (na == nullptr || nb == nullptr || na->node_id != nb->node_id) return false;
  if (na->node_epoch != nb->node_epoch) return true;
  return na->device_id == nb->device_id && na->device_epoch != nb->device_epoch;
}

}  // namespace

std::size_t SourceKeyHash::operator()(const SourceKey& k) const {
  std::size_t h = std::hash<std::string>{}(k.file_version_id);
  h = h * 1000003u ^ std::hash<std::string>{}(k.layout_root_id);
  return h * 1000003u ^ std::hash<std::string>{}(k.chunk_id);
}

// All slots are charged up front through the base, whether used or not. The initialisers of
// base_bytes_ and lru_ read max_entries_, so it must stay declared before them.
SourceCache::SourceCache(std::uint64_t limit_bytes, std::chrono::milliseconds ttl)
    : max_entries_(sizing_entries(limit_bytes, ttl)),
      limit_bytes_(limit_bytes),
      base_bytes_(max_entries_ == 0 ? 0 : max_entries_ * kSlotBytes + kFixedBytes),
      lru_(max_entries_) {}

// Depends only on text lengths and list sizes. A non-empty list costs a fixed size per element
// plus 16 once, so four allowed ranges add 4 * 16 + 16 = 80; an empty list adds nothing.
std::uint64_t SourceCache::retained_bytes(const SourceKey& key, const ChunkSources& s) {
  std::uint64_t n = 0;
  n = sat_add(n, sat_mul(2, text(key.file_version_id)));
  n = sat_add(n, sat_mul(2, text(key.layout_root_id)));
  n = sat_add(n, sat_mul(2, text(key.chunk_id)));
  n = sat_add(n, text(s.chunk_id));
  if (!s.candidates.empty()) n = sat_add(n, sat_add(sat_mul(s.candidates.size(), 304), 16));
  if (!s.allowed_ranges.empty()) {
    n = sat_add(n, sat_add(sat_mul(s.allowed_ranges.size(), 16), 16));
  }
  if (s.object) n = sat_add(n, text(s.object->id.str()));
  for (const auto& c : s.candidates) {
    if (const auto* node = c.location.node()) {
      n = sat_add(n, text(node->node_id));
      n = sat_add(n, text(node->device_id));
    } else if (const auto* ext = c.location.external()) {
      n = sat_add(n, text(ext->store_id));
      n = sat_add(n, text(ext->object_key));
      n = sat_add(n, text(ext->object_revision));
    }
    n = sat_add(n, text(c.copy_id));
    n = sat_add(n, text(c.chunk_id));
    const auto& g = c.read_grant;
    n = sat_add(n, text(g.namespace_id.str()));
    n = sat_add(n, text(g.file_version_id.str()));
    n = sat_add(n, text(g.layout_root_id.str()));
    n = sat_add(n, text(g.caller_node_id));
    n = sat_add(n, text(g.token));
    if (c.data_endpoint) n = sat_add(n, text(*c.data_endpoint));
  }
  return n;
}

// The pointer refers to the stored value, so use or copy it before the entry can be replaced or
// removed.
const ChunkSources* SourceCache::get(const SourceKey& key) {
  auto* v = lru_.get(key);
  return v == nullptr ? nullptr : &v->sources;
}

const CachedSources* SourceCache::get_entry(const SourceKey& key) { return lru_.get(key); }

void SourceCache::insert(SourceKey key, CachedSources value) {
  // The old value goes first, so its charge does not count against the new one. It stays gone even
  // when the new value is refused below.
  if (auto old = lru_.remove(key)) {
    bytes_ = bytes_ > old->charged_bytes ? bytes_ - old->charged_bytes : 0;
    reset_if_empty();
  }
  const std::uint64_t charge = retained_bytes(key, value.sources);
  // Refused before evicting: a value too big for an empty cache must not push others out. With a
  // limit of 1048576 the base is 1047808, so a charge above 768 ends here.
  if (max_entries_ == 0 || !generation_ || sat_add(base_bytes_, charge) > limit_bytes_) {
    reset_if_empty();
    return;
  }
  while (lru_.size() >= max_entries_ ||
         sat_add(sat_add(base_bytes_, bytes_), charge) > limit_bytes_) {
    auto oldest = lru_.pop_oldest();
    if (!oldest) break;
    bytes_ = bytes_ > oldest->second.charged_bytes ? bytes_ - oldest->second.charged_bytes : 0;
  }
  // Overwrites whatever the caller put there, since removals later subtract exactly this number.
  value.charged_bytes = charge;
  lru_.insert(std::move(key), std::move(value));
  bytes_ = sat_add(bytes_, charge);
  peak_bytes_ = std::max(peak_bytes_, sat_add(base_bytes_, bytes_));
}

template <class Pred>
std::size_t SourceCache::remove_where(Pred&& pred) {
  auto removed = lru_.remove_if(pred);
  for (const auto& v : removed) {
    bytes_ = bytes_ > v.charged_bytes ? bytes_ - v.charged_bytes : 0;
  }
  if (!removed.empty()) reset_if_empty();
  return removed.size();
}

// Starting over with a zero total also wipes out any difference left by the clamped subtractions.
void SourceCache::reset_if_empty() {
  if (lru_.empty()) {
    lru_ = BoundedLru<SourceKey, CachedSources, SourceKeyHash>(max_entries_);
    bytes_ = 0;
  }
}

// At the maximum the generation becomes empty instead of wrapping to a number an older lookup may
// still hold. From then on insert refuses every value.
void SourceCache::bump() {
  if (!generation_) return;
  if (*generation_ == std::numeric_limits<std::uint64_t>::max()) {
    generation_.reset();
  } else {
    ++*generation_;
  }
}

void SourceCache::clear() {
  drop_all();
  bump();
}

void SourceCache::drop_all() {
  lru_ = BoundedLru<SourceKey, CachedSources, SourceKeyHash>(max_entries_);
  bytes_ = 0;
}

void SourceCache::invalidate_scope(const std::string& file_version_id,
                                   const std::string& layout_root_id) {
  // Bumped even when no entry matches, because a lookup for this scope may be under way and its
  // answer must not be stored afterwards.
  bump();
  remove_where([&](const SourceKey& k, const CachedSources&) {
    return k.file_version_id == file_version_id && k.layout_root_id == layout_root_id;
  });
}

bool SourceCache::invalidate_observed_remote_identities(const std::vector<ChunkSources>& fresh) {
  auto conflicting = [&](const SourceKey&, const CachedSources& v) {
    for (const auto& cached : v.sources.candidates) {
      for (const auto& f : fresh) {
        for (const auto& c : f.candidates) {
          if (conflicts(cached, c)) return true;
        }
      }
    }
    return false;
  };
  bool any = false;
  // A read-only pass first, so that the generation stays put when nothing conflicts.
  lru_.for_each(
      [&](const SourceKey& k, const CachedSources& v) { any = any || conflicting(k, v); });
  if (!any) return false;
  bump();
  remove_where(conflicting);
  return true;
}

void SourceCache::prepare_purge(std::chrono::steady_clock::time_point now,
                                const std::string& file_version_id,
                                const std::string& layout_root_id,
                                const std::function<bool(const SourceCandidate&)>& stale) {
  remove_where([&](const SourceKey& k, const CachedSources& v) {
    // Expiry is checked for entries of all scopes, staleness only within the given one. An entry
    // without candidates is never stale and leaves here only by expiry.
    if (v.expires_at <= now) return true;
    if (k.file_version_id != file_version_id || k.layout_root_id != layout_root_id) return false;
    return std::any_of(v.sources.candidates.begin(), v.sources.candidates.end(), stale);
  });
}

SourceCacheGauges SourceCache::gauges() const {
  SourceCacheGauges g;
  g.entries = lru_.size();
  g.bytes = lru_.empty() ? 0 : sat_add(base_bytes_, bytes_);
  g.peak_bytes = peak_bytes_;
  g.limit_bytes = limit_bytes_;
  return g;
}

}  // namespace qel::node::read::engine
