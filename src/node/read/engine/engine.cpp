/*
 * Assembles a read engine through consuming builders and runs its blocking batch reads. A read
 * validates the batch, snapshots the read authority, lets the local or replicated route fill a
 * buffer, then compares the authority again before reporting success. The ordinary read fills a
 * staging buffer and copies it out at the end, while the native reads write directly into the
 * caller's memory. Reader cache, source cache, staging pool and prefetch budget sit behind shared
 * pointers with a mutex each, and task copies share them except for the reader cache.
 */
#include "src/node/read/engine/engine.h"

#include <algorithm>
#include <cstring>

#include "src/node/read/engine/route.h"
#include "src/node/read/prefetch/direct_prefetch.h"

namespace qel::node::read::engine {

namespace {

// Separates loss of authority from other failures. Only these two kinds make the reads drop cached
// sources; after another error, such as a failed transfer, the cached sources stay usable.
bool authority_lost(const Error& e) {
  return e.kind() == qel_error::ErrorKind::PermissionDenied ||
         e.kind() == qel_error::ErrorKind::Unauthenticated;
}

}  // namespace

// The lock covers only the removal from the idle list, so growing the buffer does not hold up
// other readers. A reused buffer keeps old bytes up to its previous size, and only the part grown
// by the resize is zeroed.
std::vector<std::uint8_t> StagingBuffers::take(std::size_t len) {
  std::vector<std::uint8_t> out;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      out = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // Every staged byte is written by the route before it is published, so
  // reused storage needs no zero-fill.
  out.resize(len);
  return out;
}

// Takes the buffer by value, so one that is too large or finds the list full is freed on return.
// The size test uses capacity, not length, because a short read may hold a large allocation. Idle
// storage thus stays within 4 x 8 MiB = 32 MiB.
void StagingBuffers::give(std::vector<std::uint8_t> buffer) {
  constexpr std::size_t kMaxKept = 8388608;
  if (buffer.capacity() > kMaxKept) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < kIdle) idle_.push_back(std::move(buffer));
}

DfsReadEngine DfsReadEngine::create(std::string namespace_id, std::string node_id,
                                    std::shared_ptr<LocalChunkSource> local,
                                    std::shared_ptr<ReadSourceProvider> provider,
                                    std::shared_ptr<ChunkTransfer> transport, DfsReadConfig config,
                                    std::shared_ptr<const qel::clock::Clock> clock) {
  DfsReadEngine e;
  e.namespace_id_ = std::move(namespace_id);
  // Held by pointer so that task readers draw tickets from the same counter as the engine.
  e.distribution_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  e.reply_pool_ = buffer::ReadBufferPool::create("reply");
  // Starting budget of 8 MiB, replaced when with_read_pipeline runs.
  e.reply_budget_ = admission::ReplyBudget::create(kInitialReplyBudget);
  e.gates_ = std::make_shared<admission::ReadKeyGates>();
  e.node_id_ = std::move(node_id);
  e.local_ = std::move(local);
  e.provider_ = std::move(provider);
  e.transport_ = std::move(transport);
  // The clock is copied here and for the authority below, so the move into clock_ has to stay
  // after both. Moved earlier, they would receive a null pointer.
  e.suspects_ = std::make_shared<SuspectQueue>(clock);
  e.authority_ = LocalReadAuthority::unbounded(clock);
  e.readers_ = std::make_shared<LocalReaderCache>(kLocalReaderCapacity);
  e.sources_ = std::make_shared<SharedSourceCache>(config);
  e.staging_ = std::make_shared<StagingBuffers>();
  e.prefetch_budget_ = std::make_shared<PrefetchBudgetCell>();
  e.clock_ = std::move(clock);
  e.config_ = config;
  return e;
}

// A moved-from engine has a null sources_, so the pointer is tested before the count. While a task
// reader still shares the cache, the count is above one and the entries stay.
DfsReadEngine::~DfsReadEngine() {
  // The last holder of the source cache clears it.
  if (sources_ && sources_.use_count() == 1) {
    std::lock_guard lock(sources_->mu);
    sources_->cache.clear();
  }
}

