/*
 * Reads byte ranges of one chunk file through an open descriptor and checks them against a CRC
 * table, an outboard or the digest of the whole body. A ranged read first tries the outboard, from
 * memory or from the sidecar file; when that is not usable it falls back to a full pass, which
 * takes the CRC path if a table is present. A full pass can rebuild the outboard and keep it for
 * later reads. The file's identity is compared before and after reading, so a change in between is
 * noticed. Output is filled before the checks finish, so its contents count only when the call
 * succeeds.
 */
#include "src/node/chunk/reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "lib/blake3/blake3.h"
#include "lib/crc/crc32c.h"
#include "src/node/chunk/lifecycle.h"
#include "src/node/chunk/outboard_file.h"

namespace qel::node::chunk::reader {
using qel::dfs::ChunkObject;
using qel::dfs::DigestAlgorithm;
using qel_error::Error;
using qel_error::Result;
using qel_error::Status;
namespace code = qel_error::code;

namespace {

// The CRC code finds a segment's index by shifting an offset right by 15, so this must stay 32768.
constexpr std::uint64_t kSegment = chunk_crc32c::kSegmentBytes;
constexpr std::size_t kScanBlock = 65536;

Error invalid(std::string m) { return Error::coded(code::NODE_STORAGE_INVALID, std::move(m)); }

// Reads exactly dst.size() bytes at `at`; a read of 0 bytes before the end is
// the corruption `short_detail`.
Status read_exact(int fd, std::uint64_t at, std::span<std::uint8_t> dst, const std::string& id,
                  const char* short_detail) {
  std::size_t done = 0;
  while (done < dst.size()) {
    // Can return fewer bytes than asked, hence the loop. It leaves the descriptor's file position
    // alone, so concurrent readers of one descriptor do not disturb each other.
    const ssize_t n =
        ::pread(fd, dst.data() + done, dst.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fs::os_error(errno));
    }
    if (n == 0) return std::unexpected(lifecycle::corrupt(id, short_detail));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The calling thread's segment buffer for partial-segment CRC reads: made
// once per thread and reused, never zeroed (every use fills what it reads).
std::uint8_t* segment_scratch() {
  // The buffer belongs to the thread, so its contents last only until the next partial-segment
  // read on the same thread.
  thread_local const std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kSegment]);
  return buf.get();
}

Result<struct stat> stat_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(fs::last_error());
  return st;
}

// Size and the two timestamps reveal a change in place, while device and inode tell files apart.
// The change time also moves when a writer sets the modification time back.
PeerFileIdentity identity_of(const struct stat& st) {
  return PeerFileIdentity{static_cast<std::int64_t>(st.st_dev),
                          static_cast<std::int64_t>(st.st_ino),
                          static_cast<std::int64_t>(st.st_size),
                          st.st_mtim.tv_sec,
                          st.st_mtim.tv_nsec,
                          st.st_ctim.tv_sec,
                          st.st_ctim.tv_nsec};
}

}  // namespace

Result<PeerFileIdentity> PeerFileIdentity::read(int fd) {
  const auto st = QEL_TRY(stat_fd(fd));
  return identity_of(st);
}

// Different paths can hash to the same mutex, which only costs waiting. For that reason a thread
// must not hold the locks of two paths at once.
std::mutex& SidecarRepairLocks::for_path(const std::string& path) {
  return locks_[std::hash<std::string>{}(path) % locks_.size()];
}

Status repair_sidecar_on_read(const std::string& path, const outboard::ChunkOutboard& ob,
                              SidecarRepairLocks& locks) {
  std::lock_guard lock(locks.for_path(path));
  auto same = outboard_file::outboard_file_matches(path, ob);
  // An equal sidecar is left alone. A failed comparison, like a difference, leads to a rewrite.
  if (same && *same) return {};
  return outboard_file::persist_outboard_file(path, ob);
}

Status check_crc_descriptor(const ChunkObject& object, const chunk_crc32c::CrcTable& table) {
  if (!chunk_crc32c::table_matches(object, table)) {
    return std::unexpected(lifecycle::corrupt(object.id.str(), "CRC descriptor identity differs"));
  }
  return {};
}

