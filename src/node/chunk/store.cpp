/*
 * Builds the store's shared state and the parts that work over it, then forwards most operations
 * to one of those parts unchanged. What it does itself is small: swapping the outboard budget,
 * closing and stopping the sidecar installer, reporting file-system capacity, and short catalog
 * lookups under catalog_mu_. The budget swap must come before the installer's worker starts.
 * Forwarding methods take no lock here, so two calls in a row are not atomic together.
 */
#include "src/node/chunk/store.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "src/node/chunk/fs_util.h"
#include "src/node/chunk/lifecycle.h"
#include "src/node/chunk/outboard_file.h"
#include "src/node/chunk/store_part.h"

namespace qel::node::chunk {

using lifecycle::invalid;

// Members are initialised in the order the class declares them, whatever the order of this list,
// and later ones use earlier ones: the paths need data_dir_, the committer needs clock_, and the
// installer needs its directory, budget and locks. Moving a declaration can therefore pass on a
// member that is not built yet. The peer server and the parts receive *this before construction
// has finished, so their constructors must not call shared_from_this, which works only once a
// shared_ptr owns the store.
LocalChunkStore::LocalChunkStore(std::string data_dir, std::string node_identity,
                                 std::uint64_t epoch, fs::Fd dir_fd, catalog::LocalCatalog catalog,
                                 std::shared_ptr<const qel::clock::Clock> clock)
    : data_dir_(std::move(data_dir)),
      node_identity_(std::move(node_identity)),
      chunks_dir_(fs::join(data_dir_, "chunks")),
      staging_dir_(fs::join(data_dir_, "staging")),
      outboards_dir_(fs::join(data_dir_, "outboards")),
      wal_path_(fs::join(data_dir_, "catalog.wal")),
      device_epoch_(epoch),
      dir_fd_(std::move(dir_fd)),
      clock_(std::move(clock)),
      catalog_(std::move(catalog)),
      committer_(catalog_commit::CatalogCommitter::create(clock_)),
      outboard_budget_(outboard::OutboardBudget::create(outboard::kNodeOutboardLimit,
                                                        std::chrono::milliseconds(2), clock_)),
      sidecar_locks_(std::make_shared<reader::SidecarRepairLocks>()),
      installer_(std::make_unique<sidecar_install::SidecarInstaller>(
          outboards_dir_, outboard_budget_, sidecar_locks_, clock_)),
      peers_(std::make_unique<peer_serve::PeerServer>(*this, clock_)),
      writes_(std::make_unique<store_part::SealedWrites>(*this)),
      reads_(std::make_unique<store_part::VerifiedReads>(*this)),
      read_cache_(std::make_unique<store_part::ReadCacheCopies>(*this)),
      lifecycle_(std::make_unique<store_part::StoreLifecycle>(*this)),
      scrub_(std::make_unique<store_part::Scrub>(*this)) {}

// Defined here and not in the header, where the parts are merely forward-declared: unique_ptr
// needs their complete types to delete them. Members go in reverse order of declaration, so the
// parts are gone before the catalog, the committer and the installer they work over.
LocalChunkStore::~LocalChunkStore() = default;

qel_error::Status LocalChunkStore::with_outboard_budget(
    std::shared_ptr<outboard::OutboardBudget> budget) {
  if (!budget) return std::unexpected(invalid("outboard budget missing"));
  // Once the worker runs, the installer is in use with the old budget, so the swap is refused.
  // Until then it is idle and can simply be rebuilt.
  if (installer_->worker_started()) {
    return std::unexpected(invalid("cannot replace the outboard budget of a running installer"));
  }
  // Read before the old installer is destroyed, so that a queue limit configured earlier carries
  // over: a limit of 8 is still 8 after the swap.
  const std::uint64_t limit = installer_->counts().limit;
  outboard_budget_ = std::move(budget);
  // The budget member is assigned first because the new installer takes it from there. It also
  // gets the same repair locks as before, so whoever already holds sidecar_locks_ still shares
  // them with it. No mutex guards these assignments, hence the need to run before the store is
  // shared.
  installer_ = std::make_unique<sidecar_install::SidecarInstaller>(outboards_dir_, outboard_budget_,
                                                                   sidecar_locks_, clock_);
  return installer_->set_limit(limit);
}

std::string LocalChunkStore::sidecar_path(const std::string& chunk_id) const {
  // Computes the path without touching the disk; the sidecar need not exist.
  return fs::join(outboards_dir_, outboard_file::sidecar_name(chunk_id));
}

qel_error::Status LocalChunkStore::shutdown_sidecar_installer(
    std::chrono::steady_clock::time_point deadline) {
  // Closing comes first because it carries the deadline, which shutdown does not take. Batches
  // enqueued after the close are dropped.
  installer_->close(deadline);
  return installer_->shutdown();
}

qel_error::Result<qel::dfs::StorageDeviceDescriptor> LocalChunkStore::device_descriptor() const {
  // The lock is for the catalog revision; the other values are constants or fixed at construction.
  std::lock_guard lock(catalog_mu_);
  qel::dfs::StorageDeviceDescriptor d;
  d.device_id = std::string(kDeviceId);
  d.device_epoch = device_epoch_;
  d.failure_domain = node_identity_;
  d.catalog_revision = catalog_.revision;
  return d;
}

qel_error::Result<staged::StorageCapacity> LocalChunkStore::storage_capacity() const {
  struct statvfs v {};
  // Asks through the open handle, not the path, so the answer stays with the directory that was
  // opened even if the path is later renamed or mounted over.
  if (::fstatvfs(dir_fd_.get(), &v) != 0)
    return std::unexpected(qel_error::Error::from_errno(errno));
  // Clamps instead of truncating: 4294967296 becomes 4294967295, where a plain cast would give 0.
  const auto cap = [](std::uint64_t n) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 4294967295u));
  };
  staged::StorageCapacity c;
  c.blocks = v.f_blocks;
  c.bfree = v.f_bfree;
  c.bavail = v.f_bavail;
  c.files = v.f_files;
  c.ffree = v.f_ffree;
  c.bsize = cap(v.f_bsize);
  c.namelen = cap(v.f_namemax);
  // Block counts are in units of the fragment size, so a 0 would make every computed size 0. The
  // fallback reads c.bsize, which must be set before this line.
  c.frsize = v.f_frsize == 0 ? c.bsize : cap(v.f_frsize);
  return c;
}

