/*
 * Checks stored chunk files against their recorded identity and marks records whose file proves
 * missing or bad. verify_fd does the hashing, and verify_file opens a path for it. Readers report
 * a suspect copy through CopyLifecycle::quarantine, which calls quarantine_if_invalid on the
 * store; that method verifies the file again and commits the new state to the catalog.
 * quarantined_chunks then lists such records.
 */
#include "src/node/chunk/lifecycle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include "lib/blake3/blake3.h"
#include "lib/crc/crc32c.h"
#include "lib/logging/logging.h"
#include "src/node/chunk/fs_util.h"
#include "src/node/chunk/store.h"
#include "src/node/chunk/store_part.h"

namespace qel::node::chunk::lifecycle {

qel_error::Error corrupt(std::string_view chunk_id, std::string_view reason) {
  return qel_error::Error::coded(
      qel_error::code::NODE_TRANSFER_CORRUPT_DATA,
      "local Chunk '" + std::string(chunk_id) + "' " + std::string(reason));
}

qel_error::Error invalid(std::string message) {
  return qel_error::Error::coded(qel_error::code::NODE_STORAGE_INVALID, std::move(message));
}

bool same_object(const qel::dfs::ChunkObject& a, const qel::dfs::ChunkObject& b) {
  return a.id == b.id && a.length == b.length && a.content_digest == b.content_digest;
}

// Other kinds, such as a permission error, say nothing about the stored bytes, so they must not
// lead to replacing a copy.
bool replaceable(const qel_error::Error& e) {
  return e.kind() == qel_error::ErrorKind::NotFound || e.kind() == qel_error::ErrorKind::DataLoss;
}

qel_error::Result<std::uint64_t> verify_fd(int fd, const qel::dfs::ChunkObject& object,
                                           const chunk_crc32c::CrcTable* table) {
  const std::string& id = object.id.str();
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(fs::last_error());
  if (static_cast<std::uint64_t>(st.st_size) != object.length) {
    return std::unexpected(corrupt(id, "file length differs from its identity"));
  }
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<std::uint8_t> buf(
      std::min<std::uint64_t>(std::max<std::uint64_t>(object.length, 1), kBlock));
  qel::blake3::Hasher hasher;
  std::uint64_t at = 0;
  while (at < object.length) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), object.length - at));
    // Reads follow segment boundaries here, because each checksum covers one segment. With
    // 32768-byte segments and a length of 98309, the reads start at 0, 32768, 65536 and 98304, and
    // the last takes 5 bytes.
    if (table) {
      want = static_cast<std::size_t>(
          std::min<std::uint64_t>(table->segment_bytes, object.length - at));
    }
    auto n = QEL_TRY(fs::pread_full(fd, std::span<std::uint8_t>(buf.data(), want), at));
    if (n != want) return std::unexpected(corrupt(id, "file ended before its identity's length"));
    if (table) {
      const std::size_t seg = static_cast<std::size_t>(at / table->segment_bytes);
      // The bound is tested before the lookup, so a table with too few checksums counts as a
      // mismatch instead of being read past its end.
      if (seg >= table->checksums.size() ||
          qel::crc::crc32c(buf.data(), n) != table->checksums[seg]) {
        return std::unexpected(corrupt(id, "CRC32C segment mismatch"));
      }
    } else {
      hasher.update(buf.data(), n);
    }
    at += n;
  }
  // An empty object skips the loop but still reaches this test, which compares the hash of no
  // bytes with its digest.
  if (!table && hasher.finalize() != object.content_digest.bytes) {
    return std::unexpected(corrupt(id, "BLAKE3 digest mismatch"));
  }
  return at;
}

qel_error::Status verify_file(const std::string& path, const qel::dfs::ChunkObject& object) {
  auto fd = QEL_TRY(fs::open_file(path, O_RDONLY));
  QEL_CHECK(verify_fd(fd.get(), object, nullptr));
  return {};
}

std::string_view trigger_name(QuarantineTrigger t) {
  static constexpr std::array<std::string_view, 10> kNames{
      "local_read",     "uncommitted_range_read", "verified_open",
      "catalog_open",   "peer_stream_group",      "peer_range_serve",
      "dfs_local_read", "uploaded_read_back",     "repair_source",
      "scrub"};
  // The enumerator value is the index, so the names and the enum must keep the same order and
  // count.
  return kNames[static_cast<std::size_t>(t)];
}

void CopyLifecycle::quarantine(LocalChunkStore& store, const std::string& chunk_id,
                               QuarantineTrigger trigger) {
  auto r = store.quarantine_if_invalid(chunk_id);
  if (!r) {
    qel_logging::correlated_logger().log(
        qel_logging::Level::Warn, "dfs.local_quarantine_failed",
        {{"error", r.error().display()}, {"trigger", trigger_name(trigger)}, {"chunk", chunk_id}});
  }
}

}  // namespace qel::node::chunk::lifecycle

namespace qel::node::chunk {

qel_error::Status store_part::StoreLifecycle::quarantine_if_invalid(const std::string& chunk_id) {
  auto admission = QEL_TRY(admit_one(chunk_id));
  std::optional<LocalChunkRecord> rec = record(chunk_id);
  // Unknown and already quarantined chunks succeed without work, so repeated reports commit
  // nothing new.
  if (!rec || rec->state == LocalChunkState::Quarantined) return {};
  auto v = verify_record_file(*rec);
  if (v) return {};  // never quarantined on suspicion alone
  // Only a missing or bad file justifies quarantine. Any other error, such as a failed read, goes
  // back to the caller and leaves the catalog as it was.
  if (v.error().kind() != qel_error::ErrorKind::NotFound &&
      v.error().kind() != qel_error::ErrorKind::DataLoss) {
    return std::unexpected(v.error());
  }
  rec->state = LocalChunkState::Quarantined;
  std::vector<LocalChunkRecord> records;
  records.push_back(std::move(*rec));
  QEL_CHECK(commit_catalog(admission, std::move(records)));
  admission.mark_confirmed();
  return {};
}

std::vector<LocalChunkRecord> store_part::StoreLifecycle::quarantined_chunks() const {
  std::vector<LocalChunkRecord> out;
  {
    // The records are copied under the lock, which is released before sorting.
    std::lock_guard lock(catalog_mu_);
    for (const auto& [id, r] : catalog_.records) {
      if (r.state == LocalChunkState::Quarantined) out.push_back(r);
    }
  }
  std::sort(out.begin(), out.end(), [](const LocalChunkRecord& a, const LocalChunkRecord& b) {
    // Order is by revision, then by id, so records sharing a revision come out the same way
    // whatever the map's order.
    return std::pair(a.catalog_revision, a.id()) < std::pair(b.catalog_revision, b.id());
  });
  return out;
}

}  // namespace qel::node::chunk