// Hashes the whole file once and copies the requested parts out on the way. The digest is known
// only at the end, so `out` may hold unverified bytes after an error. With nothing to deliver and
// no `verify_all`, it returns without reading or verifying.
Result<ScanResult> verified_ranges_into_building(int fd, const ChunkObject& object,
                                                 std::span<const ChunkReadRange> ranges,
                                                 std::span<std::uint8_t> out, bool verify_all,
                                                 std::optional<outboard::OutboardBuilder> builder) {
  const std::string& id = object.id.str();
  ScanResult res;
  res.lengths.resize(ranges.size());
  bool any = false;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const std::uint64_t d = outboard::delivered_length(ranges[i], object.length);
    std::uint64_t end;
    // Every range is checked against the buffer before the first read, so the copies in the scan
    // loop need no bounds checks.
    if (__builtin_add_overflow(ranges[i].output_offset, d, &end)) {
      return std::unexpected(invalid("verified Chunk output range overflow"));
    }
    if (end > out.size())
      return std::unexpected(invalid("verified Chunk output range exceeds buffer"));
    res.lengths[i] = d;
    any |= d > 0;
  }
  if (!any && !verify_all) return res;
  const auto st = QEL_TRY(stat_fd(fd));
  if (static_cast<std::uint64_t>(st.st_size) != object.length) {
    return std::unexpected(lifecycle::corrupt(id, "length mismatch"));
  }
  std::vector<std::uint8_t> block(kScanBlock);
  qel::blake3::Hasher plain;
  std::uint64_t at = 0;
  while (at < object.length) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kScanBlock, object.length - at));
    const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fs::os_error(errno));
    }
    if (n == 0) return std::unexpected(lifecycle::corrupt(id, "ended during verification"));
    const std::span<const std::uint8_t> got(block.data(), static_cast<std::size_t>(n));
    // The builder computes the root itself, so the body is hashed once, by one of the two.
    if (builder) {
      QEL_CHECK(builder->update(got));
    } else {
      plain.update(got);
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const std::uint64_t d = res.lengths[i];
      // Copies the overlap of this block with the range. For offset 100000 and length 50000, the
      // block at 65536 gives 100000 to 131072, so 31072 bytes go to the start of the output; the
      // block at 131072 gives the other 18928 bytes, placed right behind them.
      const std::uint64_t a = std::max(at, ranges[i].offset);
      const std::uint64_t b = std::min(at + got.size(), ranges[i].offset + d);
      if (d && a < b) {
        std::memcpy(out.data() + ranges[i].output_offset + (a - ranges[i].offset),
                    got.data() + (a - at), b - a);
      }
    }
    at += got.size();
  }
  // The loop stops at the expected length, so a file that grew would still hash correctly. Only a
  // second look at the size shows it.
  const auto st2 = QEL_TRY(stat_fd(fd));
  if (static_cast<std::uint64_t>(st2.st_size) != object.length) {
    return std::unexpected(lifecycle::corrupt(id, "length changed during verification"));
  }
  qel::dfs::ContentDigest digest;
  if (builder) {
    auto built = std::move(*builder).finish();
    if (!built) {
      // A root that differs from a trusted one is the digest mismatch of this scan.
      return std::unexpected(built.error());
    }
    digest = built->root;
    res.outboard = std::move(built->outboard);
  } else {
    digest.algorithm = DigestAlgorithm::Blake3;
    digest.bytes = plain.finalize();
  }
  if (digest.algorithm != object.content_digest.algorithm ||
      digest.bytes != object.content_digest.bytes) {
    return std::unexpected(lifecycle::corrupt(id, "digest mismatch"));
  }
  return res;
}

