/*
 * Verifies byte ranges of a chunk body against a BLAKE3 root with a stored hash tree, and builds
 * that tree from a body streamed in order. An encoded outboard is a header binding body length and
 * root, followed by the tree's parent pairs; from_encoded admits one after a shape check and a
 * budget charge. Range reads check shape, identity and a work lease, then take one of three paths
 * chosen by alignment and overlap. OutboardBuilder runs create, update until the declared length
 * is reached, then finish; without budget it computes only the root.
 */
#include "src/node/chunk/outboard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "lib/blake3/bao.h"
#include "lib/blake3/blake3.h"
#include "src/format/format.h"
#include "src/node/chunk/lifecycle.h"

namespace qel::node::chunk::outboard {
namespace bao = qel::blake3::bao;
using qel::dfs::ChunkObject;
using qel::dfs::ContentDigest;
using qel::dfs::DigestAlgorithm;
using qel_error::Error;
using qel_error::Result;
using qel_error::Status;
namespace code = qel_error::code;

namespace {

constexpr std::uint8_t kMagic[8] = {'Q', 'E', 'L', 'B', 'A', 'O', '1', 0};

Error exhausted() {
  return Error::coded(code::IO_CAPACITY, "shared outboard metadata budget exhausted");
}
Error invalid(std::string m) { return Error::coded(code::NODE_STORAGE_INVALID, std::move(m)); }
Error corrupt_data(std::string m) {
  return Error::coded(code::NODE_TRANSFER_CORRUPT_DATA, std::move(m));
}

std::uint64_t le(std::span<const std::uint8_t> b, std::size_t at, int n) {
  std::uint64_t v = 0;
  // Starting at the highest byte leaves the first one lowest: bytes 01 02 with n = 2 give 0x02,
  // then 0x0201. No bound is checked, so callers must ensure that at + n bytes exist.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

void put_le(std::uint8_t* p, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t nanos_since(const qel::clock::Clock& clock, std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.steady_now() - t).count());
}

// Positioned read of exactly `dst.size()` bytes at `base + off`.
Status read_exact(const qel::clock::Clock& clock, int fd, std::uint64_t base, std::uint64_t off,
                  std::span<std::uint8_t> dst, OutboardReadWork& work) {
  std::uint64_t at;
  // Checked in steps: base + off, then the end of the read, which must also fit a signed 64-bit
  // offset. Otherwise the off_t cast below could turn negative.
  if (__builtin_add_overflow(base, off, &at) || at + dst.size() < at ||
      at + dst.size() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(Error::from_io_category(qel_error::IoCategory::InvalidInput,
                                                   "outboard positioned offset overflow"));
  }
  const auto t = clock.steady_now();
  std::size_t done = 0;
  while (done < dst.size()) {
    const ssize_t n =
        ::pread(fd, dst.data() + done, dst.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    work.file_reads++;
    if (n == 0) {
      // Ending early is an error here, unlike in pread_full, because callers go on to hash the
      // whole of dst.
      return std::unexpected(Error::from_io_category(qel_error::IoCategory::UnexpectedEof,
                                                     "failed to fill whole buffer"));
    }
    done += static_cast<std::size_t>(n);
  }
  work.read_nanos += nanos_since(clock, t);
  work.moved += dst.size();
  return {};
}

ContentDigest blake3_digest(const qel::blake3::Digest& d) {
  ContentDigest c;
  c.algorithm = DigestAlgorithm::Blake3;
  c.bytes = d;
  return c;
}

// Lays out the header in little-endian order: magic at 0, version 1 at 8, group log at 10, body
// length at 16, root at 24 and tree size at 56. validate_encoded_shape reads the same offsets and
// requires the gaps to be zero, so the two must change together.
std::vector<std::uint8_t> header_for(std::uint64_t body_len, const qel::blake3::Digest& root) {
  std::vector<std::uint8_t> h(kHeaderBytes, 0);
  std::memcpy(h.data(), kMagic, 8);
  put_le(h.data() + 8, 1, 2);
  h[10] = static_cast<std::uint8_t>(bao::kGroupLog);
  put_le(h.data() + 16, body_len, 8);
  std::memcpy(h.data() + 24, root.data(), 32);
  put_le(h.data() + 56, bao::outboard_size(body_len), 4);
  return h;
}

}  // namespace

void OutboardReadWork::add(const OutboardReadWork& o) {
  file_reads += o.file_reads;
  body_hashed += o.body_hashed;
  parent_bytes += o.parent_bytes;
  moved += o.moved;
  read_nanos += o.read_nanos;
  verify_nanos += o.verify_nanos;
  peak_bytes = std::max(peak_bytes, o.peak_bytes);
}

Result<std::uint64_t> ChunkOutboard::resident_charge(std::uint64_t encoded_len) {
  std::uint64_t r;
  // Adds a fixed 128 bytes to the encoded size, so 1000 encoded bytes are charged as 1128; an
  // overflow is reported as an exhausted budget.
  if (__builtin_add_overflow(encoded_len, 128, &r)) return std::unexpected(exhausted());
  return r;
}

// Checks only the framing and its binding to the object. No hash is computed, so the parent pairs
// themselves are tested only when a range is verified.
Status ChunkOutboard::validate_encoded_shape(const ChunkObject& object,
                                             std::span<const std::uint8_t> b) {
  const std::string& id = object.id.str();
  const auto mismatch = [&] {
    return std::unexpected(lifecycle::corrupt(id, "outboard format/root binding mismatch"));
  };
  if (b.size() <= 9 || std::memcmp(b.data(), kMagic, 8) != 0) return mismatch();
  const std::uint64_t version = le(b, 8, 2);
  // The version is judged before the full header size, so an encoding of another version gets its
  // own message even if its layout differs.
  if (version != 1) {
    const Error refusal =
        qel::format::mismatch(qel::format::FormatId::NodeBaoSidecar, "header", version);
    return std::unexpected(lifecycle::corrupt(id, refusal.message()));
  }
  const std::uint64_t len = object.length;
  if (b.size() < kHeaderBytes || b.size() > kMaxEncoded || len > kMaxBody ||
      b[10] != bao::kGroupLog)
    return mismatch();
  for (std::size_t i = 11; i < 16; ++i)
    if (b[i]) return mismatch();
  for (std::size_t i = 60; i < 64; ++i)
    if (b[i]) return mismatch();
  if (le(b, 16, 8) != len) return mismatch();
  if (std::memcmp(b.data() + 24, object.content_digest.bytes.data(), 32) != 0) return mismatch();
  const std::uint64_t ob = bao::outboard_size(len);
  // Both the stored tree size and the actual byte count must match what the body length implies,
  // so trailing bytes are refused.
  if (le(b, 56, 4) != ob || b.size() != ob + kHeaderBytes) return mismatch();
  return {};
}

Result<std::shared_ptr<ChunkOutboard>> ChunkOutboard::from_encoded(
    const ChunkObject& object, ChargedEncoded encoded,
    std::shared_ptr<const qel::clock::Clock> clock) {
  QEL_CHECK(validate_encoded_shape(object, encoded.bytes));
  // The budget lease travels with the bytes: without one the outboard is refused, and with one it
  // moves into the new object, which then holds the charge.
  if (!encoded.lease) return std::unexpected(exhausted());
  const std::uint64_t charge = QEL_TRY(resident_charge(encoded.bytes.size()));
  QEL_CHECK(encoded.lease->retain_capacity(charge));
  return std::make_shared<ChunkOutboard>(std::move(encoded.bytes), std::move(encoded.lease),
                                         object.length, object.content_digest, std::move(clock));
}

Result<std::vector<std::uint64_t>> ChunkOutboard::read_ranges_into_with_work(
    int fd, std::uint64_t base, const ChunkObject& object, std::span<const ReadRange> ranges,
    std::span<std::uint8_t> out, OutboardReadWork& work) const {
  auto lease = lease_->budget()->reserve_range_work(ranges, body_length_);
  if (!lease) return std::unexpected(exhausted());
  return read_ranges_into_with_reserved_work(fd, base, object, ranges, out, std::move(lease), work);
}

Result<std::vector<std::uint64_t>> ChunkOutboard::read_ranges_into_with_reserved_work(
    int fd, std::uint64_t base, const ChunkObject& object, std::span<const ReadRange> ranges,
    std::span<std::uint8_t> out, std::unique_ptr<OutboardLease> work_lease, OutboardReadWork& work,
    RangePath* path) const {
  // Taking ownership first keeps the reservation until the method returns, on the error paths too.
  const std::unique_ptr<OutboardLease> held = std::move(work_lease);
  const std::string& id = object.id.str();
  QEL_CHECK(validate_encoded_shape(object, encoded_));
  if (object.length != body_length_ || object.content_digest != root_) {
    return std::unexpected(lifecycle::corrupt(id, "outboard identity differs"));
  }
  const std::uint64_t L = body_length_;
  // The work lease must come from this outboard's own budget, must not be a resident one, and must
  // cover the charge for these ranges.
  if (!held || held->budget() != lease_->budget() || held->resident() ||
      held->bytes() < range_work_charge(ranges, L)) {
    return std::unexpected(exhausted());
  }
  std::uint64_t end_of_body;
  if (__builtin_add_overflow(base, L, &end_of_body)) {
    return std::unexpected(invalid("outboard body offset overflow"));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::from_errno(errno));
  // The body may sit at base inside a larger file, so the file may extend past the body's end but
  // not stop before it.
  if (static_cast<std::uint64_t>(st.st_size) < end_of_body) {
    return std::unexpected(lifecycle::corrupt(id, "outboard body truncated"));
  }

  // Clamp ranges and mark the groups they touch.
  std::vector<std::uint64_t> delivered(ranges.size());
  // One flag per group, so the body limit enforced by validate_encoded_shape must stay within 128
  // groups.
  bool marks[128] = {};
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const std::uint64_t d = delivered_length(ranges[i], L);
    std::uint64_t dst_end;
    // The clamped length, not the requested one, has to fit the buffer; the sum is checked for
    // overflow before it is compared.
    if (__builtin_add_overflow(ranges[i].output_offset, d, &dst_end) || dst_end > out.size()) {
      return std::unexpected(invalid("outboard output range exceeds buffer"));
    }
    delivered[i] = d;
    if (d) {
      // Marks the first through the last group touched. With group size G, offset G - 1 and two
      // delivered bytes, that is groups 0 and 1. Empty ranges are skipped, since offset + d - 1
      // could wrap.
      for (std::uint64_t g = ranges[i].offset / bao::kGroupBytes;
           g <= (ranges[i].offset + d - 1) / bao::kGroupBytes; ++g)
        marks[g] = true;
    }
  }

