// Recent chunk-source answers of the metadata server, keyed by (file
// version, layout root, chunk), bounded by a byte budget, an entry bound and
// an expiry that never outlives the grants held. No lock of its own: the
// engine holds it behind one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/node/read/engine/lru.h"
#include "src/node/read/engine/records.h"

namespace qel::node::read::engine {

struct SourceKey {
  std::string file_version_id;
  std::string layout_root_id;
  std::string chunk_id;
  friend bool operator==(const SourceKey&, const SourceKey&) = default;
};

struct SourceKeyHash {
  std::size_t operator()(const SourceKey& k) const;
};

struct CachedSources {
  ChunkSources sources;
  std::chrono::steady_clock::time_point expires_at;
  std::uint64_t charged_bytes = 0;
};

struct SourceCacheGauges {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;  // base plus charges; 0 when empty
  std::uint64_t peak_bytes = 0;
  std::uint64_t limit_bytes = 0;
  friend bool operator==(const SourceCacheGauges&, const SourceCacheGauges&) = default;
};

class SourceCache {
 public:
  static constexpr std::uint64_t kSlotBytes = 1376;
  static constexpr std::uint64_t kFixedBytes = 2048;
  static constexpr std::uint64_t kMaxEntries = 1024;

  SourceCache(std::uint64_t limit_bytes, std::chrono::milliseconds ttl);

  // Does not look at the expiry; makes the entry most recently used.
  const ChunkSources* get(const SourceKey& key);
  // The same with the entry's expiry.
  const CachedSources* get_entry(const SourceKey& key);
  bool contains(const SourceKey& key) const { return lru_.contains(key); }
  // Stores the value when it fits, evicting least recently used entries.
  void insert(SourceKey key, CachedSources value);
  // Removes everything and bumps the generation.
  void clear();
  // Bumps the generation, then removes the scope's entries.
  void invalidate_scope(const std::string& file_version_id, const std::string& layout_root_id);
  // Removes entries whose node candidates conflict with `fresh` (same node,
  // other node epoch; same node and device, other device epoch); bumps the
  // generation only when it removed something.
  bool invalidate_observed_remote_identities(const std::vector<ChunkSources>& fresh);
  // Removes every entry without bumping the generation.
  void drop_all();
  // Removes entries whose expiry is at or before `now`, and entries of the
  // scope for which `stale(candidate)` holds for any candidate.
  void prepare_purge(std::chrono::steady_clock::time_point now, const std::string& file_version_id,
                     const std::string& layout_root_id,
                     const std::function<bool(const SourceCandidate&)>& stale);

  std::optional<std::uint64_t> generation() const { return generation_; }
  std::size_t max_entries() const { return max_entries_; }
  std::uint64_t base_bytes() const { return base_bytes_; }
  SourceCacheGauges gauges() const;

  static std::uint64_t retained_bytes(const SourceKey& key, const ChunkSources& sources);

 private:
  template <class Pred>
  std::size_t remove_where(Pred&& pred);
  void bump();
  void reset_if_empty();

  std::optional<std::uint64_t> generation_ = 0;
  std::size_t max_entries_ = 0;
  std::uint64_t limit_bytes_ = 0;
  std::uint64_t base_bytes_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t peak_bytes_ = 0;
  BoundedLru<SourceKey, CachedSources, SourceKeyHash> lru_;
};

}  // namespace qel::node::read::engine