// Records the file's identity as the baseline for later reads. Readers that may repair the same
// sidecar must share `repair_locks`; without one the reader gets its own set, which excludes
// nobody else.
Result<std::shared_ptr<PinnedChunkReader>> PinnedChunkReader::open(
    fs::Fd fd, ChunkObject object, std::optional<chunk_crc32c::CrcTable> crc,
    std::string sidecar_path, std::shared_ptr<outboard::OutboardBudget> budget,
    std::shared_ptr<SidecarRepairLocks> repair_locks, bool verify_segments) {
  auto r = std::shared_ptr<PinnedChunkReader>(new PinnedChunkReader());
  r->pinned_identity_ = QEL_TRY(PeerFileIdentity::read(fd.get()));
  r->fd_ = std::move(fd);
  r->object_ = std::move(object);
  r->crc_ = std::move(crc);
  r->sidecar_path_ = std::move(sidecar_path);
  r->budget_ = std::move(budget);
  r->repair_locks_ =
      repair_locks ? std::move(repair_locks) : std::make_shared<SidecarRepairLocks>();
  r->verify_segments_ = verify_segments;
  return r;
}

bool PinnedChunkReader::has_resident_outboard() const {
  std::lock_guard lock(outboard_mu_);
  return outboard_ != nullptr;
}

// True only if the id itself encodes this length and digest. Outboards are neither loaded nor
// built for other objects, which therefore go to full_scan.
bool PinnedChunkReader::object_id_matches() const {
  if (object_.length > outboard::kMaxBody) return false;
  const auto parsed = ChunkObject::from_content_addressed_id(object_.id);
  return parsed && parsed->id == object_.id && parsed->length == object_.length &&
         parsed->content_digest == object_.content_digest;
}

// Needs only the segments that the ranges touch, not the whole body. Returns the delivered length
// of each range, 0 for one that delivers nothing.
Result<std::vector<std::uint64_t>> PinnedChunkReader::crc_ranges(
    std::span<const ChunkReadRange> ranges, std::span<std::uint8_t> out) const {
  if (!crc_) return std::unexpected(invalid("CRC descriptor missing"));
  const std::string& id = object_.id.str();
  const int fd = fd_.get();
  const auto st = QEL_TRY(stat_fd(fd));
  if (static_cast<std::uint64_t>(st.st_size) != object_.length) {
    return std::unexpected(lifecycle::corrupt(id, "CRC body length differs"));
  }
  // Taken from the same stat as the length check, so both describe one state of the file.
  const PeerFileIdentity start = identity_of(st);
  std::vector<std::uint64_t> lengths(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const std::uint64_t d = outboard::delivered_length(ranges[i], object_.length);
    std::uint64_t end;
    if (__builtin_add_overflow(ranges[i].output_offset, d, &end)) {
      return std::unexpected(invalid("CRC output overflow"));
    }
    if (end > out.size()) return std::unexpected(invalid("CRC output exceeds buffer"));
    lengths[i] = d;
  }
  std::uint8_t* scratch = nullptr;
  const auto mismatch = [&] {
    return std::unexpected(lifecycle::corrupt(id, "CRC32C segment mismatch"));
  };
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const std::uint64_t d = lengths[i];
    if (!d) continue;
    const std::uint64_t off = ranges[i].offset;
    const std::span<std::uint8_t> dst = out.subspan(ranges[i].output_offset, d);
    // With segment checks off, the bytes go straight to the output, and only the file's length and
    // identity are compared.
    if (!verify_segments_) {
      QEL_CHECK(read_exact(fd, off, dst, id, "short CRC body"));
      continue;
    }
    // The range consists of whole segments, the last of which may be the short one at the end of
    // the body, so it is read and checked in place. For a body of 100000, offset 65536 and length
    // 34464, the loop checks 32768 bytes against entry 2 and 1696 bytes against entry 3.
    if (off % kSegment == 0 && (d % kSegment == 0 || off + d == object_.length)) {
      QEL_CHECK(read_exact(fd, off, dst, id, "short CRC body"));
      for (std::uint64_t k = 0; k * kSegment < d; ++k) {
        const std::uint64_t n = std::min<std::uint64_t>(kSegment, d - k * kSegment);
        if (metrics_) metrics_->crc_read("storage_segments", n);
        if (qel::crc::crc32c(dst.data() + k * kSegment, n) != crc_->checksums[(off >> 15) + k])
          return mismatch();
      }
      continue;
    }
    if (!scratch) scratch = segment_scratch();
    // A checksum covers a whole segment, so each touched segment is read in full and only the
    // wanted part is copied. Offset 30000 with length 5000 touches segments 0 and 1, which give
    // 2768 and 2232 bytes. The length is not 0 here, so the subtraction cannot wrap.
    for (std::uint64_t s = off >> 15; s <= (off + d - 1) >> 15; ++s) {
      const std::uint64_t ss = s * kSegment;
      const std::uint64_t sl = std::min<std::uint64_t>(kSegment, object_.length - ss);
      QEL_CHECK(read_exact(fd, ss, std::span<std::uint8_t>(scratch, sl), id, "short CRC body"));
      if (metrics_) metrics_->crc_read("storage_segments", sl);
      if (qel::crc::crc32c(scratch, sl) != crc_->checksums[s]) return mismatch();
      const std::uint64_t a = std::max(ss, off);
      const std::uint64_t b = std::min(ss + sl, off + d);
      std::memcpy(dst.data() + (a - off), scratch + (a - ss), b - a);
    }
  }
  // Catches a file that was modified while its segments were being read, even if each one matched.
  const auto after = QEL_TRY(PeerFileIdentity::read(fd));
  if (!(after == start))
    return std::unexpected(lifecycle::corrupt(id, "CRC body identity changed"));
  return lengths;
}

