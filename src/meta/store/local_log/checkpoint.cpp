/*
 * Writes checkpoint images into the log's directory, reads them back with full verification, and
 * proves that a checkpoint's anchor lies on the retained WAL chain. image_header builds the header
 * bytes and the matching CheckpointRef together; the writer stores that header before the payload,
 * and the reader rebuilds it from the bytes read and compares. A new image goes through
 * checkpoint.tmp: a leftover is set aside, the disk budget checked, space reserved, the bytes
 * synced, and only then is the file renamed to a name carrying its digest. No state is kept
 * between calls beyond the directory itself.
 */
#include "src/meta/store/local_log/checkpoint.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "lib/blake3/blake3.h"
#include "lib/crc/crc32c.h"
#include "lib/logging/logging.h"
#include "src/meta/store/journal/errors.h"
#include "src/meta/store/journal/frame.h"
#include "src/meta/store/local_log/segment.h"
#include "src/meta/store/records/image.h"

namespace qel::meta::store::local_log {

using journal::full;
using journal::invalid_log;
using journal::LogTip;
using qel_error::Result;
using qel_error::Status;
namespace code = qel_error::code;

namespace {
constexpr std::string_view kImageContext = "qel.meta.checkpoint.v1";
constexpr std::uint64_t kReserve = 131072;

// Picks the names charged to the checkpoint budget. Set-aside temporaries count too, so evidence
// files use up the same disk and file limits as images.
bool counted(std::string_view n) {
  return starts_with(n, "checkpoint-") || n == "checkpoint.tmp" ||
         starts_with(n, "orphan-checkpoint") || starts_with(n, "orphan-CURRENT");
}

std::string hex(const Hash32& h) { return qel::blake3::to_hex(h); }

Result<ReadImage> read_image_unwrapped(const LogDir& dir, const StoreIdentity& identity,
                                       const CheckpointRef& ref, std::uint64_t image_bytes) {
  File f = QEL_TRY(dir.open_file(image_name(ref), false));
  const auto st = QEL_TRY(stat_file(f));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The format version is checked before any length, so an image of an unsupported version is
  // reported as such and not as a size mismatch. A file shorter than 6 bytes skips this and fails
  // the size comparison below.
  if (size >= 6) {
    std::uint8_t head[6];
    QEL_CHECK(read_exact(f, 0, head));
    if (std::memcmp(head, "QELC", 4) == 0) {
      QEL_CHECK(qel::format::check(qel::format::FormatId::MetaCheckpointFileHeader, "file",
                                   get_be16(head + 4)));
    }
  }
  // The bound comes before the resize below, so a ref with a huge length cannot drive the
  // allocation.
  if (ref.length > image_bytes || !S_ISREG(st.st_mode)) {
    return std::unexpected(invalid_log("checkpoint length outside declared bound"));
  }
  std::uint64_t total = 0;
  if (__builtin_add_overflow(ref.length, kImageHeader, &total)) {
    return std::unexpected(invalid_log("checkpoint length overflow"));
  }
  if (size != total)
    return std::unexpected(invalid_log("checkpoint length outside declared bound"));
  std::array<std::uint8_t, kImageHeader> stored{};
  QEL_CHECK(read_exact(f, 0, stored));
  // These 54 bytes are magic (4), version (2) and identity (48). Comparing them on their own gives
  // an image of another store its own error, before the payload is read.
  std::array<std::uint8_t, 54> expect{};
  std::memcpy(expect.data(), "QELC", 4);
  put_be16(expect.data() + 4, 1);
  put_identity(expect.data() + 6, identity);
  if (!std::equal(expect.begin(), expect.end(), stored.begin())) {
    return std::unexpected(invalid_log("checkpoint format/store/cluster/incarnation mismatch"));
  }
  ReadImage out;
  try {
    out.payload.resize(ref.length);
  } catch (const std::exception&) {
    return qel_error::fail(code::IO_OUT_OF_MEMORY, "checkpoint payload allocation");
  }
  QEL_CHECK(read_exact(f, kImageHeader, out.payload));
  // Rebuilding the header recomputes digest and CRC over the payload just read. Equality with the
  // stored bytes and with the ref then covers position, revision, length and both checksums at
  // once.
  const ImageHeader rebuilt = image_header(identity, LogTip{ref.anchor_sequence, ref.anchor_hash},
                                           ref.revision, out.payload);
  if (rebuilt.bytes != stored || !(rebuilt.ref == ref)) {
    return std::unexpected(invalid_log("checkpoint position/revision/length/hash/CRC mismatch"));
  }
  // The checksums only show that the bytes are those written; this decodes the payload and ties
  // the revision inside it to the one in the ref.
  const auto revision = QEL_TRY(records::StateImage::validate_encoded(out.payload, image_bytes));
  if (revision != ref.revision) {
    return std::unexpected(invalid_log("checkpoint header/business revision mismatch"));
  }
  out.anchor = LogTip{ref.anchor_sequence, ref.anchor_hash};
  return out;
}
}  // namespace

// The sequence is padded to 20 digits, enough for any 64-bit value, so names sort by sequence; the
// digest keeps apart images of the same anchor with different content.
std::string image_name(const CheckpointRef& ref) {
  return fmt::format("checkpoint-{:020}-{}.bin", ref.anchor_sequence, hex(ref.digest));
}

// Big-endian layout: magic at 0, version at 4, identity at 6, anchor sequence at 54, anchor hash
// at 62, revision at 94, payload length at 102, digest at 110 and CRC at 142. The order of the
// steps matters, as each checksum covers what was filled in before it.
ImageHeader image_header(const StoreIdentity& identity, const LogTip& anchor,
                         std::uint64_t revision, std::span<const std::uint8_t> payload) {
  ImageHeader h;
  std::uint8_t* b = h.bytes.data();
  std::memcpy(b, "QELC", 4);
  put_be16(b + 4, 1);
  put_identity(b + 6, identity);
  put_be64(b + 54, anchor.sequence);
  std::copy(anchor.hash.begin(), anchor.hash.end(), b + 62);
  put_be64(b + 94, revision);
  put_be64(b + 102, payload.size());
  qel::blake3::Hasher hs;
  hs.update(kImageContext);
  // Only the first 110 bytes are hashed, because the digest itself is stored right behind them.
  hs.update(b, 110);
  hs.update(payload);
  const Hash32 digest = hs.finalize();
  std::copy(digest.begin(), digest.end(), b + 110);
  // The CRC covers 142 bytes, so it includes the digest, and then continues over the payload.
  std::uint32_t crc = qel::crc::crc32c(b, 142);
  // ISA-L takes an int length: feed large payloads in pieces.
  for (std::size_t off = 0; off < payload.size();) {
    // A payload of 2.5 GiB takes three steps: 1 GiB, 1 GiB and 0.5 GiB.
    const std::size_t n = std::min<std::size_t>(payload.size() - off, 1u << 30);
    crc = qel::crc::crc32c_extend(crc, payload.data() + off, n);
    off += n;
  }
  put_be32(b + 142, crc);
  h.ref = CheckpointRef{anchor.sequence, anchor.hash, revision, payload.size(), digest};
  return h;
}

Result<ReadImage> read_image(const LogDir& dir, const StoreIdentity& identity,
                             const CheckpointRef& ref, std::uint64_t image_bytes) {
  auto r = read_image_unwrapped(dir, identity, ref, image_bytes);
  if (!r) {
    return std::unexpected(journal::log_context(
        std::move(r).error(), fmt::format("{} sequence {}", image_name(ref), ref.anchor_sequence)));
  }
  return r;
}

Status reserve_file(const LogDir& dir, const File& f, std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(full("checkpoint file reservation overflow"));
  }
  return dir.ops().allocate(f, length);
}

