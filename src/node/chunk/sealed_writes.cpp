// Sealed chunk writes: the catalog admission and group commit, and the
// install of staged chunks as durable copies with one ack each.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "src/node/chunk/fs_util.h"
#include "src/node/chunk/lifecycle.h"
#include "src/node/chunk/store.h"
#include "src/node/chunk/store_part.h"

namespace qel::node::chunk {
namespace {

using lifecycle::invalid;
using lifecycle::replaceable;
using lifecycle::same_object;

// Staging name: the id with characters other than letters, digits and "-"
// replaced, a dot, the sequence number, ".tmp".
std::string staging_name(std::string_view id, std::uint64_t seq) {
  std::string out;
  out.reserve(id.size() + 24);
  for (char c : id) {
    // For id "a.b_c" and sequence number 7 the result is "a_b_c.7.tmp". Different ids can map to
    // the same text; the sequence number keeps their staging files apart.
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? c : '_');
  }
  out.push_back('.');
  out += std::to_string(seq);
  out += ".tmp";
  return out;
}

}  // namespace

// ---- committer side ----

qel_error::Result<Admission> store_part::SealedWrites::admit_catalog(
    std::span<const StagedChunk> chunks) {
  std::vector<std::string> ids;
  ids.reserve(chunks.size());
  // The estimate is 4096 plus 16 * (744 + device id length + 2 * id length) for each chunk. A
  // 70-character id adds 16 * 884 = 14,144 bytes, plus 16 for each character of the device id. The
  // sums saturate, so a huge batch cannot wrap round to a small estimate.
  std::uint64_t estimate = 4096;
  for (const auto& c : chunks) {
    ids.push_back(c.object.id.str());
    const std::uint64_t per =
        sat_mul(16, sat_add(744 + kDeviceId.size(), sat_mul(2, c.object.id.str().size())));
    estimate = sat_add(estimate, per);
  }
  return committer_->admit(std::move(ids), estimate);
}

// Uses the formula of admit_catalog for a single id, so a change to one record is charged like a
// batch of one chunk.
qel_error::Result<Admission> store_part::SealedWrites::admit_one(const std::string& chunk_id) {
  const std::uint64_t estimate =
      sat_add(sat_mul(16, sat_add(744 + kDeviceId.size(), sat_mul(2, chunk_id.size()))), 4096);
  return committer_->admit({chunk_id}, estimate);
}

qel_error::Status store_part::SealedWrites::observe_catalog_preparing(Admission& a,
                                                                      std::uint64_t bytes) {
  return committer_->observe_preparing(a, bytes);
}

qel_error::Result<std::uint64_t> store_part::SealedWrites::commit_catalog(
    Admission& a, std::vector<LocalChunkRecord> records) {
  // The committer calls this back with a group of records. They are passed by reference so that
  // write_catalog_group can hand them back when it fails before the append.
  auto writer = [this](std::vector<LocalChunkRecord>& recs, bool exclusive) {
    return write_catalog_group(recs, exclusive);
  };
  auto current = [this]() -> qel_error::Result<std::uint64_t> { return store_.catalog_revision(); };
  return committer_->commit(a, std::move(records), writer, current);
}

