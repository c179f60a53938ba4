#pragma once
// The parts `LocalChunkStore` is made of: sealed writes (`SealedWrites`: the
// catalog admission and group commit, installs of staged chunks), verified
// reads (`VerifiedReads`: record paths, copy checks, the readers),
// read-cache copies (`ReadCacheCopies`), the copies' lifecycle
// (`StoreLifecycle`: recovery, quarantine, GC inventory and collection) and
// the scrub (`Scrub`). The store owns the state and the parts; `Part` is the
// base of each: the store's state under the names the parts use, and the
// operations of the other parts they call. A part holds no state of its
// own; the store's locks and their order apply unchanged.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/node/chunk/store.h"

namespace qel::node::chunk::store_part {

class Part {
 public:
  // `store` owns the part and outlives it.
  explicit Part(LocalChunkStore& store);
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

 protected:
  // The store's and the other parts' operations, as the store describes them.
  std::optional<LocalChunkRecord> record(const std::string& chunk_id) const;
  std::string sidecar_path(const std::string& chunk_id) const;
  void remove_peer_resident(const std::string& chunk_id);
  qel_error::Result<qel::dfs::StorageDeviceDescriptor> device_descriptor() const;
  qel_error::Result<std::string> path_for_record(const LocalChunkRecord& record) const;
  qel_error::Status verify_crc_file(const std::string& path, const qel::dfs::ChunkObject& object,
                                    const CrcTable& table) const;
  qel_error::Status verify_record_file(const LocalChunkRecord& record) const;
  qel_error::Result<ReaderRef> open_cataloged(const std::string& chunk_id);
  qel_error::Result<Admission> admit_one(const std::string& chunk_id);
  qel_error::Result<std::uint64_t> commit_catalog(Admission& a,
                                                  std::vector<LocalChunkRecord> records);
  qel_error::Result<std::vector<qel::dfs::ReplicaAck>> persist_batch_kind(
      std::span<const StagedChunk> chunks, const qel::dfs::ReplicaTarget& target,
      std::uint64_t placement_revision, std::uint64_t placement_epoch,
      std::uint64_t read_cache_epoch);
  qel_error::Status quarantine_if_invalid(const std::string& chunk_id);

  LocalChunkStore& store_;
  const std::string& data_dir_;
  const std::string& node_identity_;
  const std::string& chunks_dir_;
  const std::string& staging_dir_;
  const std::string& outboards_dir_;
  const std::string& wal_path_;
  const std::uint64_t& device_epoch_;
  std::mutex& metrics_mu_;
  std::optional<qel::node::metrics::ReadWorkMetrics>& metrics_;  // under metrics_mu_
  std::mutex& catalog_mu_;
  catalog::LocalCatalog& catalog_;  // under catalog_mu_
  std::shared_ptr<catalog_commit::CatalogCommitter>& committer_;
  std::atomic<std::uint64_t>& staging_sequence_;
  std::atomic<std::uint64_t>& inventory_cursor_;
  std::mutex& read_cache_mu_;
  std::shared_ptr<outboard::OutboardBudget>& outboard_budget_;
  std::shared_ptr<reader::SidecarRepairLocks>& sidecar_locks_;
  std::unique_ptr<sidecar_install::SidecarInstaller>& installer_;
};

// Sealed chunk writes: one group commit per batch through the committer, the
// staged bodies written once and linked into "chunks", one ack per chunk.
class SealedWrites : public Part {
 public:
  using Part::Part;

  qel_error::Result<std::vector<qel::dfs::ReplicaAck>> persist_batch_kind(
      std::span<const StagedChunk> chunks, const qel::dfs::ReplicaTarget& target,
      std::uint64_t placement_revision, std::uint64_t placement_epoch,
      std::uint64_t read_cache_epoch);
  qel_error::Result<qel::dfs::ReplicaAck> persist(const StagedChunk& chunk,
                                                  const qel::dfs::ReplicaTarget& target,
                                                  std::uint64_t placement_revision,
                                                  std::uint64_t placement_epoch);
  qel_error::Result<Admission> admit_catalog(std::span<const StagedChunk> chunks);
  // The exclusive admission of one chunk's record change.
  qel_error::Result<Admission> admit_one(const std::string& chunk_id);
  qel_error::Status observe_catalog_preparing(Admission& a, std::uint64_t bytes);
  qel_error::Result<std::uint64_t> commit_catalog(Admission& a,
                                                  std::vector<LocalChunkRecord> records);
  qel_error::Result<std::uint64_t> write_catalog_group(std::vector<LocalChunkRecord>& records,
                                                       bool exclusive);

