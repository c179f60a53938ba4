// The node's one DFS read engine: owns the read configuration and every
// shared component of the read path (source cache, local reader cache, read
// authority, transports, suspect queue, reply pool and budget), serves the
// synchronous batch reads and hands task copies of itself to spawned work.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/node/read/activity.h"
#include "src/node/read/admission.h"
#include "src/node/read/buffer.h"
#include "src/node/read/engine/authority.h"
#include "src/node/read/engine/cache_reconcile.h"
#include "src/node/read/engine/lru.h"
#include "src/node/read/engine/ports.h"
#include "src/node/read/engine/records.h"
#include "src/node/read/engine/source_cache.h"
#include "src/node/read/engine/suspect.h"

namespace qel::node::read::direct_prefetch {
class Budget;
}

namespace qel::node::read::object_fetch {
class ObjectFetcher;
}

namespace qel::node::read::engine {

namespace fanout {
class FanoutServices;
}

namespace peer_cache {
class DiskPeerCache;
}

// The node read-ahead budget and the per-file window of native read-ahead.
struct NativePrefetchPolicy {
  std::shared_ptr<direct_prefetch::Budget> budget;
  std::uint64_t window_bytes = 0;
};

using Instant = std::chrono::steady_clock::time_point;
using authority::LocalReadAuthority;
using authority::ReadAuthoritySnapshot;

// The engine's source cache behind its one mutex, shared with task readers.
struct SharedSourceCache {
  explicit SharedSourceCache(const DfsReadConfig& c)
      : cache(c.source_cache_bytes, c.source_cache_ttl) {}
  std::mutex mu;
  SourceCache cache;
};

// Open local readers by chunk id; capacity 256 in the engine, 0 in a task
// reader.
struct LocalReaderCache {
  explicit LocalReaderCache(std::size_t capacity) : lru(capacity) {}
  std::mutex mu;
  BoundedLru<std::string, std::shared_ptr<LocalChunkReader>> lru;
};

// Staging storage of synchronous batch reads, reused: fresh pages cost far
// more than the copy. At most four idle buffers of at most 8 MiB are kept.
class StagingBuffers {
 public:
  static constexpr std::size_t kIdle = 4;
  std::vector<std::uint8_t> take(std::size_t len);
  void give(std::vector<std::uint8_t> buffer);

 private:
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> idle_;
};

// A metadata call the source lookup needs, built by prepare_source_lookup
// and consumed by finish_source_lookup.
struct SourceLookupPlan {
  std::optional<std::uint64_t> generation;
  std::string file_version_id;
  std::vector<ChunkSources> cached;
  DfsChunkSourcesRequest request;
  std::optional<ReadAuthoritySnapshot> authority;
  std::vector<std::string> mandatory;  // ascending
  bool has_lookahead = false;
};

struct SourceLookupReady {
  std::vector<ChunkSources> sources;
};
using SourceLookup = std::variant<SourceLookupReady, SourceLookupPlan>;

struct SourceLookupReauthorize {
  ReadBatch batch;
};
using SourceLookupOutcome = std::variant<SourceLookupReady, SourceLookupReauthorize>;

class DfsReadEngine {
 public:
  static constexpr std::size_t kLocalReaderCapacity = 256;
  static constexpr std::uint64_t kInitialReplyBudget = 8388608;

