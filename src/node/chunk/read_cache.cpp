// Read-cache copies: verified copies of chunks read from peers, bounded by
// the configured capacity (oldest evicted first), and the intents that
// announce them to the metadata server across restarts.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/node/chunk/fs_util.h"
#include "src/node/chunk/lifecycle.h"
#include "src/node/chunk/store.h"
#include "src/node/chunk/store_part.h"

namespace qel::node::chunk {
namespace {

using lifecycle::invalid;

// Bounds the chunk ids that can have a stored intent. Replacing the intent of an id already
// present is still allowed at the limit, so a full backlog does not block updates.
inline constexpr std::size_t kMaxIntents = 1024;
// Index entries looked at per persist, which bounds the time spent under the catalog mutex. If
// this many entries do not free enough room, nothing is evicted and the new copy is not cached.
inline constexpr std::size_t kEvictionWalk = 256;

// A missing file counts as removed, so a victim without a sidecar does not fail the eviction.
qel_error::Status remove_quietly(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(fs::last_error());
}

}  // namespace

// Takes everything but the operation id and node id from the record. The node epoch is the one the
// copy was bound to, not the current one, so a copy bound to an earlier epoch yields a different
// receipt after rebinding.
qel::dfs::ReplicaAck store_part::ReadCacheCopies::cache_receipt(const LocalChunkRecord& r,
                                                                std::string operation_id) const {
  qel::dfs::ReplicaAck a;
  a.operation_id = qel::dfs::OperationId(std::move(operation_id));
  a.chunk_id = r.chunk.id;
  a.node_id = node_identity_;
  a.device_id = r.device_id;
  a.node_epoch = r.read_cache_epoch;
  a.device_epoch = r.device_epoch;
  a.catalog_revision = r.catalog_revision;
  a.persisted_bytes = r.stored_length;
  a.verified_digest = r.stored_checksum;
  return a;
}

// Called with the catalog mutex and the exclusive admission held.
qel_error::Status store_part::ReadCacheCopies::commit_cache_sync(
    std::vector<LocalChunkRecord> records, std::vector<std::string> removed,
    std::vector<ReadCacheIntent> updates, std::vector<ReadCacheIntent> acks) {
  // The next revision would wrap to 0 and break the rising order of revisions.
  if (catalog_.revision == UINT64_MAX)
    return std::unexpected(invalid("catalog revision exhausted"));
  catalog::CatalogTxn txn;
  txn.revision = catalog_.revision + 1;
  // Records take the transaction's own revision before the checksum is computed, so the logged and
  // the in-memory record agree.
  for (auto& r : records) r.catalog_revision = txn.revision;
  txn.records = std::move(records);
  txn.removed = std::move(removed);
  txn.cache_updates = std::move(updates);
  txn.cache_acks = std::move(acks);
  txn.checksum = QEL_TRY(txn.expected_checksum());
  // The log append comes before any change in memory. If it fails, the catalog still shows the old
  // state and the error goes through the committer.
  if (auto a = catalog::append_catalog_txn_observed(wal_path_, txn); !a) {
    return std::unexpected(committer_->fail(a.error()));
  }
  // Peer residents of changed or removed records are let go.
  for (const auto& id : txn.removed) {
    catalog_.remove_record(id);
    remove_peer_resident(id);
  }
  for (auto& r : txn.records) {
    // The id must be used before the record is moved into the catalog on the next line.
    remove_peer_resident(r.id());
    catalog_.insert_record(std::move(r));
  }
  catalog_.apply_cache_sync(std::move(txn.cache_updates), std::move(txn.cache_acks));
  catalog_.revision = txn.revision;
  return {};
}

// Makes room first, then writes the copy through the normal batch persist, then builds the receipt
// from the resulting record. A result without a receipt and without an error means the chunk was
// not cached, which callers must expect.
qel_error::Result<ReadCachePersist> store_part::ReadCacheCopies::persist_read_cache(
    const StagedChunk& chunk, std::optional<std::uint64_t> node_epoch, std::uint64_t capacity) {
  std::uint64_t charge;
  if (__builtin_add_overflow(chunk.object.length, catalog::kReadCacheOverhead, &charge)) {
    return std::unexpected(invalid("read cache capacity overflow"));
  }
  ReadCachePersist out;
  // Checked before the epoch, so a node with the cache turned off gets an empty result and needs
  // no live epoch.
  if (capacity == 0 || capacity < charge) return out;
  if (!node_epoch || *node_epoch == 0) {
    return std::unexpected(invalid("read cache requires live node epoch"));
  }
  const std::string& id = chunk.object.id.str();
  // The id becomes a file name under the chunks directory, so it is checked before any path is
  // built from it.
  if (!safe_chunk_file_name(id)) {
    return std::unexpected(invalid("chunk id is not a valid immutable identity"));
  }
  // Held until the copy is persisted. The catalog lock is released after the room is computed, so
  // without this mutex two callers could both count the same free room and exceed the capacity.
  std::lock_guard admission_lock(read_cache_mu_);
  {
    // Outlives the catalog lock below, so the victims' files are also removed under this
    // admission. It ends with the block, before the new copy is persisted.
    auto admission = QEL_TRY(committer_->admit({}, UINT64_MAX));
    std::vector<LocalChunkRecord> victims;
    {
      std::lock_guard lock(catalog_mu_);
      auto existing = catalog_.records.find(id);
      // A durable record already serves this chunk, so no cached copy is made and nothing is
      // evicted for it.
      if (existing != catalog_.records.end() && !existing->second.is_read_cache()) return out;
      std::uint64_t needed = catalog_.read_cache_charge;
      // An existing cached copy is already part of the total, so its charge is not added twice.
      // With a capacity of 10 MiB and copies of 4 and 3 MiB, a new 4 MiB chunk needs 11 MiB plus
      // overheads; dropping the 4 MiB copy leaves 7 MiB plus overheads, which fits.
      if (existing == catalog_.records.end()) needed = sat_add(needed, charge);
      std::size_t walked = 0;
      for (const auto& [rev, victim_id] : catalog_.read_cache_order) {
        if (needed <= capacity || walked++ >= kEvictionWalk) break;
        // Evicting the chunk being persisted would remove the very copy the caller wants to keep.
        // The skipped entry still counts toward the walk limit.
        if (victim_id == id) continue;
        auto v = catalog_.records.find(victim_id);
        if (v == catalog_.records.end())
          return std::unexpected(invalid("cache catalog index disagrees"));
        victims.push_back(v->second);
        const std::uint64_t c = sat_add(v->second.stored_length, catalog::kReadCacheOverhead);
        needed = needed > c ? needed - c : 0;
      }
      // Evict only when that makes room.
      if (needed > capacity) return out;
      if (!victims.empty()) {
        std::vector<std::string> removed;
        for (const auto& v : victims) removed.push_back(v.id());
        // Records go before files. A crash between the two leaves files without a record, not
        // records that point at missing files.
        QEL_CHECK(commit_cache_sync({}, std::move(removed), {}, {}));
      }
    }
    for (const auto& v : victims) {
      // The victims are copies taken under the lock, because their catalog entries are gone by
      // now.
      out.evicted.push_back(QEL_TRY(qel::dfs::read_cache_copy(cache_receipt(v, "cache-evicted"))));
      QEL_CHECK(remove_quietly(fs::join(chunks_dir_, v.id())));
      QEL_CHECK(remove_quietly(sidecar_path(v.id())));
    }
    if (!victims.empty()) {
      // Makes the unlinks durable before the new copy is written.
      QEL_CHECK(fs::sync_dir(chunks_dir_));
      QEL_CHECK(fs::sync_dir(outboards_dir_));
    }
  }
  qel::dfs::ReplicaTarget target;
  target.node_id = node_identity_;
  target.node_epoch = *node_epoch;
  target.device = QEL_TRY(device_descriptor());
  target.device.catalog_revision = 0;
  QEL_CHECK(persist_batch_kind(std::span<const StagedChunk>(&chunk, 1), target, 0, 0, *node_epoch));
  // The lock was released in between, so the record is looked up again. A durable record carries
  // epoch 0 and therefore gets no receipt.
  if (auto r = record(id); r && r->read_cache_epoch == *node_epoch) {
    out.receipt = cache_receipt(*r, chunk.write_generation);
  }
  return out;
}

// Stores an intent only if its copy equals the one derived from the current record. False means
// there is no matching usable copy; true also covers an equal intent that was stored before, which
// costs no log write.
qel_error::Result<bool> store_part::ReadCacheCopies::track_read_cache(
    const ReadCacheIntent& intent) {
  auto admission = QEL_TRY(committer_->admit({}, UINT64_MAX));
  std::lock_guard lock(catalog_mu_);
  auto it = catalog_.records.find(intent.chunk_id());
  if (it == catalog_.records.end() || !it->second.is_read_cache() ||
      it->second.state == LocalChunkState::Quarantined) {
    return false;
  }
  auto copy = QEL_TRY(qel::dfs::read_cache_copy(cache_receipt(it->second, "observe")));
  if (!(copy == intent.copy)) return false;
  auto stored = catalog_.cache_intents.find(intent.chunk_id());
  if (stored != catalog_.cache_intents.end() && stored->second == intent) return true;
  if (catalog_.cache_intents.size() >= kMaxIntents && stored == catalog_.cache_intents.end()) {
    return qel_error::fail(qel_error::code::IO_CAPACITY,
                           "read cache reconciliation backlog is full");
  }
  QEL_CHECK(commit_cache_sync({}, {}, {intent}, {}));
  return true;
}

// Works in three steps: snapshot the intent and record under the lock, check the file without it,
// then lock again and compare before committing. An empty result means the copy can no longer be
// announced; the stored intent stays until acknowledge_cache_retirement removes it.
qel_error::Result<std::optional<ReadCacheIntent>>
store_part::ReadCacheCopies::refresh_read_cache_intent(const ReadCacheIntent& intent,
                                                       std::optional<std::uint64_t> node_epoch,
                                                       bool quick) {
  if (!node_epoch)
    return std::unexpected(invalid("cache reconciliation requires current node epoch"));
  auto changed = [] {
    return qel_error::fail(qel_error::code::NODE_DFS_STALE_HANDLE, "cache intent changed");
  };
  std::optional<LocalChunkRecord> rec;
  {
    std::lock_guard lock(catalog_mu_);
    auto stored = catalog_.cache_intents.find(intent.chunk_id());
    if (stored == catalog_.cache_intents.end() || !(stored->second == intent)) return changed();
    auto it = catalog_.records.find(intent.chunk_id());
    if (it != catalog_.records.end()) rec = it->second;
  }
  if (!rec || !rec->is_read_cache() || rec->state == LocalChunkState::Quarantined) {
    return std::optional<ReadCacheIntent>();
  }
  const std::string path = QEL_TRY(path_for_record(*rec));
  auto observed = QEL_TRY(qel::dfs::read_cache_copy(cache_receipt(*rec, "observe")));
  qel_error::Status check;
  // The quick check trusts type and size alone, and only while the record still yields the
  // announced copy. Otherwise the file goes through verify_record_file.
  if (quick && observed == intent.copy) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      check = std::unexpected(fs::last_error());
    } else if (!S_ISREG(st.st_mode) ||
               static_cast<std::uint64_t>(st.st_size) != rec->stored_length) {
      check = std::unexpected(lifecycle::corrupt(rec->id(), "cached file differs from its record"));
    }
  } else {
    check = verify_record_file(*rec);
  }
  if (!check) {
    const auto kind = check.error().kind();
    // A missing or corrupt file settles that the copy is lost. Other errors may pass, so they go
    // to the caller and do not count as a loss.
    if (kind == qel_error::ErrorKind::NotFound || kind == qel_error::ErrorKind::DataLoss) {
      return std::optional<ReadCacheIntent>();
    }
    return std::unexpected(check.error());
  }
  auto admission = QEL_TRY(committer_->admit({}, UINT64_MAX));
  std::lock_guard lock(catalog_mu_);
  auto stored = catalog_.cache_intents.find(intent.chunk_id());
  auto it = catalog_.records.find(intent.chunk_id());
  // The record may have been replaced while the file was checked without the lock. Each commit
  // here stamps a new revision on the records it writes, so comparing revisions detects that.
  if (stored == catalog_.cache_intents.end() || !(stored->second == intent) ||
      it == catalog_.records.end() || it->second.catalog_revision != rec->catalog_revision ||
      it->second.state != rec->state || it->second.read_cache_epoch != rec->read_cache_epoch) {
    return changed();
  }
  LocalChunkRecord current = it->second;
  std::vector<LocalChunkRecord> rewritten;
  if (current.read_cache_epoch != *node_epoch) {
    if (catalog_.revision == UINT64_MAX)
      return std::unexpected(invalid("catalog revision exhausted"));
    current.read_cache_epoch = *node_epoch;
    // The same value commit_cache_sync will stamp under this lock, so the receipt built below
    // describes the record as it will be stored.
    current.catalog_revision = catalog_.revision + 1;
    rewritten.push_back(current);
  }
  ReadCacheIntent fresh = intent;
  fresh.copy = QEL_TRY(qel::dfs::read_cache_copy(cache_receipt(current, "observe")));
  if (fresh == intent && rewritten.empty()) return std::optional<ReadCacheIntent>(fresh);
  // The rebound record and its intent go into one transaction, so a restart cannot find one
  // without the other.
  QEL_CHECK(commit_cache_sync(std::move(rewritten), {}, {fresh}, {}));
  return std::optional<ReadCacheIntent>(fresh);
}