// Checks that the files already present, the planned extra ones and a fixed reserve of kReserve
// bytes and two files fit the limits. It reserves nothing itself; a total equal to a limit still
// passes.
Status checkpoint_budget(const LogDir& dir, std::uint64_t extra_bytes, std::uint64_t extra_files,
                         const LocalCheckpointLimits& limits) {
  // The right side wraps to 2^64 - 131072, so the largest extra_bytes let through gives a charge
  // of 2^64 - 1 and the addition below cannot overflow.
  if (extra_bytes >= 0ull - kReserve)
    return std::unexpected(full("checkpoint disk charge overflow"));
  if (extra_files >= 0ull - 2) return std::unexpected(full("checkpoint file count overflow"));
  std::uint64_t charge = extra_bytes + kReserve;
  std::uint64_t count = extra_files + 2;
  for (const auto& n : QEL_TRY(dir.list())) {
    if (!counted(n)) continue;
    auto st = QEL_TRY(dir.examine(n));
    // An entry that vanished after the listing fails the check instead of being skipped.
    if (!st) return std::unexpected(qel_error::Error::from_errno(ENOENT));
    if (!S_ISREG(st->st_mode))
      return std::unexpected(invalid_log("checkpoint entry is not regular file"));
    if (__builtin_add_overflow(charge, static_cast<std::uint64_t>(st->st_size), &charge)) {
      return std::unexpected(full("checkpoint disk charge overflow"));
    }
    if (__builtin_add_overflow(count, 1, &count)) {
      return std::unexpected(full("checkpoint file count overflow"));
    }
  }
  if (limits.disk_bytes < charge || limits.file_count < count) {
    return std::unexpected(
        full("checkpoint disk/file reservation exceeded; old recovery chain retained"));
  }
  return {};
}