  // Never fails; `config` is validated by the assembly first.
  static DfsReadEngine create(
      std::string namespace_id, std::string node_id, std::shared_ptr<LocalChunkSource> local,
      std::shared_ptr<ReadSourceProvider> provider, std::shared_ptr<ChunkTransfer> transport,
      DfsReadConfig config,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  DfsReadEngine(DfsReadEngine&&) noexcept = default;
  DfsReadEngine& operator=(DfsReadEngine&&) noexcept = default;
  DfsReadEngine(const DfsReadEngine&) = delete;
  DfsReadEngine& operator=(const DfsReadEngine&) = delete;
  ~DfsReadEngine();

  // Builders, applied by the assembly in this order. A failing builder drops
  // the engine.
  [[nodiscard]] Result<DfsReadEngine> with_distribution(std::uint64_t parallelism,
                                                        std::uint64_t stripe_bytes) &&;
  [[nodiscard]] DfsReadEngine with_read_authority(std::shared_ptr<LocalReadAuthority> a) &&;
  // Keeps verified copies of peer reads as local read-cache copies.
  [[nodiscard]] DfsReadEngine with_distributed_cache(std::string session_id,
                                                     std::uint64_t cache_bytes,
                                                     std::shared_ptr<ReadCacheStore> store) &&;
  [[nodiscard]] Result<DfsReadEngine> with_read_pipeline(
      const admission::ReadPipelineLimits& limits) &&;
  // Reads whole batches from the external object store, under grants the
  // metadata server validates, instead of the replicated route. Task
  // readers never use it.
  [[nodiscard]] DfsReadEngine with_external_backend(
      std::shared_ptr<ExternalReadAuthorizer> authorizer,
      std::shared_ptr<ExternalChunkReader> reader) &&;
  // The peer cache and object fetcher as the remote paths use them: opens
  // the whole-object fanout of native batches and the peer cache source of
  // one-op batches. Without it both are skipped.
  [[nodiscard]] DfsReadEngine with_fanout_services(
      std::shared_ptr<fanout::FanoutServices> services) &&;
  // Attaches the peer cache, and on a thread of the multi-threaded runtime
  // the object fetcher built with its outboard budget and fetch task limit
  // (whole-object fanout then goes through the cache). Outside the runtime
  // the fetcher is left as it was; a fetcher that cannot be built is
  // logged and left out. Defined with the object fetcher.
  [[nodiscard]] DfsReadEngine with_peer_cache(std::shared_ptr<peer_cache::DiskPeerCache> cache) &&;
  // Attaches the data-path counters: labelled counts and the pipeline's
  // stage activities. Either may be null.
  [[nodiscard]] DfsReadEngine with_work_metrics(
      std::shared_ptr<activity::ReadWorkSink> sink,
      std::shared_ptr<const activity::Activities> activities) &&;

  // A copy for spawned work: shares every shared part, keeps no local
  // readers.
  DfsReadEngine task_reader() const;

  // The synchronous batch read: nothing reaches `output` before the whole
  // batch is verified and the read authority taken at its start still
  // holds; a failure leaves `output` untouched. Blocks the calling thread.
  [[nodiscard]] Status read_batch(const ReadBatch& batch, std::span<std::uint8_t> output) const;

  // Writes straight into an output the caller keeps private until its own
  // confirmation; slices the batch by max ops per batch. Blocks.
  [[nodiscard]] Status read_batch_native_into_private_before(const ReadBatch& batch,
                                                             std::span<std::uint8_t> output,
                                                             Instant deadline) const;

  // The same read served from local copies alone, on the calling thread:
  // true when every op was read locally and the read authority taken at the
  // start still holds; false when some op needs a peer, and then `output`
  // holds a partial read the caller must not deliver. Blocks on local file
  // reads only.
  [[nodiscard]] Result<bool> read_batch_native_local_only(const ReadBatch& batch,
                                                          std::span<std::uint8_t> output) const;

  [[nodiscard]] Status validate_native_read_size(std::uint64_t bytes) const;
  [[nodiscard]] Status validate_native_read_plan(const ReadBatch& batch,
                                                 std::uint64_t output_len) const;

  // After a garbage-collection pass: drops the collected chunks' readers and
  // every cached source.
  [[nodiscard]] Status evict_collected(const std::vector<std::string>& chunk_ids) const;
  // After a copy of `chunk_id` was stored and registered: drops the chunk's
  // cached local reader and the cached sources of the batch's read scope.
  void forget_restored_chunk(const std::string& chunk_id, const ReadBatch& batch) const;
  // Drops the cached sources of the batch's scope (authority lost).
  void invalidate_native_batch_authority(const ReadBatch& batch) const;

  // The two halves of a source lookup around the metadata call.
  [[nodiscard]] Result<SourceLookup> prepare_source_lookup(const ReadBatch& batch,
                                                           bool use_cache) const;
  [[nodiscard]] Result<SourceLookupOutcome> finish_source_lookup(
      const ReadBatch& batch, SourceLookupPlan plan, Result<std::vector<ChunkSources>> reply,
      Instant now, std::uint64_t now_unix_ms, bool allow_reauthorize) const;
  // The whole lookup of one batch (at most two attempts), shared by callers
  // of the same file version and layout: one metadata call for all of them.
  [[nodiscard]] Result<std::vector<ChunkSources>> sources_for_attempt(const ReadBatch& batch,
                                                                      bool use_cache,
                                                                      Instant deadline) const;
  // The same lookup for asynchronous callers: the key's gate is polled in
  // slices of at most 10 ms and the metadata call is the provider's
  // asynchronous one; nothing blocks the runtime thread. `scope_owner` is
  // kept alive until the lookup ends.
  [[nodiscard]] asio::awaitable<Result<std::vector<ChunkSources>>> sources_for_attempt_async(
      const ReadBatch& batch, bool use_cache, Instant deadline,
      std::shared_ptr<const void> scope_owner) const;

  // Native asynchronous reads. The plan's ops carry their reply offsets; the
  // reply comes from the "reply" pool under the reply budget, is read in
  // slices of max ops per batch, and is published as shared bytes only after
  // the authority taken at the start still holds. The engine must outlive
  // the returned awaitable; `plan` is copied in.
  [[nodiscard]] asio::awaitable<Result<admission::SharedReplyBytes>> read_native_unified_async(
      ReadBatch plan, std::uint64_t reply_len, Instant deadline, admission::ReadScope scope) const;
  // Lays the unpublished writes of the read range over the reply (the
  // writes of a commit in flight first, then the current ones); blocking.
  using NativeOverlay = std::function<Status(std::span<std::uint8_t> reply)>;
  // The same read for a range this node holds unpublished writes of: the
  // reply is zeroed, read, then overlaid, and published only while the
  // authority taken at the start still holds.
  [[nodiscard]] asio::awaitable<Result<admission::SharedReplyBytes>> read_native_overlay_async(
      ReadBatch plan, std::uint64_t reply_len, Instant deadline, admission::ReadScope scope,
      NativeOverlay overlay) const;
  // Fills `reply` at the plan's offsets, slice by slice (the lookahead only
  // on the last slice); a slice that loses its authority drops its cached
  // sources and ends the read.
  [[nodiscard]] asio::awaitable<Status> read_native_parts_async(
      const ReadBatch& plan, std::span<std::uint8_t> reply, std::optional<Instant> deadline,
      std::shared_ptr<const void> scope_owner) const;
  // Joins prefetched parts into one reply; a single part is returned as it is.
  [[nodiscard]] Result<admission::SharedReplyBytes> compose_native_prefetch_reply(
      std::optional<admission::SharedReplyBytes> first,
      std::vector<admission::SharedReplyBytes> further, std::uint64_t expected_len,
      std::optional<admission::NativeReadReply> reply) const;
  // Set when native read-ahead may run: a read-ahead size is configured, no
  // external backend, peer cache or fanout services are attached, the transport reads
  // natively and peer reads skip CRC32C. The budget is made on first use
  // (half the reply budget, at most 64 MiB) and shared afterwards.
  std::optional<NativePrefetchPolicy> native_prefetch_policy() const;
  // The request for a reply of `len` bytes from this engine's pool and budget.
  admission::NativeReadAllocation reply_allocation(std::uint64_t len) const;

  // Parts for the engine's own modules and for inspection.
  const std::string& namespace_id() const { return namespace_id_; }
  const std::string& node_id() const { return node_id_; }
  const DfsReadConfig& config() const { return config_; }
  const qel::clock::Clock& clock() const { return *clock_; }
  LocalChunkSource& local() const { return *local_; }
  ChunkTransfer& transport() const { return *transport_; }
  ReadSourceProvider& provider() const { return *provider_; }
  LocalReadAuthority& read_authority() const { return *authority_; }
  SuspectQueue& suspects() const { return *suspects_; }
  LocalReaderCache& reader_cache() const { return *readers_; }
  SharedSourceCache& source_cache() const { return *sources_; }
  std::uint64_t read_parallelism() const { return parallelism_; }
  std::uint64_t stripe_bytes() const { return stripe_bytes_; }
  const admission::ReadPipelineLimits& pipeline_limits() const { return limits_; }
  std::uint64_t take_distribution_ticket() const {
    return distribution_->fetch_add(1, std::memory_order_relaxed);
  }
  const std::shared_ptr<buffer::ReadBufferPool>& reply_pool() const { return reply_pool_; }
  ReadCacheRuntime* read_cache_runtime() const { return cache_runtime_.get(); }
  const std::shared_ptr<ReadCacheRuntime>& read_cache_runtime_handle() const {
    return cache_runtime_;
  }
  const std::shared_ptr<admission::ReplyBudget>& reply_budget() const { return reply_budget_; }
  SourceCacheGauges source_cache_gauges() const;
  // The candidate's grant still names this batch, this engine's namespace
  // and node, carries an epoch and a token, and has not expired.
  bool source_matches(const ReadBatch& batch, const SourceCandidate& candidate) const;
  // now + task timeout of the pipeline limits.
  Instant default_deadline() const;
  fanout::FanoutServices* fanout_services() const { return fanout_.get(); }
  // Null when no peer cache is attached.
  peer_cache::DiskPeerCache* peer_cache() const { return peer_cache_.get(); }
  const std::shared_ptr<peer_cache::DiskPeerCache>& peer_cache_handle() const {
    return peer_cache_;
  }
  // Null in task readers and without a peer cache.
  const std::shared_ptr<object_fetch::ObjectFetcher>& object_fetcher() const { return fetcher_; }
  bool has_external_backend() const { return external_reader_ != nullptr; }
  ExternalReadAuthorizer& external_authorizer() const { return *external_authorizer_; }
  ExternalChunkReader& external_reader() const { return *external_reader_; }
  // Null when no counters are attached.
  activity::ReadWorkSink* work_metrics() const { return work_.get(); }
  const activity::Activities* activities() const { return activities_.get(); }

 private:
  DfsReadEngine() = default;
  asio::awaitable<Result<admission::SharedReplyBytes>> read_native_reply_async(
      ReadBatch plan, std::uint64_t reply_len, Instant deadline, admission::ReadScope scope,
      NativeOverlay overlay) const;
  // Copies each non-empty op from its staging offset to its output offset.
  void publish_staged(const ReadBatch& batch, const ReadBatch& staging,
                      std::span<const std::uint8_t> staged, std::span<std::uint8_t> output) const;

  std::string namespace_id_;
  std::shared_ptr<std::atomic<std::uint64_t>> distribution_;
  std::shared_ptr<ReadCacheRuntime> cache_runtime_;
  std::shared_ptr<buffer::ReadBufferPool> reply_pool_;
  std::shared_ptr<admission::ReplyBudget> reply_budget_;
  std::shared_ptr<admission::ReadKeyGates> gates_;
  std::string node_id_;
  std::shared_ptr<LocalChunkSource> local_;
  std::shared_ptr<ReadSourceProvider> provider_;
  std::shared_ptr<ChunkTransfer> transport_;
  std::shared_ptr<SuspectQueue> suspects_;
  std::shared_ptr<LocalReadAuthority> authority_;
  std::shared_ptr<LocalReaderCache> readers_;
  std::shared_ptr<SharedSourceCache> sources_;
  std::shared_ptr<StagingBuffers> staging_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  std::shared_ptr<fanout::FanoutServices> fanout_;
  std::shared_ptr<peer_cache::DiskPeerCache> peer_cache_;
  std::shared_ptr<object_fetch::ObjectFetcher> fetcher_;
  std::shared_ptr<ExternalReadAuthorizer> external_authorizer_;
  std::shared_ptr<ExternalChunkReader> external_reader_;
  std::shared_ptr<activity::ReadWorkSink> work_;
  std::shared_ptr<const activity::Activities> activities_;
  struct PrefetchBudgetCell {
    std::mutex mu;
    std::shared_ptr<direct_prefetch::Budget> budget;
  };
  std::shared_ptr<PrefetchBudgetCell> prefetch_budget_;
  DfsReadConfig config_;
  std::uint64_t parallelism_ = 1;
  std::uint64_t stripe_bytes_ = 262144;
  admission::ReadPipelineLimits limits_;
};

}  // namespace qel::node::read::engine
