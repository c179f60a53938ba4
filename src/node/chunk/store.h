// The local chunk store: the node's chunk copies on one storage device. One
// data directory ("chunks", "staging", "outboards", "device_epoch",
// "catalog.wal", "catalog.snapshot") bound to a device identity and epoch,
// the catalog behind one mutex, and the committer that serialises every
// catalog change. Opened once by the node assembly and then shared.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/clock/clock.h"
#include "src/dfs/chunk.h"
#include "src/dfs/copy.h"
#include "src/dfs/placement.h"
#include "src/node/chunk/catalog.h"
#include "src/node/chunk/catalog_commit.h"
#include "src/node/chunk/fs_util.h"
#include "src/node/chunk/record.h"
#include "src/node/chunk/staged.h"

namespace qel::node::chunk {

using catalog_commit::Admission;
using staged::StagedChunk;

inline constexpr std::string_view kDeviceId = "local-0";

// A reader over one open, catalogued local chunk file.
class PinnedChunkReader {
 public:
  PinnedChunkReader(fs::Fd fd, qel::dfs::ChunkObject object, std::optional<CrcTable> table,
                    std::string sidecar_path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)),
        object_(std::move(object)),
        table_(std::move(table)),
        sidecar_path_(std::move(sidecar_path)),
        dev_(dev),
        ino_(ino) {}

  const qel::dfs::ChunkObject& object() const { return object_; }
  const std::optional<CrcTable>& crc_table() const { return table_; }
  const std::string& sidecar_path() const { return sidecar_path_; }
  int fd() const { return fd_.get(); }
  // Bytes at `offset`, unverified.
  qel_error::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Verifies the whole file; kind DataLoss on a mismatch.
  qel_error::Result<std::uint64_t> verify_full() const;

 private:
  fs::Fd fd_;
  qel::dfs::ChunkObject object_;
  std::optional<CrcTable> table_;
  std::string sidecar_path_;
  dev_t dev_;
  ino_t ino_;
};

enum class ScrubOutcomeKind : std::uint8_t { Verified, Quarantined, Skipped };
struct ScrubOutcome {
  ScrubOutcomeKind kind = ScrubOutcomeKind::Skipped;
  std::uint64_t bytes = 0;
};

// What a read-cache store did.
struct ReadCachePersist {
  std::vector<qel::dfs::CopyRecord> evicted;
  std::optional<qel::dfs::ReplicaAck> receipt;
};