// Engines cannot be copied, so each builder consumes an rvalue and moves it into its result. Both
// values are stored only after the whole check passes.
Result<DfsReadEngine> DfsReadEngine::with_distribution(std::uint64_t parallelism,
                                                       std::uint64_t stripe_bytes) && {
  constexpr std::uint64_t kUnit = 65536;
  // A stripe must lie in the range and be a whole number of units: 131072 passes, while 98304 is
  // in range but leaves a remainder of 32768 and is refused. Zero already fails the lower bound.
  if (parallelism < 1 || parallelism > 8 || stripe_bytes < kUnit || stripe_bytes > 8388608 ||
      stripe_bytes % kUnit != 0) {
    return std::unexpected(invalid(
        "read distribution requires parallelism 1..=8 and stripe_bytes 64KiB..=8MiB in 64KiB "
        "units"));
  }
  parallelism_ = parallelism;
  stripe_bytes_ = stripe_bytes;
  return std::move(*this);
}

DfsReadEngine DfsReadEngine::with_read_authority(std::shared_ptr<LocalReadAuthority> a) && {
  authority_ = std::move(a);
  return std::move(*this);
}

DfsReadEngine DfsReadEngine::with_distributed_cache(std::string session_id,
                                                    std::uint64_t cache_bytes,
                                                    std::shared_ptr<ReadCacheStore> store) && {
  cache_runtime_ =
      std::make_shared<ReadCacheRuntime>(std::move(session_id), cache_bytes, std::move(store));
  return std::move(*this);
}

Result<DfsReadEngine> DfsReadEngine::with_read_pipeline(
    const admission::ReadPipelineLimits& limits) && {
  if (auto v = limits.validate(); !v) return std::unexpected(std::move(v).error());
  // Without native asynchronous reads the pool limit and the transport keep their settings, but
  // the new budget and limits below still apply.
  if (transport_->supports_async_native_read()) {
    if (auto v = reply_pool_->configure_byte_limit(limits.max_reply_bytes); !v) {
      return std::unexpected(std::move(v).error());
    }
    if (!transport_->supports_async_native_read()) {
      return std::unexpected(invalid("async read pipeline requires native grpc transport"));
    }
    if (auto v = transport_->configure_read_pipeline(limits); !v) {
      return std::unexpected(std::move(v).error());
    }
  }
  // This installs a new budget object instead of resizing the old one. A task reader made earlier
  // would keep charging the old budget, so the pipeline must be configured before task copies are
  // handed out.
  reply_budget_ = admission::ReplyBudget::create(limits.max_reply_bytes);
  limits_ = limits;
  return std::move(*this);
}

DfsReadEngine DfsReadEngine::with_external_backend(
    std::shared_ptr<ExternalReadAuthorizer> authorizer,
    std::shared_ptr<ExternalChunkReader> reader) && {
  external_authorizer_ = std::move(authorizer);
  // The reader is kept only together with an authorizer. has_external_backend() tests the reader
  // alone, so this pairing is what makes external_authorizer() valid to dereference whenever it
  // returns true.
  external_reader_ = reader && external_authorizer_ ? std::move(reader) : nullptr;
  return std::move(*this);
}

DfsReadEngine DfsReadEngine::with_fanout_services(
    std::shared_ptr<fanout::FanoutServices> services) && {
  fanout_ = std::move(services);
  return std::move(*this);
}

DfsReadEngine DfsReadEngine::with_work_metrics(
    std::shared_ptr<activity::ReadWorkSink> sink,
    std::shared_ptr<const activity::Activities> activities) && {
  work_ = std::move(sink);
  activities_ = std::move(activities);
  return std::move(*this);
}

std::optional<NativePrefetchPolicy> DfsReadEngine::native_prefetch_policy() const {
  constexpr std::uint64_t kBudgetCap = 67108864;
  constexpr std::uint64_t kWindowCap = 16777216;
  if (config_.readahead_max_bytes == 0 || fanout_ || peer_cache_ || external_reader_ ||
      !transport_->supports_async_native_read() ||
      local_->read_crc_mode() != qel::config::DfsReadCrcMode::Off) {
    return std::nullopt;
  }
  // The lock makes concurrent first callers agree on one budget. The cell is shared with task
  // readers, so they get the same one whoever asks first.
  std::lock_guard lock(prefetch_budget_->mu);
  if (!prefetch_budget_->budget) {
    // Sized once from the limits in force at the first call. A reply limit of 100 MiB gives 50
    // MiB, and 200 MiB gives the 64 MiB cap.
    prefetch_budget_->budget = direct_prefetch::Budget::create(
        std::min(limits_.max_reply_bytes / 2, kBudgetCap), work_ != nullptr);
  }
  return NativePrefetchPolicy{prefetch_budget_->budget,
                              std::min(config_.readahead_max_bytes, kWindowCap)};
}