qel_error::Result<std::uint64_t> store_part::SealedWrites::write_catalog_group(
    std::vector<LocalChunkRecord>& records, bool exclusive) {
  // Runs as the single writer of the catalog: the log is appended first and the catalog in memory
  // changes only after that succeeded. A failure latched earlier is returned before anything is
  // written.
  if (auto f = committer_->latched()) return std::unexpected(*f);
  std::uint64_t base;
  {
    std::lock_guard lock(catalog_mu_);
    base = catalog_.revision;
  }
  // Adding one to the largest value would wrap to revision 0 and break the rising order.
  if (base == UINT64_MAX) return std::unexpected(invalid("local catalog revision exhausted"));
  const std::uint64_t revision = base + 1;
  // The whole group shares one new revision: with the catalog at 41, each record here is stamped
  // 42.
  for (auto& r : records) r.catalog_revision = revision;
  // Chunk files must be durable in their directory before the log names them.
  QEL_CHECK(fs::sync_dir(chunks_dir_));
  catalog::CatalogTxn txn;
  txn.revision = revision;
  txn.records = std::move(records);
  // The records were moved into the transaction. Both error returns before the append move them
  // back to the caller's vector; from the append on they stay with the transaction.
  auto restore = [&] { records = std::move(txn.records); };
  auto sum = txn.expected_checksum();
  if (!sum) {
    restore();
    return std::unexpected(sum.error());
  }
  txn.checksum = std::move(*sum);
  catalog::ControlCheck check = [this](std::uint64_t extra) {
    return committer_->check_control(extra);
  };
  // A group that is not exclusive must pass the control check with its records and checksum
  // counted, and the append gets the same check for what it needs on top. An exclusive group skips
  // both.
  if (!exclusive) {
    if (auto m = committer_->check_control(
            catalog_commit::CatalogCommitter::record_capacity(txn.records) +
            txn.checksum.capacity());
        !m) {
      restore();
      return std::unexpected(m.error());
    }
  }
  auto appended =
      catalog::append_catalog_txn_observed(wal_path_, txn, exclusive ? nullptr : &check);
  // Once the append has been tried, an error goes through the committer's fail() instead of being
  // returned alone, and the records are not restored.
  if (!appended) return std::unexpected(committer_->fail(appended.error()));
  std::lock_guard lock(catalog_mu_);
  // catalog_mu_ was free during the disk work, so the revision is compared with the one the
  // transaction was built on. A difference means another writer got in, and the group must not be
  // laid over its changes.
  if (catalog_.revision != base) {
    return std::unexpected(committer_->fail(invalid("catalog changed outside its single writer")));
  }
  // Records and revision change under one lock, so a reader holding catalog_mu_ sees both or
  // neither.
  for (auto& r : txn.records) catalog_.insert_record(std::move(r));
  catalog_.revision = revision;
  return revision;
}

// ---- persisting ----

qel_error::Result<qel::dfs::ReplicaAck> store_part::SealedWrites::persist(
    const StagedChunk& chunk, const qel::dfs::ReplicaTarget& target,
    std::uint64_t placement_revision, std::uint64_t placement_epoch) {
  // A batch of one; the last argument, read-cache epoch 0, makes it a durable copy.
  auto acks = QEL_TRY(persist_batch_kind(std::span<const StagedChunk>(&chunk, 1), target,
                                         placement_revision, placement_epoch, 0));
  if (acks.empty()) return std::unexpected(invalid("local batch finalize returned no ReplicaAck"));
  return acks.back();
}

qel_error::Result<std::vector<qel::dfs::ReplicaAck>> store_part::SealedWrites::persist_batch_kind(
    std::span<const StagedChunk> chunks, const qel::dfs::ReplicaTarget& target,
    std::uint64_t placement_revision, std::uint64_t placement_epoch,
    std::uint64_t read_cache_epoch) {
  if (target.node_id != node_identity_ || target.device.device_id != kDeviceId ||
      target.device.device_epoch != device_epoch_) {
    return std::unexpected(invalid("replica target does not identify this local chunk store"));
  }
  // Ids come from peers: refuse any that could name a path outside "chunks".
  for (const auto& c : chunks) {
    if (!safe_chunk_file_name(c.object.id.str())) {
      return std::unexpected(invalid("chunk id is not a valid immutable identity"));
    }
  }
  auto admission = QEL_TRY(admit_catalog(chunks));
  // All errors of persist_admitted come through here, so an admission that has not reached
  // mark_confirmed() is told why it failed, whichever step returned.
  auto result = persist_admitted(admission, chunks, target, placement_revision, placement_epoch,
                                 read_cache_epoch);
  if (!result) admission.fail_if_unconfirmed(result.error());
  return result;
}