qel_error::Status LocalChunkStore::with_catalog_commit_queue(std::size_t n) {
  return committer_->set_queue_bound(n);
}

void LocalChunkStore::note_stop(std::chrono::steady_clock::time_point deadline) {
  // The committer's shutdown below takes no deadline; this is where the store passes one on.
  committer_->note_stop(deadline);
}

qel_error::Status LocalChunkStore::shutdown_catalog_committer() { return committer_->shutdown(); }

std::optional<LocalChunkRecord> LocalChunkStore::record(const std::string& chunk_id) const {
  std::lock_guard lock(catalog_mu_);
  auto it = catalog_.records.find(chunk_id);
  if (it == catalog_.records.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller never holds a reference into the map. The
  // copy can be out of date as soon as the lock is released.
  return it->second;
}

std::uint64_t LocalChunkStore::catalog_revision() const {
  std::lock_guard lock(catalog_mu_);
  return catalog_.revision;
}

// Takes the lock separately from catalog_revision, so a count and a revision read one after the
// other may belong to different catalog states.
std::size_t LocalChunkStore::record_count() const {
  std::lock_guard lock(catalog_mu_);
  return catalog_.records.size();
}

// ---- sealed writes ----

qel_error::Result<std::vector<qel::dfs::ReplicaAck>> LocalChunkStore::persist_batch_kind(
    std::span<const StagedChunk> chunks, const qel::dfs::ReplicaTarget& target,
    std::uint64_t placement_revision, std::uint64_t placement_epoch,
    std::uint64_t read_cache_epoch) {
  // The revision and the two epochs are all 64-bit integers, so a swapped pair would still
  // compile; keep the order the same as in the declaration. The chunks are passed as a span and
  // must stay alive for the whole call.
  return writes_->persist_batch_kind(chunks, target, placement_revision, placement_epoch,
                                     read_cache_epoch);
}

qel_error::Result<qel::dfs::ReplicaAck> LocalChunkStore::persist(
    const StagedChunk& chunk, const qel::dfs::ReplicaTarget& target,
    std::uint64_t placement_revision, std::uint64_t placement_epoch) {
  return writes_->persist(chunk, target, placement_revision, placement_epoch);
}

qel_error::Result<Admission> LocalChunkStore::admit_catalog(std::span<const StagedChunk> chunks) {
  // The admission returned here is what observe_catalog_preparing and commit_catalog take by
  // reference, so the caller keeps the same one across those steps.
  return writes_->admit_catalog(chunks);
}

qel_error::Status LocalChunkStore::observe_catalog_preparing(Admission& a, std::uint64_t bytes) {
  return writes_->observe_catalog_preparing(a, bytes);
}

qel_error::Result<std::uint64_t> LocalChunkStore::commit_catalog(
    Admission& a, std::vector<LocalChunkRecord> records) {
  return writes_->commit_catalog(a, std::move(records));
}

qel_error::Result<std::uint64_t> LocalChunkStore::write_catalog_group(
    std::vector<LocalChunkRecord>& records, bool exclusive) {
  // The records are passed on by mutable reference, unlike in commit_catalog, which takes them
  // over; the caller may find its vector changed afterwards.
  return writes_->write_catalog_group(records, exclusive);
}

// ---- verified reads ----

qel_error::Result<std::string> LocalChunkStore::path_for_record(const LocalChunkRecord& r) const {
  return reads_->path_for_record(r);
}

qel_error::Result<ReaderRef> LocalChunkStore::open_cataloged(const std::string& chunk_id) {
  return reads_->open_cataloged(chunk_id);
}

qel_error::Result<ReaderRef> LocalChunkStore::open_verified(const std::string& chunk_id) {
  return reads_->open_verified(chunk_id);
}

qel_error::Result<ReaderRef> LocalChunkStore::open_for_range_reads(const std::string& chunk_id) {
  return reads_->open_for_range_reads(chunk_id);
}

qel_error::Result<ReaderRef> LocalChunkStore::open_receipt_reader(
    const qel::dfs::ChunkObject& object) {
  // Takes a whole object instead of an id, so its length and digest reach the part along with the
  // name.
  return reads_->open_receipt_reader(object);
}

qel_error::Status LocalChunkStore::verify_crc_file(const std::string& path,
                                                   const qel::dfs::ChunkObject& object,
                                                   const CrcTable& table) const {
  // Path, object and table all come from the caller; no catalog lookup happens at this level.
  return reads_->verify_crc_file(path, object, table);
}

void LocalChunkStore::with_read_work_metrics(qel::node::metrics::ReadWorkMetrics metrics) {
  reads_->with_read_work_metrics(std::move(metrics));
}

// ---- read-cache copies ----

qel_error::Result<ReadCachePersist> LocalChunkStore::persist_read_cache(
    const StagedChunk& chunk, std::optional<std::uint64_t> node_epoch, std::uint64_t capacity) {
  // A missing node epoch is passed on as an empty optional, so it stays distinct from epoch 0.
  return read_cache_->persist_read_cache(chunk, node_epoch, capacity);
}

qel_error::Result<bool> LocalChunkStore::track_read_cache(const ReadCacheIntent& intent) {
  return read_cache_->track_read_cache(intent);
}

qel_error::Result<std::optional<ReadCacheIntent>> LocalChunkStore::refresh_read_cache_intent(
    const ReadCacheIntent& intent, std::optional<std::uint64_t> node_epoch, bool quick) {
  // The result has three outcomes: an error, success without an intent, and success with one.
  // Callers have to test both layers.
  return read_cache_->refresh_read_cache_intent(intent, node_epoch, quick);
}

qel_error::Status LocalChunkStore::acknowledge_cache_retirement(const ReadCacheIntent& intent) {
  return read_cache_->acknowledge_cache_retirement(intent);
}

qel_error::Result<std::vector<ReadCacheIntent>> LocalChunkStore::read_cache_intents() const {
  return read_cache_->read_cache_intents();
}

qel_error::Result<bool> LocalChunkStore::has_durable_record(const std::string& chunk_id) const {
  return read_cache_->has_durable_record(chunk_id);
}

qel::dfs::ReplicaAck LocalChunkStore::cache_receipt(const LocalChunkRecord& record,
                                                    std::string operation_id) const {
  return read_cache_->cache_receipt(record, std::move(operation_id));
}

// ---- lifecycle ----

qel_error::Status LocalChunkStore::quarantine_if_invalid(const std::string& chunk_id) {
  return lifecycle_->quarantine_if_invalid(chunk_id);
}

std::vector<LocalChunkRecord> LocalChunkStore::quarantined_chunks() const {
  return lifecycle_->quarantined_chunks();
}

std::uint64_t LocalChunkStore::gc_generation() const { return lifecycle_->gc_generation(); }

qel_error::Result<std::vector<qel::dfs::ChunkObject>> LocalChunkStore::gc_inventory() {
  return lifecycle_->gc_inventory();
}

qel_error::Result<std::uint64_t> LocalChunkStore::collect_generation(
    std::uint64_t generation, const std::vector<std::string>& ids) {
  // No lock is held at this level between gc_generation, gc_inventory and this call, so the
  // catalog can change in between. The generation is therefore passed along with the ids.
  return lifecycle_->collect_generation(generation, ids);
}

// ---- scrub ----

std::vector<std::string> LocalChunkStore::scrub_batch(const std::optional<std::string>& after,
                                                      std::size_t limit) const {
  // The ids are returned as copies, so a listed chunk may have changed or gone by the time
  // scrub_verify is called with it.
  return scrub_->scrub_batch(after, limit);
}

std::optional<LocalChunkState> LocalChunkStore::scrub_state(const std::string& chunk_id) const {
  return scrub_->scrub_state(chunk_id);
}

qel_error::Result<ScrubOutcome> LocalChunkStore::scrub_verify(const std::string& chunk_id) {
  // Quarantined and skipped chunks are kinds of outcome inside a successful result, so a caller
  // has to look at the kind and not just at whether the call succeeded.
  return scrub_->scrub_verify(chunk_id);
}

}  // namespace qel::node::chunk