admission::NativeReadAllocation DfsReadEngine::reply_allocation(std::uint64_t len) const {
  return admission::NativeReadAllocation{reply_pool_, reply_budget_, len, activities_};
}

// Shared parts are copied as pointers, while config, limits and striping are copied as values, so
// a later change to those in the engine does not reach an existing task copy.
DfsReadEngine DfsReadEngine::task_reader() const {
  DfsReadEngine t;
  t.namespace_id_ = namespace_id_;
  t.distribution_ = distribution_;
  t.cache_runtime_ = cache_runtime_;
  t.reply_pool_ = reply_pool_;
  t.reply_budget_ = reply_budget_;
  t.gates_ = gates_;
  t.node_id_ = node_id_;
  t.local_ = local_;
  t.provider_ = provider_;
  t.transport_ = transport_;
  t.suspects_ = suspects_;
  t.authority_ = authority_;
  // A separate cache with no capacity. Eviction on the engine reaches only its own reader cache,
  // so readers kept in a task copy would escape it.
  t.readers_ = std::make_shared<LocalReaderCache>(0);
  t.sources_ = sources_;
  t.staging_ = staging_;
  t.clock_ = clock_;
  t.fanout_ = fanout_;
  t.peer_cache_ = peer_cache_;
  t.work_ = work_;
  t.activities_ = activities_;
  t.prefetch_budget_ = prefetch_budget_;
  t.config_ = config_;
  t.parallelism_ = parallelism_;
  t.stripe_bytes_ = stripe_bytes_;
  t.limits_ = limits_;
  return t;
}

// The limit is inclusive: a read of exactly max_inflight_bytes passes.
Status DfsReadEngine::validate_native_read_size(std::uint64_t bytes) const {
  if (auto v = config_.validate(); !v) return v;
  if (bytes > config_.max_inflight_bytes) {
    return std::unexpected(invalid("DFS private read exceeds inflight byte budget"));
  }
  return {};
}

// Refuses plans in which two ops write the same output byte. Ordered plans are settled in one pass
// without allocating; others are sorted by start and checked again.
Status DfsReadEngine::validate_native_read_plan(const ReadBatch& batch,
                                                std::uint64_t output_len) const {
  if (auto v = validate_native_read_size(output_len); !v) return v;
  if (auto v = batch.validate_output(output_len, config_, false); !v) return v;
  // Fast path: ops already in output order.
  std::uint64_t end = 0;
  bool ordered = true;
  for (const auto& op : batch.ops) {
    if (op.length == 0) continue;
    // Being out of order is not yet an overlap. Ops at 4..8 and then 0..4 stop here, since 0 < 8,
    // but pass the sorted check below. Touching ranges count as ordered.
    if (op.output_offset < end) {
      ordered = false;
      break;
    }
    end = op.output_offset + op.length;
  }
  if (ordered) return {};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& op : batch.ops) {
    // Empty ops write nothing and are left out; an empty op at offset 2 would otherwise appear to
    // overlap a range 0..4.
    if (op.length != 0) ranges.emplace_back(op.output_offset, op.output_offset + op.length);
  }
  std::sort(ranges.begin(), ranges.end());
  // After sorting, comparing neighbours is enough: if no range starts before the previous one
  // ends, the ends rise too, so ranges further apart cannot meet.
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) {
      return std::unexpected(invalid("private native read output ranges overlap"));
    }
  }
  return {};
}

// The two locks are taken one after the other, never nested, so this adds no lock order that other
// code must follow.
Status DfsReadEngine::evict_collected(const std::vector<std::string>& chunk_ids) const {
  {
    std::lock_guard lock(readers_->mu);
    (void)readers_->lru.remove_if([&](const std::string& id, const auto&) {
      // Removal only drops the cache's reference. A reader that another holder still shares lives
      // until that holder lets go.
      return std::find(chunk_ids.begin(), chunk_ids.end(), id) != chunk_ids.end();
    });
  }
  std::lock_guard lock(sources_->mu);
  sources_->cache.drop_all();
  return {};
}