  const qel::blake3::Digest root = root_.bytes;
  const auto vt = clock_->steady_now();
  std::string what;
  Error read_error;
  // Turns the result of a walk into a Status. A failed read returns the error the group reader
  // saved, so an I/O failure keeps its own kind and is not reported as corrupt data.
  const auto finish = [&](bao::VerifyResult r, const char* prefix) -> Status {
    work.verify_nanos += nanos_since(*clock_, vt);
    if (r == bao::VerifyResult::Ok) return {};
    if (r == bao::VerifyResult::ReadFailed) return std::unexpected(read_error);
    if (what.empty()) what = "invalid Bao geometry";
    return std::unexpected(corrupt_data(std::string(prefix) + what));
  };

  // Aligned path: one range on group boundaries, verified in the caller's buffer.
  if (ranges.size() == 1 && delivered[0] != 0 && ranges[0].offset % bao::kGroupBytes == 0 &&
      ((ranges[0].offset + delivered[0]) % bao::kGroupBytes == 0 ||
       ranges[0].offset + delivered[0] == L)) {
    // Here and on the private path, bytes land in the caller's buffer before they are verified, so
    // the contents of out count only if the call succeeds.
    if (path) *path = RangePath::Aligned;
    const ReadRange& r = ranges[0];
    const std::span<std::uint8_t> dst = out.subspan(r.output_offset, delivered[0]);
    const std::uint64_t g0 = r.offset / bao::kGroupBytes;
    // Rounds up so that a short final group is included: with group size G, offset 0 and L = 2G +
    // 5, the range covers groups 0 to 2 and g1 is 3.
    const std::uint64_t g1 = (r.offset + delivered[0] + bao::kGroupBytes - 1) / bao::kGroupBytes;
    // One read, then every group value in wide hash-many passes (measured
    // faster here than interleaving smaller reads with hashing); the walk
    // then checks the group values against the outboard.
    constexpr std::uint64_t kPieceGroups = 128;
    bao::Cv leaves[128];
    for (std::uint64_t g = g0; g < g1; g += kPieceGroups) {
      const std::uint64_t ge = std::min(g1, g + kPieceGroups);
      const std::uint64_t from = (g - g0) * bao::kGroupBytes;
      const std::uint64_t len =
          std::min<std::uint64_t>(dst.size(), (ge - g0) * bao::kGroupBytes) - from;
      const std::span<std::uint8_t> piece = dst.subspan(from, len);
      QEL_CHECK(read_exact(*clock_, fd, base, r.offset + from, piece, work));
      if (!bao::group_cvs(piece, L, g, ge, leaves + (g - g0))) {
        return std::unexpected(corrupt_data("Bao range verification failed: invalid Bao geometry"));
      }
    }
    work.body_hashed += dst.size();
    const auto res = bao::verify_leaves(pairs(), root, L, g0, g1,
                                        std::span<const bao::Cv>(leaves, g1 - g0), &what);
    work.peak_bytes = std::max<std::uint64_t>(work.peak_bytes, bao::kGroupBytes);
    work.parent_bytes += 64 * (bao::group_count(L) > 1 ? 1 : 0);
    QEL_CHECK(finish(res, "Bao range verification failed: "));
    return delivered;
  }

