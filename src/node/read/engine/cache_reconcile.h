// Read-cache copies: ranges read from peers are assembled into whole chunk
// objects and queued (never blocking the read); the reconcile side installs
// them into the local store and publishes new or changed copies to the
// metadata server, retiring those the store no longer holds.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/node/chunk/record.h"
#include "src/node/read/engine/authority.h"
#include "src/node/read/engine/records.h"

namespace qel::node::read::engine {

class DfsReadEngine;
using CacheIntent = qel::node::chunk::read_cache::ReadCacheIntent;

// One complete chunk object to install as a cache copy.
struct CacheJob {
  qel::dfs::ChunkObject object;
  std::vector<std::uint8_t> bytes;
  std::string file_version_id;
  std::string layout_root_id;
  std::uint64_t epoch = 0;
};

// The store side of read-cache copies. Blocking.
class ReadCacheStore {
 public:
  virtual ~ReadCacheStore() = default;
  // Persists the job's bytes as a cache copy within `cache_bytes` and
  // records its intent.
  [[nodiscard]] virtual Status install(const CacheJob& job, const std::string& namespace_id,
                                       std::uint64_t cache_bytes) = 0;
  [[nodiscard]] virtual Result<std::vector<CacheIntent>> intents() = 0;
  // The intent to publish (refreshed to the store's record), or none when
  // the store no longer holds the copy (retire it).
  [[nodiscard]] virtual Result<std::optional<CacheIntent>> refresh(const CacheIntent& intent,
                                                                   std::uint64_t epoch,
                                                                   bool unchanged) = 0;
  [[nodiscard]] virtual Status acknowledge_retirement(const CacheIntent& intent) = 0;
};

class ReadCacheRuntime {
 public:
  static constexpr std::size_t kQueue = 2;
  static constexpr std::size_t kPartials = 2;
  static constexpr std::size_t kMaxRanges = 256;

  ReadCacheRuntime(std::string session_id, std::uint64_t cache_bytes,
                   std::shared_ptr<ReadCacheStore> store)
      : session_id_(std::move(session_id)), cache_bytes_(cache_bytes), store_(std::move(store)) {}

  // Queues a whole object, or merges a part into its partial copy; drops
  // the range when the queue is full. Never waits.
  void stage(const qel::dfs::ChunkObject& object, const std::string& file_version_id,
             const std::string& layout_root_id, std::uint64_t epoch, std::uint64_t chunk_offset,
             std::span<const std::uint8_t> bytes);
  std::optional<CacheJob> take_job();
  std::size_t queued() const;
  std::size_t partials() const;

  const std::string& session_id() const { return session_id_; }
  std::uint64_t cache_bytes() const { return cache_bytes_; }
  ReadCacheStore& store() const { return *store_; }

 private:
  struct PartialCopy {
    CacheJob job;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;  // sorted, disjoint
  };
  const std::string session_id_;
  const std::uint64_t cache_bytes_;
  std::shared_ptr<ReadCacheStore> store_;
  mutable std::mutex mu_;
  std::deque<CacheJob> queue_;
  std::deque<PartialCopy> partials_;
};

// After a successful read: stages the ranges whose grant covers the whole
// object. Never fails, never waits.
void cache_completed_ranges(const DfsReadEngine& engine, const ReadBatch& batch,
                            const std::vector<ChunkSources>& sources,
                            std::span<const std::uint8_t> output);

// "cache-" + kind + ":" + hex BLAKE3 of the JSON text [session id, intent].
[[nodiscard]] Result<std::string> cache_sync_operation(std::string_view kind,
                                                       std::string_view session_id,
                                                       const CacheIntent& intent);

// The worker's state: installs queued jobs and runs reconcile passes (at
// most 16 intents each, rotating the start). Driven by one caller at a time.
class CacheReconciler {
 public:
  explicit CacheReconciler(std::shared_ptr<ReadCacheRuntime> runtime)
      : runtime_(std::move(runtime)) {}
  // Installs every queued job; failures are logged.
  void install_queued(const DfsReadEngine& engine);
  // One pass; the failure recorded last, if any (also logged).
  [[nodiscard]] Status reconcile_pass(const DfsReadEngine& engine);
  const std::map<std::string, CacheIntent>& published() const { return published_; }

 private:
  Status reconcile_one(const DfsReadEngine& engine, const CacheIntent& intent,
                       const authority::ReadAuthoritySnapshot& snapshot,
                       std::chrono::steady_clock::time_point deadline);
  std::shared_ptr<ReadCacheRuntime> runtime_;
  std::map<std::string, CacheIntent> published_;
  std::uint64_t pass_counter_ = 0;
};

// Retires one intent at the metadata server, then removes it from the store.
[[nodiscard]] Status retire_cache_intent(std::chrono::steady_clock::time_point deadline,
                                         const DfsReadEngine& engine,
                                         const ReadCacheRuntime& runtime, const CacheIntent& intent,
                                         std::uint64_t epoch);

}  // namespace qel::node::read::engine