class LocalChunkStore : public std::enable_shared_from_this<LocalChunkStore> {
 public:
  // Opens (creating when missing) the data directory and recovers it.
  static qel_error::Result<std::shared_ptr<LocalChunkStore>> open(
      const std::string& data_dir, std::string node_identity,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  qel_error::Result<qel::dfs::StorageDeviceDescriptor> device_descriptor() const;
  qel_error::Result<std::string> path_for_record(const LocalChunkRecord& record) const;

  qel_error::Result<PinnedChunkReader> open_cataloged(const std::string& chunk_id);
  qel_error::Result<PinnedChunkReader> open_verified(const std::string& chunk_id);
  qel_error::Result<PinnedChunkReader> open_for_range_reads(const std::string& chunk_id);
  qel_error::Result<PinnedChunkReader> open_receipt_reader(const qel::dfs::ChunkObject& object);
  qel_error::Status verify_crc_file(const std::string& path, const qel::dfs::ChunkObject& object,
                                    const CrcTable& table) const;

  qel_error::Status with_catalog_commit_queue(std::size_t n);
  void note_stop(std::chrono::steady_clock::time_point deadline);
  qel_error::Status shutdown_catalog_committer();

  // Persisting: one group commit for the batch; one ack per staged chunk.
  qel_error::Result<std::vector<qel::dfs::ReplicaAck>> persist_batch_kind(
      std::span<const StagedChunk> chunks, const qel::dfs::ReplicaTarget& target,
      std::uint64_t placement_revision, std::uint64_t placement_epoch,
      std::uint64_t read_cache_epoch);
  qel_error::Result<qel::dfs::ReplicaAck> persist(const StagedChunk& chunk,
                                                  const qel::dfs::ReplicaTarget& target,
                                                  std::uint64_t placement_revision,
                                                  std::uint64_t placement_epoch);

  // The committer side.
  qel_error::Result<Admission> admit_catalog(std::span<const StagedChunk> chunks);
  qel_error::Status observe_catalog_preparing(Admission& a, std::uint64_t bytes);
  qel_error::Result<std::uint64_t> commit_catalog(Admission& a,
                                                  std::vector<LocalChunkRecord> records);
  qel_error::Result<std::uint64_t> write_catalog_group(std::vector<LocalChunkRecord>& records,
                                                       bool exclusive);

  // Read-cache copies.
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

  // GC, quarantine and scrub.
  std::uint64_t gc_generation() const;
  qel_error::Result<std::vector<qel::dfs::ChunkObject>> gc_inventory();
  qel_error::Result<std::uint64_t> collect_generation(std::uint64_t generation,
                                                      const std::vector<std::string>& ids);
  qel_error::Status quarantine_if_invalid(const std::string& chunk_id);
  std::vector<LocalChunkRecord> quarantined_chunks() const;
  std::vector<std::string> scrub_batch(const std::optional<std::string>& after,
                                       std::size_t limit) const;
  std::optional<LocalChunkState> scrub_state(const std::string& chunk_id) const;
  qel_error::Result<ScrubOutcome> scrub_verify(const std::string& chunk_id);

  // Inspection.
  std::optional<LocalChunkRecord> record(const std::string& chunk_id) const;
  std::uint64_t catalog_revision() const;
  std::size_t record_count() const;
  std::uint64_t device_epoch() const { return device_epoch_; }
  const std::string& node_identity() const { return node_identity_; }
  const std::string& data_dir() const { return data_dir_; }
  const std::string& chunks_dir() const { return chunks_dir_; }
  catalog_commit::CommitterStats committer_stats() const { return committer_->stats(); }

  LocalChunkStore(std::string data_dir, std::string node_identity, std::uint64_t epoch,
                  fs::Fd dir_fd, catalog::LocalCatalog catalog,
                  std::shared_ptr<const qel::clock::Clock> clock);

 private:
  qel_error::Status recover();
  qel_error::Result<std::vector<qel::dfs::ReplicaAck>> persist_admitted(
      Admission& admission, std::span<const StagedChunk> chunks,
      const qel::dfs::ReplicaTarget& target, std::uint64_t placement_revision,
      std::uint64_t placement_epoch, std::uint64_t read_cache_epoch);
  qel_error::Result<Admission> admit_one(const std::string& chunk_id);
  qel_error::Status commit_cache_sync(std::vector<LocalChunkRecord> records,
                                      std::vector<std::string> removed,
                                      std::vector<ReadCacheIntent> updates,
                                      std::vector<ReadCacheIntent> acks);
  qel_error::Status verify_record_file(const LocalChunkRecord& record) const;

  const std::string data_dir_;
  const std::string node_identity_;
  const std::string chunks_dir_;
  const std::string staging_dir_;
  const std::string outboards_dir_;
  const std::string wal_path_;
  const std::uint64_t device_epoch_;
  fs::Fd dir_fd_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  mutable std::mutex catalog_mu_;
  catalog::LocalCatalog catalog_;
  std::shared_ptr<catalog_commit::CatalogCommitter> committer_;
  std::atomic<std::uint64_t> staging_sequence_{1};
  std::atomic<std::uint64_t> inventory_cursor_{0};
  std::mutex read_cache_mu_;
};

// The storage-opening step of the node assembly: the store of
// `node_data_dir`/"dfs" for this node, with the configured catalog commit
// queue bound (1 to 256). Fails as a whole.
qel_error::Result<std::shared_ptr<LocalChunkStore>> open_dfs_storage(
    const std::string& node_data_dir, std::string node_identity, std::size_t catalog_commit_queue,
    std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

}  // namespace qel::node::chunk