qel_error::Result<std::vector<qel::dfs::ReplicaAck>> store_part::SealedWrites::persist_admitted(
    Admission& admission, std::span<const StagedChunk> chunks,
    const qel::dfs::ReplicaTarget& target, std::uint64_t placement_revision,
    std::uint64_t placement_epoch, std::uint64_t read_cache_epoch) {
  {
    std::lock_guard lock(catalog_mu_);
    // The placement was made against at least this catalog revision. With a floor of 12, a catalog
    // at 11 is refused and one at 12 passes.
    if (catalog_.revision < target.device.catalog_revision) {
      return std::unexpected(invalid("local catalog is older than the placement revision floor"));
    }
  }
  std::vector<LocalChunkRecord> new_records;
  std::unordered_set<std::string> installed;
  // Sums the memory held while the batch is prepared: the new records, the buckets and strings of
  // the id set, and the existing record if one was copied out. It is reported before and after
  // each install, as the sum grows with the batch.
  auto control_bytes = [&](const std::optional<LocalChunkRecord>& existing) {
    std::uint64_t n = catalog_commit::CatalogCommitter::record_capacity(new_records);
    n += installed.bucket_count() * 66;
    for (const auto& id : installed) n += id.capacity();
    if (existing) n += sizeof(LocalChunkRecord) + existing->id().capacity();
    return n;
  };
  for (const StagedChunk& c : chunks) {
    const std::string& id = c.object.id.str();
    // Reads the committed catalog. Records of this batch are not in it yet, so a second chunk with
    // the same id sees the same `existing` as the first; `installed` catches that repeat.
    std::optional<LocalChunkRecord> existing = record(id);
    QEL_CHECK(observe_catalog_preparing(admission, control_bytes(existing)));
    enum class Mode { Skip, Replace, Link, Promote } mode = Mode::Link;
    if (existing) {
      // This test comes first so that a read-cache install cannot reach Replace and overwrite the
      // file of a durable copy.
      if (read_cache_epoch != 0 && existing->read_cache_epoch == 0) {
        mode = Mode::Skip;
      } else if (!same_object(existing->chunk, c.object)) {
        return std::unexpected(invalid("immutable Chunk ID collides with another local record"));
      } else if (existing->state == LocalChunkState::Quarantined) {
        mode = Mode::Replace;
      } else {
        // The record alone is no proof of the bytes, so the file is verified before it is reused.
        // A replaceable error leads to a rewrite; another error ends the whole batch.
        auto v = verify_record_file(*existing);
        if (!v) {
          if (!replaceable(v.error())) return std::unexpected(v.error());
          mode = Mode::Replace;
        } else if (read_cache_epoch == 0 && existing->read_cache_epoch != 0) {
          // The file has just been verified and the same bytes serve both kinds of copy, so
          // turning a read-cache copy into a durable one changes only its record.
          mode = Mode::Promote;
        } else {
          mode = Mode::Skip;
        }
      }
    }
    if (mode == Mode::Skip) continue;
    if (mode == Mode::Promote) {
      // insert() reports false for an id already handled in this batch, which keeps a repeated
      // chunk from adding a second record.
      if (installed.insert(id).second) {
        LocalChunkRecord promoted = *existing;
        promoted.read_cache_epoch = 0;
        new_records.push_back(std::move(promoted));
      }
      continue;
    }
    // Write the body once, straight from the staged buffer, and sync it.
    const std::string staging =
        fs::join(staging_dir_, staging_name(id, staging_sequence_.fetch_add(1)));
    {
      // O_EXCL makes a leftover staging file of the same name an error instead of mixing with it.
      // The body is synced before it gets its final name, so that name does not appear for a
      // half-written body.
      auto fd = QEL_TRY(fs::open_file(staging, O_WRONLY | O_CREAT | O_EXCL));
      QEL_CHECK(fs::write_all(fd.get(), c.body.bytes()));
      QEL_CHECK(fs::fsync_fd(fd.get()));
    }
    const std::string final_path = fs::join(chunks_dir_, id);
    if (mode == Mode::Replace) {
      // rename() swaps the new body over the bad file in one step, so the path has no moment
      // without a file, and it uses up the staging name.
      if (::rename(staging.c_str(), final_path.c_str()) != 0)
        return std::unexpected(fs::last_error());
      admission.mark_installed();
    } else {
      bool linked = true;
      // link() fails with EEXIST where rename() would silently overwrite, so a file already at the
      // final path is noticed and checked first.
      if (::link(staging.c_str(), final_path.c_str()) != 0) {
        if (errno != EEXIST) return std::unexpected(fs::last_error());
        // An orphan of an earlier crash, or the same chunk twice in one
        // batch: kept when it holds exactly this chunk, else replaced by
        // the verified body just written (it has no record, so nothing
        // serves it).
        auto same = c.crc_table ? verify_crc_file(final_path, c.object, *c.crc_table)
                                : lifecycle::verify_file(final_path, c.object);
        if (!same) {
          if (::rename(staging.c_str(), final_path.c_str()) != 0)
            return std::unexpected(fs::last_error());
          // The rename took the staging name away, so the unlink below must be skipped or it would
          // fail with ENOENT.
          linked = false;
        }
      }
      // Marked before the unlink, so the admission knows that the file is in place even if
      // removing the staging name fails.
      admission.mark_installed();
      if (linked && ::unlink(staging.c_str()) != 0) return std::unexpected(fs::last_error());
    }
    if (installed.insert(id).second) {
      LocalChunkRecord r;
      r.chunk = c.object;
      // The encoding stays at its default, Raw, so the stored length and checksum are those of the
      // chunk itself. The state defaults to Durable, which also ends a quarantine; the revision is
      // stamped in write_catalog_group.
      r.stored_length = c.object.length;
      r.stored_checksum = c.object.content_digest;
      r.device_id = std::string(kDeviceId);
      r.device_epoch = device_epoch_;
      r.location.relative_path = "chunks/" + id;
      r.read_cache_epoch = read_cache_epoch;
      if (c.crc_table) r.segment_crc = *c.crc_table;
      new_records.push_back(std::move(r));
    }
    QEL_CHECK(observe_catalog_preparing(admission, control_bytes(std::nullopt)));
  }
  // All files are in place by now and their records go to the log together. If every chunk was
  // skipped the list is empty, and the acks carry the revision that the commit returns.
  const std::uint64_t revision = QEL_TRY(commit_catalog(admission, std::move(new_records)));
  admission.mark_confirmed();
  {
    // Sidecars are written in the background; what cannot be queued is
    // rebuilt by the first read that needs it.
    std::vector<sidecar_install::PersistedChunk> persisted;
    persisted.reserve(chunks.size());
    // Skipped chunks are passed on too, so a copy that was already present can still get its
    // sidecar.
    for (const StagedChunk& c : chunks) persisted.push_back({c.object, c.outboard});
    installer_->enqueue_batch(persisted);
  }
  std::vector<qel::dfs::ReplicaAck> acks;
  acks.reserve(chunks.size());
  // One ack for each staged chunk in input order, skipped and repeated ones included, all with the
  // revision of the one commit.
  for (const StagedChunk& c : chunks) {
    qel::dfs::ReplicaAck a;
    a.operation_id = qel::dfs::OperationId(c.write_generation);
    a.chunk_id = c.object.id;
    a.placement_revision = placement_revision;
    a.placement_epoch = placement_epoch;
    a.node_id = target.node_id;
    a.node_epoch = target.node_epoch;
    a.device_id = target.device.device_id;
    a.device_epoch = target.device.device_epoch;
    a.catalog_revision = revision;
    a.persisted_bytes = c.object.length;
    a.verified_digest = c.object.content_digest;
    acks.push_back(std::move(a));
  }
  return acks;
}

}  // namespace qel::node::chunk
