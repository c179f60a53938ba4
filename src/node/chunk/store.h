// The local chunk store: the node's chunk copies on one storage device. One
// data directory ("chunks", "staging", "outboards", "device_epoch",
// "catalog.wal", "catalog.snapshot") bound to a device identity and epoch,
// the catalog behind one mutex, and the committer that serialises every
// catalog change. Opened once by the node assembly and then shared.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/config/types.h"
#include "src/dfs/chunk.h"
#include "src/dfs/copy.h"
#include "src/dfs/placement.h"
#include "src/node/chunk/catalog.h"
#include "src/node/chunk/catalog_commit.h"
#include "src/node/chunk/fs_util.h"
#include "src/node/chunk/outboard_budget.h"
#include "src/node/chunk/peer_reader.h"
#include "src/node/chunk/peer_serve.h"
#include "src/node/chunk/peer_server.h"
#include "src/node/chunk/reader.h"
#include "src/node/chunk/record.h"
#include "src/node/chunk/sidecar_install.h"
#include "src/node/chunk/staged.h"

namespace qel::node::chunk::store_part {
class Part;
class SealedWrites;
class VerifiedReads;
class ReadCacheCopies;
class StoreLifecycle;
class Scrub;
}  // namespace qel::node::chunk::store_part

namespace qel::node::chunk {

using catalog_commit::Admission;
using staged::StagedChunk;

inline constexpr std::string_view kDeviceId = "local-0";

using reader::PinnedChunkReader;
using ReaderRef = std::shared_ptr<PinnedChunkReader>;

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

// A façade: sealed writes, verified reads, read-cache copies, the copies'
// lifecycle and the scrub are parts it owns (`store_part.h`), peer serving
// its peer server; each operation below goes to one of them.
class LocalChunkStore : public std::enable_shared_from_this<LocalChunkStore> {
 public:
  // Opens (creating when missing) the data directory and recovers it.
  static qel_error::Result<std::shared_ptr<LocalChunkStore>> open(
      const std::string& data_dir, std::string node_identity,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  qel_error::Result<qel::dfs::StorageDeviceDescriptor> device_descriptor() const;
  // The file system of the data directory (statvfs of its open handle);
  // sizes that do not fit 32 bits are capped, a fragment size of 0 reads as
  // the block size. A failure is the I/O error of its errno.
  qel_error::Result<staged::StorageCapacity> storage_capacity() const;
  qel_error::Result<std::string> path_for_record(const LocalChunkRecord& record) const;

  // Readers hand out only verified bytes (CRC32C segments, the Bao outboard
  // of the sidecar, or a full scan that rebuilds it). `open_cataloged` checks
  // the record and opens the file; the others also verify in full first.
  qel_error::Result<ReaderRef> open_cataloged(const std::string& chunk_id);
  qel_error::Result<ReaderRef> open_verified(const std::string& chunk_id);
  qel_error::Result<ReaderRef> open_for_range_reads(const std::string& chunk_id);
  qel_error::Result<ReaderRef> open_receipt_reader(const qel::dfs::ChunkObject& object);
  qel_error::Status verify_crc_file(const std::string& path, const qel::dfs::ChunkObject& object,
                                    const CrcTable& table) const;

  // Attaches the data-path metrics its readers record into (catalog opens,
  // CRC32C segment reads, full scans); the first attach wins.
  void with_read_work_metrics(qel::node::metrics::ReadWorkMetrics metrics);
  qel_error::Status with_catalog_commit_queue(std::size_t n);
  // Replaces the store's own outboard budget with the node's, before the
  // store is shared (readers and the idle sidecar installer take the new one).
  qel_error::Status with_outboard_budget(std::shared_ptr<outboard::OutboardBudget> budget);
  const std::shared_ptr<outboard::OutboardBudget>& outboard_budget() const {
    return outboard_budget_;
  }
  const std::shared_ptr<reader::SidecarRepairLocks>& sidecar_locks() const {
    return sidecar_locks_;
  }
  sidecar_install::SidecarInstaller& sidecar_installer() { return *installer_; }
  // "outboards"/<sidecar name of the id>.
  std::string sidecar_path(const std::string& chunk_id) const;
  // Closes and stops the sidecar installer, installing what is queued until
  // the deadline.
  qel_error::Status shutdown_sidecar_installer(std::chrono::steady_clock::time_point deadline);

  // ---- serving verified ranges to peers ----
  // The store's peer server does the work; these operations hand over to
  // it. A server of peers reads through `peer_reader`, which keeps the store
  // alive. Every operation below blocks (file reads, verification, bounded
  // waits) and is meant for blocking-pool threads; any number may run at once.
  std::shared_ptr<peer_serve::PeerChunkReader> peer_reader();
  [[nodiscard]] qel_error::Result<peer_serve::PeerServeReadGuard> begin_peer_serve_read();
  [[nodiscard]] qel_error::Status ensure_peer_serve_open();
  [[nodiscard]] qel_error::Result<peer_serve::PeerReadReservation> reserve_peer_read_payload_until(
      std::uint64_t bytes, peer_serve::Deadline deadline);
  [[nodiscard]] qel_error::Result<peer_serve::PeerControlLease> reserve_peer_control_until(
      std::uint64_t bytes, peer_serve::Deadline deadline);
  void retire_observed_peer_resident(const peer_serve::ObjectRef& object);
  // Drops a chunk's resident object (its record changed or went away).
  void remove_peer_resident(const std::string& chunk_id);
  // 1..16 residents, 4..64 MiB payload; a wait of 0..50 ms. Only while
  // nothing is served or charged.
  [[nodiscard]] qel_error::Status with_peer_serve_config(std::uint64_t resident_objects,
                                                         std::uint64_t payload_bytes);
  [[nodiscard]] qel_error::Status with_peer_serve_wait(std::chrono::milliseconds wait);
  void close_peer_serve_admission();
  // Closes, then waits up to 10 s after the first close for the last reader,
  // flight, charge and budget reference to go.
  [[nodiscard]] qel_error::Status shutdown_peer_serve();

  // The verified bytes of one range of a local chunk.
  [[nodiscard]] qel_error::Result<peer_serve::PeerReadPayload> read_peer_range_until(
      const std::string& chunk_id, std::uint64_t offset, std::uint64_t length,
      peer_serve::Deadline deadline, qel::config::DfsReadCrcMode mode);
  // The table of a CRC32C chunk; nothing for a BLAKE3 chunk.
  [[nodiscard]] qel_error::Result<std::optional<CrcTable>> peer_crc32c_table(
      const std::string& chunk_id);
  [[nodiscard]] qel_error::Result<LocalChunkRecord> peer_catalog_record(
      const std::string& chunk_id);
  // A group stream of a whole BLAKE3 chunk, or nothing when the chunk is not
  // eligible or the resources are not there now (serve the exact range then).
  [[nodiscard]] qel_error::Result<std::optional<peer_serve::PeerGroupReader>>
  open_peer_group_stream_until(const std::string& chunk_id, std::uint64_t offset,
                               std::uint64_t length, peer_serve::Deadline deadline);

  const peer_serve::PeerPayloadBudget& peer_budget() const { return peers_->budget(); }
  const peer_serve::PeerServeEvents& peer_events() const { return peers_->events(); }
  using PeerServeCounts = peer_serve::PeerServer::Counts;
  PeerServeCounts peer_serve_counts() const { return peers_->counts(); }
  // Runs `step` under the catalog lock with the record of `chunk_id` (null
  // when absent): the peer server installs a verified object only while its
  // record still stands. `step` must not call back into the store.
  void with_catalog_record(const std::string& chunk_id,
                           const std::function<void(const LocalChunkRecord*)>& step) const;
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
  ~LocalChunkStore();

 private:
  friend class store_part::Part;

  const std::string data_dir_;
  const std::string node_identity_;
  const std::string chunks_dir_;
  const std::string staging_dir_;
  const std::string outboards_dir_;
  const std::string wal_path_;
  const std::uint64_t device_epoch_;
  fs::Fd dir_fd_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  mutable std::mutex metrics_mu_;
  std::optional<qel::node::metrics::ReadWorkMetrics> metrics_;  // under metrics_mu_
  mutable std::mutex catalog_mu_;
  catalog::LocalCatalog catalog_;
  std::shared_ptr<catalog_commit::CatalogCommitter> committer_;
  std::atomic<std::uint64_t> staging_sequence_{1};
  std::atomic<std::uint64_t> inventory_cursor_{0};
  std::mutex read_cache_mu_;

  std::shared_ptr<outboard::OutboardBudget> outboard_budget_;
  std::shared_ptr<reader::SidecarRepairLocks> sidecar_locks_;
  std::unique_ptr<sidecar_install::SidecarInstaller> installer_;

  // Peer serving (after clock_, which it takes). Lock order: catalog_mu_
  // before the server's peer-serve lock.
  std::unique_ptr<peer_serve::PeerServer> peers_;

  // The parts, over the state above (declared last, so built last and
  // destroyed first).
  std::unique_ptr<store_part::SealedWrites> writes_;
  std::unique_ptr<store_part::VerifiedReads> reads_;
  std::unique_ptr<store_part::ReadCacheCopies> read_cache_;
  std::unique_ptr<store_part::StoreLifecycle> lifecycle_;
  std::unique_ptr<store_part::Scrub> scrub_;
};

// The storage-opening step of the node assembly: the store of
// `node_data_dir`/"dfs" for this node, with the configured catalog commit
// queue bound (1 to 256). Fails as a whole.
qel_error::Result<std::shared_ptr<LocalChunkStore>> open_dfs_storage(
    const std::string& node_data_dir, std::string node_identity, std::size_t catalog_commit_queue,
    std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

}  // namespace qel::node::chunk