void DfsReadEngine::forget_restored_chunk(const std::string& chunk_id,
                                          const ReadBatch& batch) const {
  {
    std::lock_guard lock(readers_->mu);
    (void)readers_->lru.remove_if(
        [&](const std::string& id, const auto&) { return id == chunk_id; });
  }
  invalidate_native_batch_authority(batch);
}

void DfsReadEngine::invalidate_native_batch_authority(const ReadBatch& batch) const {
  // Without a file version there is no scope to name, so nothing is dropped.
  if (!batch.file_version_id) return;
  std::lock_guard lock(sources_->mu);
  sources_->cache.invalidate_scope(*batch.file_version_id, batch.layout_root_id);
}

SourceCacheGauges DfsReadEngine::source_cache_gauges() const {
  std::lock_guard lock(sources_->mu);
  return sources_->cache.gauges();
}

// A batch without a file version never matches. Expiry is strict: a grant expiring at the current
// millisecond is already refused.
bool DfsReadEngine::source_matches(const ReadBatch& batch, const SourceCandidate& c) const {
  if (!batch.file_version_id) return false;
  const auto& g = c.read_grant;
  return g.file_version_id.str() == *batch.file_version_id &&
         g.layout_root_id.str() == batch.layout_root_id && g.namespace_id.str() == namespace_id_ &&
         g.caller_node_id == node_id_ && g.caller_node_epoch != 0 && !g.token.empty() &&
         qel::clock::now_unix_ms(*clock_) < g.expires_at_unix_ms;
}

Instant DfsReadEngine::default_deadline() const {
  return clock_->steady_now() + std::chrono::milliseconds(limits_.task_timeout_ms);
}

Status DfsReadEngine::read_batch(const ReadBatch& batch, std::span<std::uint8_t> output) const {
  const bool external = has_external_backend();
  if (auto v = batch.validate_output(output.size(), config_, !external); !v) return v;
  std::optional<ReadAuthoritySnapshot> first;
  if (!external) {
    auto snap = authority_->snapshot();
    if (!snap) return std::unexpected(std::move(snap).error());
    first = *snap;
  }
  // Staging copy: each op at the running sum of the lengths before it.
  ReadBatch staging = batch;
  // Packs the ops without gaps: lengths 3, 0 and 5 get offsets 0, 3 and 3, and the total of 8
  // sizes the buffer.
  std::uint64_t total = 0;
  for (auto& op : staging.ops) {
    op.output_offset = total;
    total += op.length;
  }
  std::vector<std::uint8_t> staged;
  try {
    staged = staging_->take(static_cast<std::size_t>(total));
  } catch (const std::bad_alloc&) {
    return qel_error::fail(qel_error::code::IO_CAPACITY, "read staging allocation failed");
  }
  // Returns the buffer to the pool on every exit below, errors included. It is declared after the
  // buffer, so it is destroyed first, while the buffer still exists.
  struct GiveBack {
    StagingBuffers& pool;
    std::vector<std::uint8_t>& buffer;
    ~GiveBack() { pool.give(std::move(buffer)); }
  } give_back{*staging_, staged};
  if (external) {
    auto expiry = external::read_external(*this, staging, staged);
    if (!expiry) return std::unexpected(std::move(expiry).error());
    // An empty expiry means there is no time limit to check. The test comes after the read, since
    // the grant may run out while it is in progress.
    if (*expiry && qel::clock::now_unix_ms(*clock_) >= **expiry) {
      return std::unexpected(denied("external read authority expired before publication"));
    }
    publish_staged(batch, staging, staged, output);
    return {};
  }
  if (auto r = ReplicatedSources::read(*this, staging, staged, false, std::nullopt); !r) {
    if (authority_lost(r.error())) invalidate_native_batch_authority(batch);
    return r;
  }
  // A read refused for lack of authority drops its scope's cached sources,
  // so that the next read asks the metadata server under the new authority.
  auto second = authority_->snapshot();
  if (!second) {
    invalidate_native_batch_authority(batch);
    return std::unexpected(std::move(second).error());
  }
  // The expiry tested is that of the first snapshot. Even if the authority was renewed within the
  // same epoch, a read that outlived its starting snapshot is refused.
  if (second->epoch != first->epoch ||
      (first->expires_at && clock_->steady_now() >= *first->expires_at)) {
    invalidate_native_batch_authority(batch);
    return std::unexpected(denied("DFS read authority changed or expired before publication"));
  }
  publish_staged(batch, staging, staged, output);
  return {};
}