// Clears a leftover temporary out of the way by renaming it after its content's digest, or
// removing it when it cannot be kept. Without a leftover it succeeds and does nothing.
Status quarantine_checkpoint_tmp(const LogDir& dir, std::string_view name,
                                 const LocalCheckpointLimits& limits) {
  auto st = QEL_TRY(dir.examine(name));
  if (!st) return {};
  if (!S_ISREG(st->st_mode)) {
    return std::unexpected(invalid_log("checkpoint temporary is not a regular file"));
  }
  File f = QEL_TRY(dir.open_file(name, false));
  const auto fst = QEL_TRY(stat_file(f));
  const std::uint64_t bound =
      name == "CURRENT.tmp" ? kCurrentFileMax : limits.image_bytes + kImageHeader;
  const auto size = static_cast<std::uint64_t>(fst.st_size);
  // The size is checked before hashing, which bounds the read; a larger file is left in place and
  // reported.
  if (size > bound || !S_ISREG(fst.st_mode)) {
    return std::unexpected(invalid_log("checkpoint temporary file outside evidence bound"));
  }
  qel::blake3::Hasher h;
  std::vector<std::uint8_t> buf(8192);
  for (std::uint64_t off = 0;;) {
    const std::size_t n = QEL_TRY(read_some(f, off, buf));
    if (n == 0) break;
    h.update(buf.data(), n);
    off += n;
  }
  const std::string digest = hex(h.finalize());
  const std::string target = fmt::format("orphan-{}-{}", name, digest);
  std::uint64_t slots = 0;
  // Both kinds of temporary share the two slots, since every name starting with orphan- counts.
  for (const auto& n : QEL_TRY(dir.list())) slots += starts_with(n, "orphan-") ? 1 : 0;
  const bool exists = QEL_TRY(dir.examine(target)).has_value();
  if (exists || slots >= 2) {
    // A temporary becomes part of the log only by its rename, so a leftover
    // one never holds acknowledged data. Once the evidence slots are full
    // (or its twin already fills one) it is dropped rather than left to
    // refuse every later manifest write, which would keep the log from
    // opening after the third interrupted write.
    f.close();
    QEL_LOG(qel_logging::Level::Warn, "Meta log temporary discarded", {"name", name},
            {"blake3", digest});
    QEL_CHECK(dir.remove(name));
    return dir.sync_dir();
  }
  QEL_CHECK(dir.rename(name, target));
  return dir.sync_dir();
}

