// Reads of local copies: the record's path, the checks of a copy against
// its identity, and the readers that hand out only verified bytes.
#include <fcntl.h>

#include "src/node/chunk/fs_util.h"
#include "src/node/chunk/lifecycle.h"
#include "src/node/chunk/store.h"
#include "src/node/chunk/store_part.h"

namespace qel::node::chunk {
namespace {

using lifecycle::corrupt;
using lifecycle::invalid;
using lifecycle::replaceable;
using lifecycle::same_object;

}  // namespace

// Builds the path from the chunk id and uses the record's stored path only as a cross-check. A
// record for id X must say exactly "chunks/X", and the id must also pass the file name check
// before it is joined to chunks_dir_.
qel_error::Result<std::string> store_part::VerifiedReads::path_for_record(
    const LocalChunkRecord& r) const {
  if (r.location.relative_path != "chunks/" + r.id()) {
    return std::unexpected(invalid("local chunk record has a non-canonical path"));
  }
  // Only the characters of immutable identities: no "/", no "..".
  if (!safe_chunk_file_name(r.id())) {
    return std::unexpected(invalid("local chunk record escapes the chunk directory"));
  }
  return fs::join(chunks_dir_, r.id());
}

qel_error::Status store_part::VerifiedReads::verify_crc_file(const std::string& path,
                                                             const qel::dfs::ChunkObject& object,
                                                             const CrcTable& table) const {
  // The table is checked against the object's identity before the file is opened, so a table
  // belonging to another chunk fails without any read of the body.
  if (!chunk_crc32c::table_matches(object, table)) {
    return std::unexpected(corrupt(object.id.str(), "CRC32C table does not prove the chunk"));
  }
  auto fd = QEL_TRY(fs::open_file(path, O_RDONLY));
  QEL_CHECK(lifecycle::verify_fd(fd.get(), object, &table));
  return {};
}

qel_error::Status store_part::VerifiedReads::verify_record_file(const LocalChunkRecord& r) const {
  const std::string path = QEL_TRY(path_for_record(r));
  // A record carrying segment checksums is verified through its table; one without is verified
  // against the object alone.
  if (r.segment_crc) return verify_crc_file(path, r.chunk, *r.segment_crc);
  return lifecycle::verify_file(path, r.chunk);
}

void store_part::VerifiedReads::with_read_work_metrics(
    qel::node::metrics::ReadWorkMetrics metrics) {
  std::lock_guard lock(metrics_mu_);
  // The first handle wins; later calls leave it in place.
  if (!metrics_) metrics_ = std::move(metrics);
}

// Opens a copy after checking its catalog entry and identity, but runs no whole-body scan itself.
// The other open methods start here and add what they need, so a check added here applies to them
// too.
qel_error::Result<ReaderRef> store_part::VerifiedReads::open_cataloged(
    const std::string& chunk_id) {
  std::optional<qel::node::metrics::ReadWorkMetrics> metrics;
  {
    // The handle is copied under the lock, so the file and catalog work below runs without holding
    // metrics_mu_.
    std::lock_guard lock(metrics_mu_);
    metrics = metrics_;
  }
  // Counted before the lookup, so opens that fail further down are included.
  if (metrics) metrics->read_check("catalog_open");
  std::optional<LocalChunkRecord> rec = record(chunk_id);
  if (!rec) return std::unexpected(invalid("local Chunk '" + chunk_id + "' is not cataloged"));
  if (rec->state == LocalChunkState::Quarantined) {
    return std::unexpected(corrupt(chunk_id, "local copy is quarantined"));
  }
  const std::string path = QEL_TRY(path_for_record(*rec));
  auto fd = fs::open_file(path, O_RDONLY);
  if (!fd) {
    // Only errors that replaceable accepts mark the copy quarantined; others leave its state
    // alone. The caller gets the open error in both cases.
    if (replaceable(fd.error())) {
      lifecycle::CopyLifecycle::quarantine(store_, chunk_id,
                                           lifecycle::QuarantineTrigger::CatalogOpen);
    }
    return std::unexpected(fd.error());
  }
  // When the id itself states an object, the catalog must agree with it. Ids from which no object
  // can be derived skip this comparison.
  if (auto stated = qel::dfs::ChunkObject::from_content_addressed_id(rec->chunk.id)) {
    if (!same_object(*stated, rec->chunk)) {
      return std::unexpected(corrupt(chunk_id, "catalog differs from content-addressed identity"));
    }
  }
  const bool crc =
      rec->chunk.content_digest.algorithm == qel::dfs::DigestAlgorithm::Crc32cSegmentsV1;
  // Rejects both mismatches: a CRC32C digest without a table, and a table beside another digest
  // algorithm.
  if (crc != rec->segment_crc.has_value()) {
    return std::unexpected(corrupt(chunk_id, "CRC32C format and checksum descriptor differ"));
  }
  if (rec->segment_crc) {
    // The count grows by 4 bytes per segment checksum: a 70000-byte chunk with three segments adds
    // 38 + 12 = 50.
    if (metrics) metrics->hash("crc_descriptor_hash", 38 + 4 * rec->segment_crc->checksums.size());
    QEL_CHECK(reader::check_crc_descriptor(rec->chunk, *rec->segment_crc));
  }
  // The open descriptor moves into the reader, so reads no longer depend on looking up the body's
  // path again.
  auto reader =
      QEL_TRY(PinnedChunkReader::open(std::move(*fd), rec->chunk, rec->segment_crc,
                                      sidecar_path(chunk_id), outboard_budget_, sidecar_locks_));
  reader->set_metrics(std::move(metrics));
  return reader;
}

namespace {

// Verifies the whole copy; a bad or vanished copy is quarantined.
qel_error::Status verify_opened(LocalChunkStore& store, const std::string& chunk_id,
                                PinnedChunkReader& reader) {
  if (auto v = reader.verify_full_and_build(); !v) {
    // Errors outside the replaceable group are returned without quarantine, so such a failure does
    // not condemn the copy.
    if (replaceable(v.error())) {
      lifecycle::CopyLifecycle::quarantine(store, chunk_id,
                                           lifecycle::QuarantineTrigger::VerifiedOpen);
    }
    return std::unexpected(v.error());
  }
  return {};
}

}  // namespace

// The full check finishes before the reader is returned; on failure the reader is dropped and the
// caller sees only the error.
qel_error::Result<ReaderRef> store_part::VerifiedReads::open_verified(const std::string& chunk_id) {
  auto reader = QEL_TRY(open_cataloged(chunk_id));
  QEL_CHECK(verify_opened(store_, chunk_id, *reader));
  return reader;
}

qel_error::Result<ReaderRef> store_part::VerifiedReads::open_for_range_reads(
    const std::string& chunk_id) {
  auto reader = QEL_TRY(open_cataloged(chunk_id));
  // A reader with a CRC32C table checks segments as they are read, so it is returned without a
  // scan. Other copies have the whole body verified first, as in open_verified.
  if (reader->crc_table()) return reader;
  QEL_CHECK(verify_opened(store_, chunk_id, *reader));
  return reader;
}

qel_error::Result<ReaderRef> store_part::VerifiedReads::open_receipt_reader(
    const qel::dfs::ChunkObject& object) {
  auto reader = QEL_TRY(open_cataloged(object.id.str()));
  // The lookup used only the id, so the remaining object fields are compared here. No full
  // verification is done for a receipt reader.
  if (!same_object(reader->object(), object)) {
    return std::unexpected(corrupt(object.id.str(), "catalog differs from native receipt object"));
  }
  return reader;
}

}  // namespace qel::node::chunk