  // Whether no two non-empty ranges overlap in the body or in the output.
  const auto nonaliased = [&] {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (!delivered[i]) continue;
      for (std::size_t j = i + 1; j < ranges.size(); ++j) {
        if (!delivered[j]) continue;
        const auto overlap = [](std::uint64_t a, std::uint64_t an, std::uint64_t b,
                                std::uint64_t bn) { return a < b + bn && b < a + an; };
        if (overlap(ranges[i].offset, delivered[i], ranges[j].offset, delivered[j]) ||
            overlap(ranges[i].output_offset, delivered[i], ranges[j].output_offset, delivered[j]))
          return false;
      }
    }
    return true;
  };
  bool whole_group = false;
  for (std::size_t i = 0; i < ranges.size() && !whole_group; ++i) {
    if (!delivered[i]) continue;
    // Rounds the start up and the end down, so lo < hi means a full-size group lies within the
    // range. With group size G, offset 1 and 2G bytes, lo is 1 and hi is 2, which is group 1.
    const std::uint64_t lo = (ranges[i].offset + bao::kGroupBytes - 1) / bao::kGroupBytes;
    const std::uint64_t hi = (ranges[i].offset + delivered[i]) / bao::kGroupBytes;
    whole_group = lo < hi;
  }

  // The count is tested first, which keeps the pairwise comparison to at most 128 ranges. Overlap
  // is excluded because one read could then overwrite output that another range also delivers.
  if (ranges.size() <= 128 && whole_group && nonaliased()) {
    // Private path: the delivered bytes themselves are hashed; the rest of each
    // touched group comes from the file.
    if (path) *path = RangePath::Private;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (!delivered[i]) continue;
      QEL_CHECK(read_exact(*clock_, fd, base, ranges[i].offset,
                           out.subspan(ranges[i].output_offset, delivered[i]), work));
    }
    std::vector<std::uint8_t> group_buf;
    try {
      group_buf.resize(bao::kGroupBytes);
    } catch (const std::bad_alloc&) {
      return std::unexpected(exhausted());
    }
    // Supplies one group to the tree walk, either as a view into out or through group_buf. A view
    // of group_buf holds only until a later call refills it.
    const bao::GroupReader source = [&](std::uint64_t g, std::span<const std::uint8_t>& bytes) {
      const std::uint64_t gs = g * bao::kGroupBytes;
      const std::uint64_t gl = bao::group_len(L, g);
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (delivered[i] && ranges[i].offset <= gs && gs + gl <= ranges[i].offset + delivered[i]) {
          bytes = std::span<const std::uint8_t>(out).subspan(
              ranges[i].output_offset + (gs - ranges[i].offset), gl);
          work.body_hashed += gl;
          return true;
        }
      }
      const std::span<std::uint8_t> buf(group_buf.data(), gl);
      auto st = read_exact(*clock_, fd, base, gs, buf, work);
      if (!st) {
        read_error = st.error();
        return false;
      }
      // Overlays the delivered parts on the group just read, so the hash covers what the caller
      // will receive even if the file changed between the two reads.
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (!delivered[i]) continue;
        const std::uint64_t a = std::max(gs, ranges[i].offset);
        const std::uint64_t b = std::min(gs + gl, ranges[i].offset + delivered[i]);
        if (a < b) {
          std::memcpy(buf.data() + (a - gs),
                      out.data() + ranges[i].output_offset + (a - ranges[i].offset), b - a);
        }
      }
      bytes = buf;
      work.body_hashed += gl;
      return true;
    };
    const std::uint64_t n = bao::group_count(L);
    // Neighbouring marked groups are verified in one walk: marks 1, 1, 0, 1 give the runs [0, 2)
    // and [3, 4).
    for (std::uint64_t i = 0; i < n;) {
      if (!marks[i]) {
        ++i;
        continue;
      }
      std::uint64_t j = i;
      while (j < n && marks[j]) ++j;
      const auto res = bao::verify_groups(pairs(), root, L, i, j, source, &what);
      QEL_CHECK(finish(res, "Bao range verification failed: "));
      i = j;
    }
    work.peak_bytes = std::max<std::uint64_t>(work.peak_bytes, bao::kGroupBytes);
    return delivered;
  }

  // Re-encode path: each touched group is encoded as a Bao slice from the file
  // and the outboard, decoded against the root, and only then copied out.
  if (path) *path = RangePath::Reencode;
  // Overlapping ranges, more than 128 of them, or sets without a full group can end up here. Each
  // touched group is read once and may serve several ranges.
  std::vector<std::uint8_t> scratch;
  try {
    scratch.reserve(kReencodeScratch);
  } catch (const std::bad_alloc&) {
    return std::unexpected(exhausted());
  }
  std::vector<std::uint8_t> group_buf(bao::kGroupBytes);
  const std::uint64_t n = bao::group_count(L);
  for (std::uint64_t g = 0; g < n; ++g) {
    if (!marks[g]) continue;
    const std::uint64_t gs = g * bao::kGroupBytes;
    const std::uint64_t gl = bao::group_len(L, g);
    QEL_CHECK(
        read_exact(*clock_, fd, base, gs, std::span<std::uint8_t>(group_buf.data(), gl), work));
    scratch =
        bao::encode_group_slice(pairs(), L, g, std::span<const std::uint8_t>(group_buf.data(), gl));
    std::span<const std::uint8_t> verified;
    const auto res = bao::decode_group_slice(scratch, root, L, g, &verified, &what);
    work.body_hashed += gl;
    QEL_CHECK(finish(res, "Bao response verification failed: "));
    // Copies only the part of the verified group that a range covers. With a group at [100, 200)
    // and a range at [150, 250), a is 150 and b is 200, so 50 bytes go to the start of that
    // range's output.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (!delivered[i]) continue;
      const std::uint64_t a = std::max(gs, ranges[i].offset);
      const std::uint64_t b = std::min(gs + gl, ranges[i].offset + delivered[i]);
      if (a < b) {
        std::memcpy(out.data() + ranges[i].output_offset + (a - ranges[i].offset),
                    verified.data() + (a - gs), b - a);
        work.moved += b - a;
      }
    }
  }
  work.peak_bytes = std::max<std::uint64_t>(work.peak_bytes, kReencodeScratch + bao::kGroupBytes);
  return delivered;
}

