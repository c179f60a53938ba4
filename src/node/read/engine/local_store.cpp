/*
 * Adapts the node's chunk store to the interfaces the read engine works with. One adapter opens
 * chunks as range readers and quarantines bad copies; the other installs chunks in the read cache
 * and handles the intents that record them. Both share ownership of the store and hand the work
 * and its errors on to it. The wrapped reader translates the engine's ranges to the store's form
 * on each call.
 */
#include "src/node/read/engine/local_store.h"

#include "src/node/chunk/lifecycle.h"
#include "src/node/chunk/outboard_budget.h"
#include "src/node/chunk/reader.h"
#include "src/node/chunk/store.h"

namespace qel::node::read::engine {

namespace {

namespace ck = qel::node::chunk;

// The ranges in the store reader's form, in a list the thread reuses: a
// read allocates none. Valid until the thread's next conversion.
std::span<const ck::reader::ChunkReadRange> convert(std::span<const LocalRange> ranges) {
  // The returned span points into this per-thread list, so another conversion on the same thread
  // invalidates it. Each caller below converts once and uses the span within that call. Order is
  // kept, so result k belongs to input range k.
  thread_local std::vector<ck::reader::ChunkReadRange> out;
  out.clear();
  for (const auto& r : ranges) out.push_back({r.chunk_offset, r.length, r.output_offset});
  return out;
}

// Shares ownership of the pinned store reader, so the pin lasts as long as someone holds this
// wrapper, such as the engine's reader cache.
class StoreReader final : public LocalChunkReader {
 public:
  explicit StoreReader(std::shared_ptr<ck::reader::PinnedChunkReader> r, bool crc)
      : reader_(std::move(r)), crc_(crc) {}

  const qel::dfs::ChunkObject& object() const override { return reader_->object(); }
  bool has_crc_table() const override { return crc_; }

  Result<std::vector<std::uint64_t>> read_or_full_scan(std::span<const LocalRange> ranges,
                                                       std::span<std::uint8_t> out) override {
    const auto rs = convert(ranges);
    return reader_->read_or_full_scan(rs, out, false);
  }
  Result<std::vector<std::uint64_t>> crc_ranges(std::span<const LocalRange> ranges,
                                                std::span<std::uint8_t> out) override {
    const auto rs = convert(ranges);
    return reader_->crc_ranges(rs, out);
  }
  // The local read step picks this method when the chunk id did not confirm the content and the
  // reader has no CRC table; with a table it calls crc_ranges instead.
  Result<std::vector<std::uint64_t>> verified_ranges_into_building(
      std::span<const LocalRange> ranges, std::span<std::uint8_t> out) override {
    const auto rs = convert(ranges);
    return reader_->full_scan(rs, out, true, true);
  }

 private:
  std::shared_ptr<ck::reader::PinnedChunkReader> reader_;
  // Fixed when the chunk is opened. A table that appears afterwards does not change the answer of
  // a reader already held; only a new open looks again.
  bool crc_;
};

}  // namespace

StoreChunkSource::StoreChunkSource(std::shared_ptr<ck::LocalChunkStore> store,
                                   std::shared_ptr<ck::outboard::OutboardBudget> budget,
                                   qel::config::DfsReadCrcMode crc_mode)
    : store_(std::move(store)),
      crc_mode_(crc_mode),
      budget_(std::move(budget)),
      locks_(std::make_shared<ck::reader::SidecarRepairLocks>()) {}

StoreChunkSource::~StoreChunkSource() = default;

Result<std::shared_ptr<LocalChunkReader>> StoreChunkSource::open_for_range_reads(
    const std::string& chunk_id) {
  // The store's reader verifies every range it serves (and repairs a
  // missing or damaged sidecar on the way).
  auto opened = store_->open_for_range_reads(chunk_id);
  if (!opened) return std::unexpected(std::move(opened).error());
  // Must be read before the next line moves the reader out of opened.
  const bool crc = (*opened)->crc_table().has_value();
  return std::shared_ptr<LocalChunkReader>(std::make_shared<StoreReader>(std::move(*opened), crc));
}

// The trigger marks the quarantine as coming from a local read. Nothing is returned, so the caller
// continues without learning the outcome.
void StoreChunkSource::quarantine(const std::string& chunk_id) {
  ck::lifecycle::CopyLifecycle::quarantine(*store_, chunk_id,
                                           ck::lifecycle::QuarantineTrigger::DfsLocalRead);
}

// A plain pass-through: true and false are both answers, while a failed lookup arrives as an
// error.
Result<bool> StoreChunkSource::has_durable_record(const std::string& chunk_id) {
  return store_->has_durable_record(chunk_id);
}

StoreReadCache::StoreReadCache(std::shared_ptr<ck::LocalChunkStore> store)
    : store_(std::move(store)) {}

StoreReadCache::~StoreReadCache() = default;

// Runs in a fixed order: stage the bytes, persist them under the cache limit, then track an
// intent. The intent needs the copy built from the persist receipt, so tracking cannot come
// earlier. A chunk that gets no receipt still returns success, but no intent is recorded for it.
Status StoreReadCache::install(const CacheJob& job, const std::string& namespace_id,
                               std::uint64_t cache_bytes) {
  // Staging comes first so that a job it rejects returns before anything reaches the store.
  auto staged = ck::staged::StagedChunk::from_replica("read-cache", job.object, job.bytes);
  if (!staged) return std::unexpected(std::move(staged).error());
  auto persisted = store_->persist_read_cache(*staged, job.epoch, cache_bytes);
  if (!persisted) return std::unexpected(std::move(persisted).error());
  if (!persisted->receipt) return {};  // did not fit the cache bytes
  auto copy = qel::dfs::read_cache_copy(*persisted->receipt);
  if (!copy) return std::unexpected(std::move(copy).error());
  // Ties the stored copy to its namespace, file version and layout root, taken from the job and
  // the caller; refresh and acknowledge_retirement later take such an intent back.
  CacheIntent intent{namespace_id, job.file_version_id, job.layout_root_id, std::move(*copy)};
  auto tracked = store_->track_read_cache(intent);
  if (!tracked) return std::unexpected(std::move(tracked).error());
  return {};
}

Result<std::vector<CacheIntent>> StoreReadCache::intents() { return store_->read_cache_intents(); }

// Three outcomes pass through unchanged from the store: an intent, an empty optional, or an error.
// Callers must tell the last two apart.
Result<std::optional<CacheIntent>> StoreReadCache::refresh(const CacheIntent& intent,
                                                           std::uint64_t epoch, bool unchanged) {
  return store_->refresh_read_cache_intent(intent, epoch, unchanged);
}

Status StoreReadCache::acknowledge_retirement(const CacheIntent& intent) {
  return store_->acknowledge_cache_retirement(intent);
}

}  // namespace qel::node::read::engine