// A null result means there is no usable outboard and the caller should scan. Only exhausted
// capacity is an error, because the caller then scans without building a new outboard.
Result<std::shared_ptr<outboard::ChunkOutboard>> PinnedChunkReader::load_outboard() {
  if (!object_id_matches()) return std::shared_ptr<outboard::ChunkOutboard>();
  // Held during the load, so concurrent readers wait and can use the outboard the first one kept.
  std::lock_guard lock(outboard_mu_);
  if (outboard_) return outboard_;
  auto loaded = outboard_file::load_outboard_file(sidecar_path_, object_, budget_);
  if (!loaded) {
    if (loaded.error().code() == code::IO_CAPACITY) return std::unexpected(loaded.error());
    return std::shared_ptr<outboard::ChunkOutboard>();
  }
  // Without a resident place the outboard serves this read only, and the next call loads the
  // sidecar again.
  if ((*loaded)->lease().try_mark_resident()) outboard_ = *loaded;
  return *loaded;
}

void PinnedChunkReader::remember_outboard(std::shared_ptr<outboard::ChunkOutboard> ob) {
  if (!ob) return;
  // The sidecar is derived data: a failed rewrite only costs a later scan.
  (void)repair_sidecar_on_read(sidecar_path_, *ob, *repair_locks_);
  // The sidecar is written before this point, so a refused place in memory still leaves a file for
  // load_outboard to find.
  if (!ob->lease().try_mark_resident()) return;
  std::lock_guard lock(outboard_mu_);
  outboard_ = std::move(ob);
}

Result<std::vector<std::uint64_t>> PinnedChunkReader::full_scan(
    std::span<const ChunkReadRange> ranges, std::span<std::uint8_t> out, bool verify_all,
    bool retain) {
  // With a CRC table `verify_all` and `retain` have no effect: just the given ranges are read, and
  // no outboard is built.
  if (crc_) return crc_ranges(ranges, out);
  full_scans_++;
  // Counted once whatever the outcome; bytes only for a completed pass.
  std::optional<qel::node::metrics::ScanWork> work;
  if (metrics_) work.emplace(*metrics_);
  const PeerFileIdentity start = QEL_TRY(PeerFileIdentity::read(fd_.get()));
  std::optional<outboard::OutboardBuilder> builder;
  // An outboard for a mismatched id would be useless, since load_outboard refuses such objects.
  if (retain && object_id_matches()) {
    builder.emplace(
        outboard::OutboardBuilder::create(object_.length, std::nullopt, nullptr, budget_));
  }
  auto scan = QEL_TRY(verified_ranges_into_building(fd_.get(), object_, ranges, out, verify_all,
                                                    std::move(builder)));
  if (work) {
    work->scanned(object_.length);
    for (auto n : scan.lengths) work->copied(n);
  }
  const PeerFileIdentity end = QEL_TRY(PeerFileIdentity::read(fd_.get()));
  if (!(end == start)) {
    return std::unexpected(
        lifecycle::corrupt(object_.id.str(), "identity changed during full verification"));
  }
  {
    std::lock_guard lock(identity_mu_);
    // The scan has just verified the body under this identity. Pinning it lets later reads use the
    // outboard again; otherwise one change to the file would force a full scan on every read.
    pinned_identity_ = start;
  }
  remember_outboard(std::move(scan.outboard));
  return std::move(scan.lengths);
}