// ---- builder ----

struct OutboardBuilder::State {
  std::optional<Error> error;
  std::uint64_t declared = 0;
  std::uint64_t received = 0;
  std::optional<ContentDigest> trusted;
  bool identity_differs = false;
  std::shared_ptr<ChunkOutboard> existing;
  // Tree mode.
  std::unique_ptr<OutboardLease> work_lease;
  // Holding this lease is what selects tree mode; finish moves it into the finished outboard.
  std::unique_ptr<OutboardLease> outboard_lease;
  std::vector<std::uint8_t> group;  // bytes of the open group
  std::vector<bao::Cv> leaves;
  // Root-only mode.
  std::optional<qel::blake3::Hasher> whole;

  bool tree() const { return outboard_lease != nullptr; }
  Status fail(Error e) {
    error = e;
    return std::unexpected(std::move(e));
  }
  void close_group() {
    const std::uint64_t g = leaves.size();
    // The group's index is the number of leaves so far, so groups must close in body order. The
    // last argument is true only if the body is a single group.
    leaves.push_back(bao::group_cv(group, g, bao::group_count(declared) == 1));
    group.clear();
  }
};

OutboardBuilder::OutboardBuilder(std::unique_ptr<State> s) : s_(std::move(s)) {}
OutboardBuilder::OutboardBuilder(OutboardBuilder&&) noexcept = default;
OutboardBuilder& OutboardBuilder::operator=(OutboardBuilder&&) noexcept = default;
OutboardBuilder::~OutboardBuilder() = default;

