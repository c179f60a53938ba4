/*
 * Builds and checks the header of a write-ahead segment, and limits the space that segments and
 * saved tails may take. The first 256 bytes tie a file to one store identity and one base, and
 * never vary for that pair; two 64-byte slots after them declare how far the log reaches. A tail
 * goes out through tail_bytes and comes back through parse_tail, and header picks the newer of the
 * two slots. Nothing is kept between calls, and a doubtful state is returned as an error rather
 * than repaired.
 */
#include "src/meta/store/local_log/segment.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <limits>

#include "lib/blake3/blake3.h"
#include "lib/crc/crc32c.h"
#include "src/meta/store/journal/errors.h"
#include "src/meta/store/local_log/local_log.h"

namespace qel::meta::store::local_log {

using journal::full;
using journal::invalid_log;
using qel_error::Result;
using qel_error::Status;
namespace code = qel_error::code;

// The name carries the first sequence after the base, so base 0 gives
// wal-00000000000000000001.log. Twenty digits fit the largest 64-bit value, which keeps name order
// equal to sequence order. The largest base is refused because adding 1 would wrap to 0.
Result<std::string> wal_name(std::uint64_t base_sequence) {
  if (base_sequence == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(invalid_log("segment sequence exhausted"));
  }
  return fmt::format("wal-{:020}.log", base_sequence + 1);
}

// Layout: magic at 0, format number at 4, 48 identity bytes at 6, base sequence at 54, base hash
// at 62, digest at 94, CRC at 126. The remaining bytes stay zero, and header compares them too.
std::array<std::uint8_t, 256> static_header(const StoreIdentity& identity,
                                            std::uint64_t base_sequence, const Hash32& base_hash) {
  std::array<std::uint8_t, 256> h{};
  std::memcpy(h.data(), "QELW", 4);
  put_be16(h.data() + 4, 1);
  put_identity(h.data() + 6, identity);
  put_be64(h.data() + 54, base_sequence);
  std::copy(base_hash.begin(), base_hash.end(), h.begin() + 62);
  const Hash32 d = blake3_of(std::span<const std::uint8_t>(h.data(), 94));
  std::copy(d.begin(), d.end(), h.begin() + 94);
  // The CRC covers the digest as well, so it has to be computed after the digest is in place.
  put_be32(h.data() + 126, qel::crc::crc32c(h.data(), 126));
  return h;
}

std::vector<std::uint8_t> new_segment_header(const StoreIdentity& identity,
                                             std::uint64_t base_sequence, const Hash32& base_hash) {
  std::vector<std::uint8_t> h(kSegmentHeader, 0);
  const auto s = static_header(identity, base_sequence, base_hash);
  std::copy(s.begin(), s.end(), h.begin());
  // Generation 0 is even and so belongs in slot 0, as in write_tail; slot 1 stays zero and reads
  // as empty. A tail at the base sequence must carry the base hash and position 4096, or header
  // rejects the segment.
  const auto t = tail_bytes(Tail{0, base_sequence, kSegmentHeader, base_hash});
  std::copy(t.begin(), t.end(), h.begin() + kTailSlot0);
  return h;
}

// Layout: generation at 0, sequence at 8, position at 16, hash at 24, four zero bytes at 56, and
// at 60 the CRC of everything before it. parse_tail relies on the same offsets.
std::array<std::uint8_t, 64> tail_bytes(const Tail& t) {
  std::array<std::uint8_t, 64> b{};
  put_be64(b.data(), t.generation);
  put_be64(b.data() + 8, t.sequence);
  put_be64(b.data() + 16, t.position);
  std::copy(t.hash.begin(), t.hash.end(), b.begin() + 24);
  put_be32(b.data() + 60, qel::crc::crc32c(b.data(), 60));
  return b;
}

Result<std::optional<Tail>> parse_tail(std::span<const std::uint8_t> slot) {
  // Tested before the CRC because an unwritten slot is a normal state. A valid tail cannot look
  // like this, since its position is at least 4096.
  if (std::all_of(slot.begin(), slot.end(), [](std::uint8_t b) { return b == 0; })) {
    return std::optional<Tail>();
  }
  if (get_be32(slot.data() + 56) != 0 ||
      get_be32(slot.data() + 60) != qel::crc::crc32c(slot.data(), 60)) {
    return std::unexpected(
        invalid_log("WAL declared tail CRC/format; ambiguous tail is not discarded"));
  }
  Tail t;
  t.generation = get_be64(slot.data());
  t.sequence = get_be64(slot.data() + 8);
  t.position = get_be64(slot.data() + 16);
  std::copy(slot.begin() + 24, slot.begin() + 56, t.hash.begin());
  // Positions count from the start of the file, so none can fall inside the header. Sequence 0
  // means nothing is logged yet, which leaves only the header's end and the zero hash as valid
  // values.
  if (t.position < kSegmentHeader ||
      (t.sequence == 0 && (t.position != kSegmentHeader || t.hash != Hash32{}))) {
    return std::unexpected(invalid_log("WAL declared tail position"));
  }
  return std::optional<Tail>(t);
}

// Generation 7 goes to slot 1 and leaves generation 6 intact in slot 0. This holds only if callers
// raise the generation by one each time. Syncing is left to the caller.
Status write_tail(FileOps& ops, const File& f, const Tail& t) {
  const auto b = tail_bytes(t);
  return ops.write(f, t.generation % 2 == 0 ? kTailSlot0 : kTailSlot1, b);
}

Result<Tail> header(const File& f, const StoreIdentity& identity, std::uint64_t base_sequence,
                    const Hash32& base_hash) {
  std::vector<std::uint8_t> h(kSegmentHeader);
  QEL_CHECK(read_exact(f, 0, h));
  const std::string name = QEL_TRY(wal_name(base_sequence));
  QEL_CHECK(check_tagged_header(qel::format::FormatId::MetaWalSegmentHeader, "QELW", name, h));
  // Rebuilding the fixed part and comparing it whole checks identity, base, digest and CRC at
  // once. Bytes from 384, the end of slot 1, must still be zero.
  const auto expected = static_header(identity, base_sequence, base_hash);
  const bool zeros = std::all_of(h.begin() + 384, h.end(), [](std::uint8_t b) { return b == 0; });
  if (!std::equal(expected.begin(), expected.end(), h.begin()) || !zeros) {
    return std::unexpected(invalid_log(fmt::format(
        "{} offset 0 at base sequence {} header format/identity/base/hash/CRC; expected identity "
        "{}, stored identity bytes [{}]",
        name, base_sequence, identity.debug(),
        fmt::join(std::span<const std::uint8_t>(h.data() + 6, 48), ", "))));
  }
  // A damaged slot fails the whole header, even when the other slot is valid.
  auto s0 = QEL_TRY(parse_tail(std::span<const std::uint8_t>(h.data() + kTailSlot0, 64)));
  auto s1 = QEL_TRY(parse_tail(std::span<const std::uint8_t>(h.data() + kTailSlot1, 64)));
  Tail t;
  if (!s0 && !s1) return std::unexpected(invalid_log("WAL missing declared tail"));
  if (s0 && s1) {
    // Equal generations leave no way to choose, so they pass only when both slots are identical.
    if (s0->generation == s1->generation) {
      if (!(*s0 == *s1))
        return std::unexpected(invalid_log("WAL conflicting equal tail generations"));
      t = *s0;
    } else {
      t = s0->generation > s1->generation ? *s0 : *s1;
    }
  } else {
    t = s0 ? *s0 : *s1;
  }
  // A tail at the base sequence describes a segment without records, so it must match the base
  // hash and end at the header.
  if (t.sequence < base_sequence ||
      (t.sequence == base_sequence && (t.hash != base_hash || t.position != kSegmentHeader))) {
    return std::unexpected(invalid_log("WAL declared tail precedes/mismatches segment base"));
  }
  return t;
}

// Returns the bytes of the WAL files present plus the planned extra: two files of 8192 and an
// extra 8192 give 24576. Reaching a limit exactly is still allowed.
Result<std::uint64_t> wal_budget(const LogDir& dir, const LocalLogOptions& options,
                                 std::uint64_t extra_bytes, std::uint64_t extra_segments,
                                 const std::vector<SegmentRef>& retired) {
  const auto names = QEL_TRY(dir.list());
  std::uint64_t bytes = extra_bytes;
  std::uint64_t count = extra_segments;
  for (const auto& n : names) {
    if (!starts_with(n, "wal-") || !ends_with(n, ".log")) continue;
    auto st = dir.examine(n);
    if (!st) return std::unexpected(std::move(st).error());
    // A listed file may be gone by the time it is examined. That is accepted only for a segment in
    // the retired list; a retired file that still exists is counted.
    if (!*st) {
      bool is_retired = false;
      for (const auto& r : retired) {
        auto rn = wal_name(r.base_sequence);
        is_retired = is_retired || (rn && *rn == n);
      }
      if (is_retired) continue;
      return std::unexpected(qel_error::Error::from_errno(ENOENT));
    }
    if (!S_ISREG((*st)->st_mode))
      return std::unexpected(invalid_log("WAL entry is not a regular file"));
    if (__builtin_add_overflow(bytes, static_cast<std::uint64_t>((*st)->st_size), &bytes)) {
      return std::unexpected(full("WAL byte budget overflow"));
    }
    if (__builtin_add_overflow(count, 1, &count)) {
      return std::unexpected(full("WAL segment count overflow"));
    }
  }
  if (bytes > options.wal_bytes || count > options.max_segments) {
    return std::unexpected(full("WAL byte budget or segment count exhausted; checkpoint required"));
  }
  return bytes;
}

// Copies the bytes from start up to end into a file named after their hash, and leaves the segment
// itself unchanged. Calling it again with the same bytes finds the earlier copy and succeeds.
Status preserve_tail(const LogDir& dir, const File& f, std::uint64_t start, std::uint64_t end) {
  if (end < start) return std::unexpected(invalid_log("tail evidence position"));
  // The limit is 128 MiB, checked before the buffer is allocated.
  if (end - start > 134217728) {
    return std::unexpected(full("incomplete tail exceeds evidence budget; original WAL retained"));
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(end - start);
  } catch (const std::bad_alloc&) {
    return qel_error::fail(code::IO_OUT_OF_MEMORY, "tail evidence allocation");
  }
  const std::size_t got = QEL_TRY(read_some(f, start, bytes));
  // The file may end before the requested range does, so the hash and the copy cover only the
  // bytes really read.
  bytes.resize(got);
  const std::string name =
      "incomplete-tail-" + qel::blake3::to_hex(qel::blake3::hash(bytes.data(), bytes.size()));
  auto existing = QEL_TRY(dir.examine(name));
  if (existing) {
    File e = QEL_TRY(dir.open_file(name, false));
    const auto st = QEL_TRY(stat_file(e));
    if (static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
      return std::unexpected(invalid_log("tail evidence identity mismatch"));
    }
    const auto content = QEL_TRY(read_all(e, bytes.size()));
    if (content != bytes) return std::unexpected(invalid_log("tail evidence identity mismatch"));
    return {};
  }
  std::uint64_t slots = 0;
  for (const auto& n : QEL_TRY(dir.list())) slots += starts_with(n, "incomplete-tail-") ? 1 : 0;
  // At most two different tails are kept; a repeat of a kept one has already returned above.
  if (slots >= 2) {
    return std::unexpected(full("tail evidence slots exhausted; original WAL retained"));
  }
  File e = QEL_TRY(dir.open_file(name, true));
  QEL_CHECK(dir.ops().write(e, 0, bytes));
  // The content is synced before the directory, so success means both the bytes and the name were
  // flushed.
  QEL_CHECK(dir.ops().sync(e, SyncKind::Full));
  return dir.sync_dir();
}

}  // namespace qel::meta::store::local_log