// Pairs the ops by index, so staging must keep the batch's op order and count.
void DfsReadEngine::publish_staged(const ReadBatch& batch, const ReadBatch& staging,
                                   std::span<const std::uint8_t> staged,
                                   std::span<std::uint8_t> output) const {
  for (std::size_t i = 0; i < batch.ops.size(); ++i) {
    const auto& op = batch.ops[i];
    // Also keeps memcpy away from the null data pointers that empty buffers may have.
    if (op.length == 0) continue;
    if (work_) work_->copy("staging_to_output", op.length);
    std::memcpy(output.data() + op.output_offset, staged.data() + staging.ops[i].output_offset,
                static_cast<std::size_t>(op.length));
  }
}

Result<bool> DfsReadEngine::read_batch_native_local_only(const ReadBatch& batch,
                                                         std::span<std::uint8_t> output) const {
  if (auto v = validate_native_read_plan(batch, output.size()); !v) {
    return std::unexpected(std::move(v).error());
  }
  // Here false is returned before any byte is written, unlike the false after a partial local
  // read.
  if (has_external_backend()) return false;
  auto snap = authority_->snapshot();
  if (!snap) return std::unexpected(std::move(snap).error());
  if (auto* m = work_metrics()) m->read_check("batch_group");
  auto all = local::read_all_local(*this, batch, output);
  if (!all) return std::unexpected(std::move(all).error());
  if (!*all) return false;
  // Checked only once all ops were read, because a partial result is discarded anyway. On failure
  // the output is already filled, yet the caller gets an error.
  if (auto checked = authority_->check_snapshot(*snap); !checked) {
    invalidate_native_batch_authority(batch);
    return std::unexpected(std::move(checked).error());
  }
  return true;
}

Status DfsReadEngine::read_batch_native_into_private_before(const ReadBatch& batch,
                                                            std::span<std::uint8_t> output,
                                                            Instant deadline) const {
  if (auto v = validate_native_read_plan(batch, output.size()); !v) return v;
  if (has_external_backend()) {
    return qel_error::fail(qel_error::code::NODE_TRANSFER_UNSUPPORTED,
                           "private native read cannot use an external backend");
  }
  auto snap = authority_->snapshot();
  if (!snap) return std::unexpected(std::move(snap).error());
  // Also the step of the slicing loop, so it must be above zero for the loop to advance.
  const std::size_t per = static_cast<std::size_t>(config_.max_ops_per_batch);
  const std::size_t n = batch.ops.size();
  if (n <= per) {
    if (auto r = ReplicatedSources::read(*this, batch, output, true, deadline); !r) {
      if (authority_lost(r.error())) invalidate_native_batch_authority(batch);
      return r;
    }
  } else {
    // Ten ops with a limit of 4 run as 0..4, 4..8 and 8..10. Slices keep their original output
    // offsets and run in turn; a failing slice ends the read and leaves earlier slices' bytes in
    // the output.
    for (std::size_t start = 0; start < n; start += per) {
      ReadBatch slice;
      slice.layout_root_id = batch.layout_root_id;
      slice.file_version_id = batch.file_version_id;
      const std::size_t end = std::min(n, start + per);
      slice.ops.assign(batch.ops.begin() + static_cast<std::ptrdiff_t>(start),
                       batch.ops.begin() + static_cast<std::ptrdiff_t>(end));
      // Only the last slice, the one ending at n, carries the lookahead, so it is not requested
      // again for each slice.
      if (end == n) slice.lookahead = batch.lookahead;
      if (auto r = ReplicatedSources::read(*this, slice, output, true, deadline); !r) {
        if (authority_lost(r.error())) invalidate_native_batch_authority(slice);
        return r;
      }
    }
  }
  // One check against the snapshot taken before the first slice covers the whole read. The bytes
  // are already in the output by now, which is why the caller must keep it private until this
  // returns success.
  auto checked = authority_->check_snapshot(*snap);
  if (!checked) invalidate_native_batch_authority(batch);
  return checked;
}

}  // namespace qel::node::read::engine