bool OutboardBuilder::tree_mode() const { return s_->tree(); }

OutboardBuilder OutboardBuilder::create(std::uint64_t declared_length,
                                        std::optional<ContentDigest> trusted_root,
                                        std::shared_ptr<ChunkOutboard> existing,
                                        const std::shared_ptr<OutboardBudget>& budget) {
  auto s = std::make_unique<State>();
  s->declared = declared_length;
  s->trusted = trusted_root;
  if (existing) {
    s->identity_differs = existing->body_length() != declared_length ||
                          (trusted_root && existing->root() != *trusted_root);
  }
  s->existing = std::move(existing);
  if (declared_length <= kMaxBody && budget) {
    const std::uint64_t v = bao::outboard_size(declared_length);
    // Tree mode needs both reservations; if the second fails, the first is dropped with its
    // pointer and the builder falls back to hashing only the root.
    auto ob = budget->try_reserve(v + 192);
    auto work = ob ? budget->try_reserve(kBuilderWork) : nullptr;
    if (ob && work) {
      try {
        s->group.reserve(bao::kGroupBytes);
        s->leaves.reserve(bao::group_count(declared_length));
        // The leases move only after both buffers are reserved, so an allocation failure leaves
        // tree() false.
        s->outboard_lease = std::move(ob);
        s->work_lease = std::move(work);
      } catch (const std::bad_alloc&) {
      }
    }
  }
  if (!s->tree()) s->whole.emplace();
  return OutboardBuilder(std::move(s));
}

