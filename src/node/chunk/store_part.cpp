/*
 * Joins the store's parts: a part reaches store state through references bound at construction,
 * and reaches another part's operation by a call that goes back through the store to the part that
 * implements it. Reads, writes and lifecycle each have their own target, and a few calls end in
 * the store itself. Results and errors pass through unchanged, and no lock is taken here, so
 * locking stays with the caller and the target.
 */
#include "src/node/chunk/store_part.h"

namespace qel::node::chunk::store_part {

// Nothing is copied. The smart pointers are bound by reference too, so a part sees the new object
// if the store replaces its committer or budget.
Part::Part(LocalChunkStore& store)
    : store_(store),
      data_dir_(store.data_dir_),
      node_identity_(store.node_identity_),
      chunks_dir_(store.chunks_dir_),
      staging_dir_(store.staging_dir_),
      outboards_dir_(store.outboards_dir_),
      wal_path_(store.wal_path_),
      device_epoch_(store.device_epoch_),
      metrics_mu_(store.metrics_mu_),
      metrics_(store.metrics_),
      catalog_mu_(store.catalog_mu_),
      catalog_(store.catalog_),
      committer_(store.committer_),
      staging_sequence_(store.staging_sequence_),
      inventory_cursor_(store.inventory_cursor_),
      read_cache_mu_(store.read_cache_mu_),
      outboard_budget_(store.outboard_budget_),
      sidecar_locks_(store.sidecar_locks_),
      installer_(store.installer_) {}

std::optional<LocalChunkRecord> Part::record(const std::string& chunk_id) const {
  return store_.record(chunk_id);
}

std::string Part::sidecar_path(const std::string& chunk_id) const {
  return store_.sidecar_path(chunk_id);
}

void Part::remove_peer_resident(const std::string& chunk_id) {
  store_.remove_peer_resident(chunk_id);
}

qel_error::Result<qel::dfs::StorageDeviceDescriptor> Part::device_descriptor() const {
  return store_.device_descriptor();
}

// This is the path StoreLifecycle::recover() takes to the reads part. VerifiedReads declares the
// same name, which hides this one, so the forwarding does not loop. The part pointer is followed
// at call time, so parts may be constructed before their siblings exist.
qel_error::Result<std::string> Part::path_for_record(const LocalChunkRecord& record) const {
  return store_.reads_->path_for_record(record);
}

qel_error::Status Part::verify_crc_file(const std::string& path,
                                        const qel::dfs::ChunkObject& object,
                                        const CrcTable& table) const {
  return store_.reads_->verify_crc_file(path, object, table);
}

qel_error::Status Part::verify_record_file(const LocalChunkRecord& record) const {
  return store_.reads_->verify_record_file(record);
}

qel_error::Result<ReaderRef> Part::open_cataloged(const std::string& chunk_id) {
  return store_.reads_->open_cataloged(chunk_id);
}

qel_error::Result<Admission> Part::admit_one(const std::string& chunk_id) {
  return store_.writes_->admit_one(chunk_id);
}

// The admission stays with the caller and is passed by reference, while the records are moved
// onward.
qel_error::Result<std::uint64_t> Part::commit_catalog(Admission& a,
                                                      std::vector<LocalChunkRecord> records) {
  return store_.writes_->commit_catalog(a, std::move(records));
}

qel_error::Result<std::vector<qel::dfs::ReplicaAck>> Part::persist_batch_kind(
    std::span<const StagedChunk> chunks, const qel::dfs::ReplicaTarget& target,
    std::uint64_t placement_revision, std::uint64_t placement_epoch,
    std::uint64_t read_cache_epoch) {
  return store_.writes_->persist_batch_kind(chunks, target, placement_revision, placement_epoch,
                                            read_cache_epoch);
}

// StoreLifecycle hides this with its own method, so recover() calls that one directly; the
// forwarder serves the other parts.
qel_error::Status Part::quarantine_if_invalid(const std::string& chunk_id) {
  return store_.lifecycle_->quarantine_if_invalid(chunk_id);
}

}  // namespace qel::node::chunk::store_part