 private:
  qel_error::Result<std::vector<qel::dfs::ReplicaAck>> persist_admitted(
      Admission& admission, std::span<const StagedChunk> chunks,
      const qel::dfs::ReplicaTarget& target, std::uint64_t placement_revision,
      std::uint64_t placement_epoch, std::uint64_t read_cache_epoch);
};

// Reads of local copies: the record's path, the checks of a copy against its
// identity, and readers that hand out only verified bytes.
class VerifiedReads : public Part {
 public:
  using Part::Part;

  qel_error::Result<std::string> path_for_record(const LocalChunkRecord& record) const;
  qel_error::Status verify_crc_file(const std::string& path, const qel::dfs::ChunkObject& object,
                                    const CrcTable& table) const;
  // The copy of a record against its identity (CRC32C table or BLAKE3).
  qel_error::Status verify_record_file(const LocalChunkRecord& record) const;
  void with_read_work_metrics(qel::node::metrics::ReadWorkMetrics metrics);
  qel_error::Result<ReaderRef> open_cataloged(const std::string& chunk_id);
  qel_error::Result<ReaderRef> open_verified(const std::string& chunk_id);
  qel_error::Result<ReaderRef> open_for_range_reads(const std::string& chunk_id);
  qel_error::Result<ReaderRef> open_receipt_reader(const qel::dfs::ChunkObject& object);
};

// Read-cache copies and the intents that announce them.
class ReadCacheCopies : public Part {
 public:
  using Part::Part;

  qel_error::Result<ReadCachePersist> persist_read_cache(const StagedChunk& chunk,
                                                         std::optional<std::uint64_t> node_epoch,
                                                         std::uint64_t capacity);
  qel_error::Result<bool> track_read_cache(const ReadCacheIntent& intent);
  qel_error::Result<std::optional<ReadCacheIntent>> refresh_read_cache_intent(
      const ReadCacheIntent& intent, std::optional<std::uint64_t> node_epoch, bool quick);
  qel_error::Status acknowledge_cache_retirement(const ReadCacheIntent& intent);
  qel_error::Result<std::vector<ReadCacheIntent>> read_cache_intents() const;
  qel_error::Result<bool> has_durable_record(const std::string& chunk_id) const;
  qel::dfs::ReplicaAck cache_receipt(const LocalChunkRecord& record,
                                     std::string operation_id) const;

 private:
  // One catalog change of cache records, removals and intents; called with
  // the catalog mutex and the exclusive admission held.
  qel_error::Status commit_cache_sync(std::vector<LocalChunkRecord> records,
                                      std::vector<std::string> removed,
                                      std::vector<ReadCacheIntent> updates,
                                      std::vector<ReadCacheIntent> acks);
};

// What happens to copies over time: recovery at open, quarantine of bad
// copies, and local garbage collection.
class StoreLifecycle : public Part {
 public:
  using Part::Part;

  // Clears staging and half-written sidecars, checks every record and
  // quarantines records whose file is missing or of the wrong size.
  qel_error::Status recover();
  qel_error::Status quarantine_if_invalid(const std::string& chunk_id);
  std::vector<LocalChunkRecord> quarantined_chunks() const;
  std::uint64_t gc_generation() const;
  qel_error::Result<std::vector<qel::dfs::ChunkObject>> gc_inventory();
  qel_error::Result<std::uint64_t> collect_generation(std::uint64_t generation,
                                                      const std::vector<std::string>& ids);
};

// The scrub's walk over the catalog and its full verification of a copy.
class Scrub : public Part {
 public:
  using Part::Part;

  std::vector<std::string> scrub_batch(const std::optional<std::string>& after,
                                       std::size_t limit) const;
  std::optional<LocalChunkState> scrub_state(const std::string& chunk_id) const;
  qel_error::Result<ScrubOutcome> scrub_verify(const std::string& chunk_id);
};

}  // namespace qel::node::chunk::store_part