OutboardBuilder OutboardBuilder::validating(const ChunkObject& object,
                                            std::shared_ptr<ChunkOutboard> existing,
                                            const std::shared_ptr<OutboardBudget>& budget) {
  return create(object.length, object.content_digest, std::move(existing), budget);
}

Status OutboardBuilder::update(std::span<const std::uint8_t> bytes) {
  State& s = *s_;
  if (s.error) return std::unexpected(*s.error);
  if (s.identity_differs) return s.fail(corrupt_data("peer outboard trusted identity differs"));
  std::uint64_t sum;
  // Checked before any byte is hashed, so a call that would pass the declared length changes
  // neither the hash state nor the count.
  if (__builtin_add_overflow(s.received, bytes.size(), &sum) || sum > s.declared) {
    return s.fail(invalid("outboard body exceeds declared length"));
  }
  if (!s.tree()) {
    if (!s.whole) return s.fail(invalid("missing complete-root fallback hasher"));
    s.whole->update(bytes);
  } else {
    std::size_t at = 0;
    while (at < bytes.size()) {
      // Fills the open group up to its limit: with 10 bytes missing and 25 given, the first pass
      // takes 10 and closes the group, and the next starts a new one with the other 15.
      const std::size_t take =
          std::min<std::size_t>(bao::kGroupBytes - s.group.size(), bytes.size() - at);
      s.group.insert(s.group.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + take));
      at += take;
      if (s.group.size() == bao::kGroupBytes) s.close_group();
    }
  }
  s.received = sum;
  return {};
}