// Tries the outboard and falls back to a full scan in two ways. `fall_back` rebuilds and keeps the
// outboard, for a missing or failed one; `capacity` scans without building, because the budget has
// just refused memory. Either way the caller gets the outcome of the scan, not the reason for it.
Result<std::vector<std::uint64_t>> PinnedChunkReader::read_or_full_scan(
    std::span<const ChunkReadRange> ranges, std::span<std::uint8_t> out, bool verify_all) {
  const auto fall_back = [&] { return full_scan(ranges, out, verify_all, true); };
  const auto capacity = [&] {
    bool wanted = verify_all;
    // A request that asks for no bytes and no verification would not cause a scan, so it is not
    // counted as a fallback.
    for (const auto& r : ranges) wanted |= r.length != 0 && r.offset < object_.length;
    if (wanted) budget_->events().range_fullscan_fallback++;
    return full_scan(ranges, out, verify_all, false);
  };
  auto current = PeerFileIdentity::read(fd_.get());
  if (!current) return fall_back();
  bool changed = false;
  {
    // Released before the scan, which pins the identity it verified under
    // the same lock.
    std::lock_guard lock(identity_mu_);
    changed = !(pinned_identity_ == *current);
  }
  if (changed) return fall_back();
  if (!object_id_matches()) return fall_back();
  auto work = budget_->reserve_range_work(ranges, object_.length);
  if (!work) return capacity();
  auto loaded = load_outboard();
  if (!loaded) {
    // Gives up the reserved work first, so it is not held through a scan of the whole body.
    work.reset();
    return capacity();
  }
  if (!*loaded) {
    work.reset();
    return fall_back();
  }
  outboard::OutboardReadWork stats;
  auto got = (*loaded)->read_ranges_into_with_reserved_work(fd_.get(), 0, object_, ranges, out,
                                                            std::move(work), stats);
  if (got) {
    auto again = PeerFileIdentity::read(fd_.get());
    // The bytes count only if the file kept its identity during the read. Otherwise control drops
    // past the branches to the reset and the scan.
    if (again && *again == *current) return got;
  } else if (got.error().code() == code::IO_CAPACITY) {
    return capacity();
  }
  {
    std::lock_guard lock(outboard_mu_);
    // The outboard or the file did not hold up, so the copy in memory must not serve the next
    // read.
    outboard_.reset();
  }
  return fall_back();
}

Result<std::uint64_t> PinnedChunkReader::verify_full_and_build() {
  if (crc_) {
    std::vector<std::uint8_t> buf(kSegment);
    // crc_ranges reads only what it is asked for, so the body is walked one segment at a time
    // through a single buffer. A body of 70000 bytes takes steps of 32768, 32768 and 4464.
    for (std::uint64_t at = 0; at < object_.length; at += kSegment) {
      const ChunkReadRange r{at, std::min<std::uint64_t>(kSegment, object_.length - at), 0};
      QEL_CHECK(crc_ranges(std::span(&r, 1), buf));
    }
    return object_.length;
  }
  // No range is wanted, so `verify_all` is what makes the scan read the body at all.
  QEL_CHECK(full_scan({}, {}, true, true));
  return object_.length;
}

Result<std::size_t> PinnedChunkReader::read_at(std::uint64_t offset, std::span<std::uint8_t> dst) {
  if (dst.empty() || offset >= object_.length) return std::size_t{0};
  const std::uint64_t n = std::min<std::uint64_t>(dst.size(), object_.length - offset);
  // Reads into a separate buffer, so `dst` stays untouched if the read or its verification fails.
  std::vector<std::uint8_t> buf(n);
  const ChunkReadRange r{offset, n, 0};
  QEL_CHECK(read_or_full_scan(std::span(&r, 1), buf, true));
  std::memcpy(dst.data(), buf.data(), n);
  return static_cast<std::size_t>(n);
}

}  // namespace qel::node::chunk::reader