// A missing or different intent is a success without effect. Repeated calls are harmless, and a
// late acknowledgement of an old intent cannot drop the newer one that replaced it.
qel_error::Status store_part::ReadCacheCopies::acknowledge_cache_retirement(
    const ReadCacheIntent& intent) {
  auto admission = QEL_TRY(committer_->admit({}, UINT64_MAX));
  std::lock_guard lock(catalog_mu_);
  auto stored = catalog_.cache_intents.find(intent.chunk_id());
  if (stored == catalog_.cache_intents.end() || !(stored->second == intent)) return {};
  return commit_cache_sync({}, {}, {}, {intent});
}

qel_error::Result<std::vector<ReadCacheIntent>> store_part::ReadCacheCopies::read_cache_intents()
    const {
  std::lock_guard lock(catalog_mu_);
  std::vector<ReadCacheIntent> out;
  for (const auto& [id, i] : catalog_.cache_intents) out.push_back(i);
  return out;
}

// Cached copies and records in another state, such as quarantined ones, do not count.
qel_error::Result<bool> store_part::ReadCacheCopies::has_durable_record(
    const std::string& chunk_id) const {
  std::lock_guard lock(catalog_mu_);
  auto it = catalog_.records.find(chunk_id);
  return it != catalog_.records.end() && it->second.state == LocalChunkState::Durable &&
         !it->second.is_read_cache();
}

}  // namespace qel::node::chunk