// Rvalue-qualified because it uses up the builder: the hash state is finalized and the lease moves
// out. Call it once, after the last update.
Result<OutboardBuild> OutboardBuilder::finish() && {
  State& s = *s_;
  if (s.error) return std::unexpected(*s.error);
  if (s.identity_differs)
    return std::unexpected(corrupt_data("peer outboard trusted identity differs"));
  if (s.received != s.declared) {
    return std::unexpected(invalid("outboard body shorter than declared length"));
  }
  OutboardBuild build;
  build.body_bytes = s.received;
  if (s.tree()) {
    // Closes a short final group. An empty body has no leaves yet, so one empty group is hashed to
    // give it a root.
    if (!s.group.empty() || s.leaves.empty()) s.close_group();
    if (s.leaves.size() != bao::group_count(s.declared)) {
      return std::unexpected(invalid("Bao traversal incomplete at EOF"));
    }
    const std::uint64_t v = bao::outboard_size(s.declared);
    std::vector<std::uint8_t> encoded(kHeaderBytes + v);
    const qel::blake3::Digest root =
        bao::tree_from_groups(s.leaves, std::span<std::uint8_t>(encoded.data() + kHeaderBytes, v));
    const auto header = header_for(s.declared, root);
    std::memcpy(encoded.data(), header.data(), kHeaderBytes);
    build.parent_bytes = v;
    build.root = blake3_digest(root);
    // Only tree mode can make this comparison: the existing pairs must equal those computed from
    // the body, so a difference is found even when no trusted root was given.
    if (s.existing && !std::equal(encoded.begin() + kHeaderBytes, encoded.end(),
                                  s.existing->pairs().begin(), s.existing->pairs().end())) {
      return std::unexpected(corrupt_data("peer outboard differs from complete body"));
    }
    build.outboard = std::make_shared<ChunkOutboard>(
        std::move(encoded), std::move(s.outboard_lease), s.declared, build.root);
  } else {
    if (!s.whole) return std::unexpected(invalid("missing complete-root fallback hasher"));
    build.root = blake3_digest(s.whole->finalize());
  }
  // Applies to both modes, so a body that differs from the trusted root yields no build at all.
  if (s.trusted &&
      (s.trusted->algorithm != DigestAlgorithm::Blake3 || s.trusted->bytes != build.root.bytes)) {
    return std::unexpected(corrupt_data("complete outboard body differs from trusted root"));
  }
  return build;
}

OutboardBuild build_borrowed(std::span<const std::uint8_t> body,
                             const std::shared_ptr<OutboardBudget>& budget) {
  auto b = OutboardBuilder::create(body.size(), std::nullopt, nullptr, budget);
  // An error from update or finish falls through to a plain hash of the body, so the caller still
  // gets root and length, but no outboard.
  if (b.update(body)) {
    auto r = std::move(b).finish();
    if (r) return std::move(*r);
  }
  OutboardBuild fallback;
  fallback.body_bytes = body.size();
  fallback.root = blake3_digest(qel::blake3::hash(body));
  return fallback;
}

}  // namespace qel::node::chunk::outboard