Status write_checkpoint_image(const LogDir& dir, const StoreIdentity& identity,
                              const ImageHeader& header, std::span<const std::uint8_t> payload,
                              const LocalCheckpointLimits& limits) {
  QEL_CHECK(quarantine_checkpoint_tmp(dir, "checkpoint.tmp", limits));
  const std::string target = image_name(header.ref);
  const bool exists = QEL_TRY(dir.examine(target)).has_value();
  const std::uint64_t length = header.ref.length;
  // The name holds the digest, so an existing target should be this very image. It is verified in
  // full rather than trusted by name, and nothing is written again.
  if (exists) {
    QEL_CHECK(checkpoint_budget(dir, 0, 0, limits));
    QEL_CHECK(read_image(dir, identity, header.ref, limits.image_bytes));
    File f = QEL_TRY(dir.open_file(target, false));
    return dir.ops().sync(f, SyncKind::Full);
  }
  // Keeps length + kImageHeader from wrapping before it is passed to the budget check.
  if (length > (0ull - kReserve) - kImageHeader) {
    return std::unexpected(full("checkpoint disk charge overflow"));
  }
  QEL_CHECK(checkpoint_budget(dir, length + kImageHeader, 1, limits));
  File f = QEL_TRY(dir.open_file("checkpoint.tmp", true));
  QEL_CHECK(reserve_file(dir, f, length + kImageHeader));
  QEL_CHECK(dir.ops().write(f, 0, header.bytes));
  QEL_CHECK(dir.ops().write(f, kImageHeader, payload));
  // The content must be durable before the rename, or a crash could leave the final name on a
  // partial image.
  QEL_CHECK(dir.ops().sync(f, SyncKind::Full));
  QEL_CHECK(dir.rename("checkpoint.tmp", target));
  return dir.sync_dir();
}

// Replays frames from the first segment's base, carrying position, hash and revision along, until
// the anchor's sequence is reached. An anchor equal to that base needs no file read.
Status verify_anchor(const LogDir& dir, const StoreIdentity& identity, std::uint64_t record_bytes,
                     const std::vector<SegmentRef>& segments, const LogTip& anchor,
                     std::uint64_t revision) {
  if (segments.empty()) return std::unexpected(invalid_log("missing anchor segments"));
  LogTip pos{segments.front().base_sequence, segments.front().base_hash};
  std::uint64_t rev = segments.front().base_revision;
  if (anchor.sequence < pos.sequence) {
    return std::unexpected(invalid_log("checkpoint anchor before retained chain"));
  }
  for (const SegmentRef& seg : segments) {
    if (pos.sequence >= anchor.sequence) break;
    if (seg.base_sequence != pos.sequence || seg.base_hash != pos.hash ||
        seg.base_revision != rev) {
      return std::unexpected(invalid_log("checkpoint anchor segment discontinuity"));
    }
    File f = QEL_TRY(dir.open_file(QEL_TRY(wal_name(seg.base_sequence)), false));
    const Tail declared = QEL_TRY(header(f, identity, seg.base_sequence, seg.base_hash));
    // Bytes past this end are ignored even when the file is longer.
    const std::uint64_t end = seg.seal ? seg.seal->position : declared.position;
    const auto st = QEL_TRY(stat_file(f));
    if (static_cast<std::uint64_t>(st.st_size) < end) {
      return std::unexpected(invalid_log("checkpoint anchor segment truncated"));
    }
    std::uint64_t off = kSegmentHeader;
    std::vector<std::uint8_t> frame;
    while (pos.sequence < anchor.sequence && off < end) {
      if (end - off < 8) return std::unexpected(invalid_log("checkpoint anchor beyond WAL prefix"));
      std::uint8_t prefix[8];
      QEL_CHECK(read_exact(f, off, prefix));
      const std::uint64_t len = get_be32(prefix);
      // The length field excludes 8 bytes of the frame: a value of 32, the smallest accepted,
      // means 40 bytes on disk.
      if (len < 32 || len + 8 > record_bytes) {
        return std::unexpected(invalid_log("frame length outside record bound"));
      }
      if (len + 8 > end - off) {
        return std::unexpected(invalid_log("checkpoint anchor inside incomplete frame"));
      }
      try {
        frame.resize(len + 8);
      } catch (const std::exception&) {
        return qel_error::fail(code::IO_OUT_OF_MEMORY, "checkpoint anchor frame allocation");
      }
      QEL_CHECK(read_exact(f, off, frame));
      // Decoding against pos ties each frame to its predecessor's sequence and hash, so a frame
      // from elsewhere cannot be counted.
      auto d = QEL_TRY(journal::decode_frame(identity, pos, frame, record_bytes));
      if (d.record.start_revision() != rev) {
        return std::unexpected(invalid_log("checkpoint anchor business revision gap"));
      }
      pos = d.tip;
      rev = d.record.end_revision();
      off += len + 8;
    }
  }
  // A chain that ends too early leaves pos short of the anchor and fails here as well.
  if (!(pos == anchor) || rev != revision) {
    return std::unexpected(
        invalid_log("checkpoint covered position/hash/revision does not match WAL"));
  }
  return {};
}

}  // namespace qel::meta::store::local_log
