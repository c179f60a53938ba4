/*
 * Encodes, checks, reads and replaces the manifest that tells which segments and checkpoint images
 * belong to the log. Writing runs validate, then encode_current, then a temporary file that is
 * synced and renamed over CURRENT; reading runs the same path backwards and ends in the same
 * validate, so a manifest that breaks the rules is refused on both sides. Current::encode and
 * decode_current must keep the same field order, since the body carries no field names.
 */
#include "src/meta/store/local_log/current.h"

#include <fmt/format.h>

#include <cstring>

#include "lib/crc/crc32c.h"
#include "src/meta/store/codec/codec.h"
#include "src/meta/store/journal/errors.h"
#include "src/meta/store/local_log/checkpoint.h"
#include "src/meta/store/local_log/segment.h"

namespace qel::meta::store::local_log {

using journal::invalid_log;
using qel_error::Result;
using qel_error::Status;

namespace {

constexpr std::string_view kCurrentContext = "qel.meta.current.v1";

void put_checkpoint(codec::Sink& s, const CheckpointRef& c) {
  s.uvarint(c.anchor_sequence);
  s.fixed(c.anchor_hash);
  s.uvarint(c.revision);
  s.uvarint(c.length);
  s.fixed(c.digest);
}

// The flag before the seal tells the reader whether the five seal fields follow; an unsealed
// segment ends at the flag.
void put_segment(codec::Sink& s, const SegmentRef& r) {
  s.uvarint(r.base_sequence);
  s.fixed(r.base_hash);
  s.uvarint(r.base_revision);
  s.boolean(r.seal.has_value());
  if (r.seal) {
    s.uvarint(r.seal->generation);
    s.uvarint(r.seal->sequence);
    s.fixed(r.seal->hash);
    s.uvarint(r.seal->position);
    s.uvarint(r.seal->revision);
  }
}

// Records the first failure and leaves later ones out, so the reported reason is the one where
// decoding went wrong and not a consequence of it.
template <typename T>
codec::Decoded<T> get(codec::Decoded<T> v, bool& ok, codec::DecodeFailure& why) {
  if (!v && ok) {
    ok = false;
    why = v.error();
  }
  return v;
}

// Reads fields without a check after each one: a failed read yields zero, an empty hash or false
// and clears ok. Callers must test ok before they use the result, as decode_current does once
// after the last list.
struct BodyReader {
  codec::Reader r;
  bool ok = true;
  codec::DecodeFailure why = codec::DecodeFailure::InvalidValue;

  std::uint64_t u64() {
    auto v = get(r.u64(), ok, why);
    return v ? *v : 0;
  }
  Hash32 hash() {
    auto v = get(r.fixed<32>(), ok, why);
    return v ? *v : Hash32{};
  }
  bool option() {
    auto v = get(r.option(), ok, why);
    return v ? *v : false;
  }
  CheckpointRef checkpoint() {
    CheckpointRef c;
    c.anchor_sequence = u64();
    c.anchor_hash = hash();
    c.revision = u64();
    c.length = u64();
    c.digest = hash();
    return c;
  }
  SegmentRef segment() {
    SegmentRef s;
    s.base_sequence = u64();
    s.base_hash = hash();
    s.base_revision = u64();
    // The extra test of ok matters after an earlier failure, when the reader may still deliver a
    // flag that is really some other byte.
    if (option() && ok) {
      Seal seal;
      seal.generation = u64();
      seal.sequence = u64();
      seal.hash = hash();
      seal.position = u64();
      seal.revision = u64();
      s.seal = seal;
    }
    return s;
  }
  // Counts are bounded by the bytes left, so a corrupt count cannot make
  // the reader allocate beyond the file.
  template <typename T, typename F>
  std::vector<T> list(F each) {
    std::vector<T> out;
    const std::uint64_t n = u64();
    if (!ok) return out;
    if (n > r.remaining()) {
      ok = false;
      why = codec::DecodeFailure::UnexpectedEnd;
      return out;
    }
    // A failure inside an item ends the loop with that partly read item already appended;
    // decode_current then drops the whole manifest.
    for (std::uint64_t i = 0; i < n && ok; ++i) out.push_back(each());
    return out;
  }
};

}  // namespace

// The single default segment starts at sequence 0 with a zero hash and no seal, which is what
// validate requires of the first segment while no checkpoint exists.
Current Current::initial(const StoreIdentity& identity) {
  Current c;
  c.identity = identity;
  c.segments.push_back(SegmentRef{});
  return c;
}

void Current::encode(codec::Sink& s) const {
  s.fixed(identity.store_id);
  s.fixed(identity.cluster_id);
  s.fixed(identity.incarnation);
  s.uvarint(writer_term);
  s.boolean(current.has_value());
  if (current) put_checkpoint(s, *current);
  s.boolean(previous.has_value());
  if (previous) put_checkpoint(s, *previous);
  codec::put_list(s, segments, put_segment);
  codec::put_list(s, retired_segments, put_segment);
  codec::put_list(s, retired_images, put_checkpoint);
}

// Checks the relations between fields, which hash and CRC cannot show. Its rules are that the live
// segments form one unbroken chain ending in an unsealed one, that the chain reaches back to the
// oldest selected checkpoint, and that nothing still needed is listed as retired.
Status Current::validate() const {
  constexpr std::string_view kCount = "CURRENT count/checkpoint ordering";
  if (segments.empty() || segments.size() > 256 || retired_segments.size() > 256 ||
      retired_images.size() > 8) {
    return std::unexpected(invalid_log(kCount));
  }
  if (previous && (!current || previous->anchor_sequence >= current->anchor_sequence)) {
    return std::unexpected(invalid_log(kCount));
  }
  const SegmentRef& first = segments.front();
  if (!current) {
    if (first.base_sequence != 0 || first.base_hash != Hash32{} || first.base_revision != 0) {
      return std::unexpected(
          invalid_log("CURRENT omits a retained recovery point's required prefix"));
    }
  } else {
    // Recovery may start from the older checkpoint, so that one sets how far back the log must go.
    // With previous anchored at 40 and current at 90, a first segment based at 40 passes and one
    // based at 41 is refused.
    const CheckpointRef& oldest = previous ? *previous : *current;
    if (oldest.anchor_sequence < first.base_sequence) {
      return std::unexpected(
          invalid_log("CURRENT omits a retained recovery point's required prefix"));
    }
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const SegmentRef& s = segments[i];
    // The name itself is dropped; the call serves to reject a base sequence for which wal_name
    // reports an error.
    QEL_CHECK(wal_name(s.base_sequence));
    if (i + 1 < segments.size()) {
      if (!s.seal) return std::unexpected(invalid_log("CURRENT unsealed middle segment"));
      const SegmentRef& next = segments[i + 1];
      // A seal must end exactly where the next segment begins, in sequence, hash and revision. A
      // segment based at 0 and sealed at 50 needs a successor based at 50; a sealed segment whose
      // sequence did not advance is refused.
      if (s.base_sequence >= s.seal->sequence || s.seal->position < 4097 ||
          s.seal->sequence != next.base_sequence || s.seal->hash != next.base_hash ||
          s.seal->revision != next.base_revision) {
        return std::unexpected(invalid_log("CURRENT segment chain discontinuity"));
      }
    } else if (s.seal) {
      return std::unexpected(invalid_log("CURRENT active segment must not be sealed"));
    }
  }
  // Without a checkpoint the bound is 0. A retired segment must be sealed above its base, thus at
  // 1 or more, so no retired segment can pass until a checkpoint exists.
  const std::uint64_t bound = current ? first.base_sequence : 0;
  for (std::size_t i = 0; i < retired_segments.size(); ++i) {
    const SegmentRef& s = retired_segments[i];
    if (!s.seal) return std::unexpected(invalid_log("CURRENT cannot retire an active segment"));
    bool dup = false;
    for (std::size_t j = 0; j < i; ++j)
      dup = dup || retired_segments[j].base_sequence == s.base_sequence;
    if (s.base_sequence >= s.seal->sequence || s.seal->sequence > bound || dup) {
      return std::unexpected(invalid_log("CURRENT retired segment still required or duplicated"));
    }
  }
  for (const auto& r : retired_images) {
    if ((current && r == *current) || (previous && r == *previous)) {
      return std::unexpected(invalid_log("CURRENT retires a selected image"));
    }
  }
  return {};
}

// Lays out 4 magic bytes, a 2-byte version, the body, a 32-byte hash and a 4-byte CRC. The 42
// bytes around the body explain the limits: a body of 65494 gives a file of 65536.
Result<std::vector<std::uint8_t>> encode_current(const Current& c) {
  auto body = QEL_TRY(codec::encode_bounded(c, kCurrentBodyMax));
  std::vector<std::uint8_t> out;
  try {
    out.resize(6 + body.size() + 36);
  } catch (const std::bad_alloc&) {
    return qel_error::fail(qel_error::code::IO_OUT_OF_MEMORY, "allocate meta encoding");
  }
  std::memcpy(out.data(), "QELM", 4);
  put_be16(out.data() + 4, 3);
  std::copy(body.begin(), body.end(), out.begin() + 6);
  const std::size_t n = 6 + body.size();
  const Hash32 h = blake3_of(std::span<const std::uint8_t>(out.data(), n), kCurrentContext);
  std::copy(h.begin(), h.end(), out.begin() + static_cast<std::ptrdiff_t>(n));
  // The CRC covers the hash as well, so the hash must be in place before this line.
  put_be32(out.data() + n + 32, qel::crc::crc32c(out.data(), n + 32));
  return out;
}

Result<Current> decode_current(std::span<const std::uint8_t> b, const StoreIdentity& identity,
                               std::string_view path) {
  // Runs before the general format test so that its own error, if it has one, reaches the caller
  // first.
  QEL_CHECK(check_tagged_header(qel::format::FormatId::MetaCurrentManifest, "QELM", path, b));
  const std::size_t size = b.size();
  if (size < 42 || std::memcmp(b.data(), "QELM", 4) != 0 || get_be16(b.data() + 4) != 3) {
    return std::unexpected(invalid_log("CURRENT format/hash/CRC"));
  }
  // Offsets count back from the end. In a 100-byte file the body is bytes 6 to 63, the hash covers
  // the first 64 bytes and sits at 64 to 95, and the CRC covers the first 96. The size test above
  // keeps these subtractions from wrapping.
  const Hash32 h = blake3_of(b.first(size - 36), kCurrentContext);
  if (!std::equal(h.begin(), h.end(), b.begin() + static_cast<std::ptrdiff_t>(size - 36)) ||
      get_be32(b.data() + size - 4) != qel::crc::crc32c(b.data(), size - 4)) {
    return std::unexpected(invalid_log("CURRENT format/hash/CRC"));
  }
  BodyReader br{codec::Reader(b.subspan(6, size - 42))};
  Current c;
  // Takes the three ids that encode writes first as one 48-byte block.
  auto id = br.r.fixed<48>();
  if (!id) {
    br.ok = false;
    br.why = id.error();
  } else {
    c.identity = get_identity(id->data());
  }
  c.writer_term = br.u64();
  if (br.option() && br.ok) c.current = br.checkpoint();
  if (br.option() && br.ok) c.previous = br.checkpoint();
  c.segments = br.list<SegmentRef>([&] { return br.segment(); });
  c.retired_segments = br.list<SegmentRef>([&] { return br.segment(); });
  c.retired_images = br.list<CheckpointRef>([&] { return br.checkpoint(); });
  if (!br.ok) {
    return std::unexpected(invalid_log(fmt::format("CURRENT decode: {}", codec::describe(br.why))));
  }
  // Leftover bytes mean the body was not what encode produces, and a different identity means the
  // manifest belongs to another store.
  if (!br.r.empty() || !(c.identity == identity)) {
    return std::unexpected(invalid_log("CURRENT identity/trailing bytes"));
  }
  QEL_CHECK(c.validate());
  return c;
}

Result<std::optional<Current>> read_current(const LogDir& dir, const StoreIdentity& identity) {
  auto st = QEL_TRY(dir.examine("CURRENT"));
  if (!st) return std::optional<Current>();
  // examine does not follow links, so a symbolic link named CURRENT is refused here.
  if (!S_ISREG(st->st_mode)) return std::unexpected(invalid_log("CURRENT is not a regular file"));
  File f = QEL_TRY(dir.open_file("CURRENT", false));
  const auto fst = QEL_TRY(stat_file(f));
  const auto size = static_cast<std::uint64_t>(fst.st_size);
  // Type and size are taken again from the open descriptor, since the name could have changed
  // after examine. The upper limit also bounds the allocation below.
  if (size < 42 || size > kCurrentFileMax || !S_ISREG(fst.st_mode)) {
    return std::unexpected(invalid_log("CURRENT length/type"));
  }
  std::vector<std::uint8_t> b(size);
  const std::size_t got = QEL_TRY(read_some(f, 0, b));
  if (got != size) {
    QEL_CHECK(check_tagged_header(qel::format::FormatId::MetaCurrentManifest, "QELM", f.path(),
                                  std::span<const std::uint8_t>(b.data(), got)));
    return std::unexpected(invalid_log("CURRENT format/hash/CRC"));
  }
  return std::optional<Current>(QEL_TRY(decode_current(b, identity, f.path())));
}

// Replaces the manifest as a whole. On an error before the rename the old CURRENT is untouched; if
// sync_dir fails, the new one may already be visible although its survival of a crash is not
// assured.
Status write_current(const LogDir& dir, const Current& c, const LocalCheckpointLimits& limits) {
  QEL_CHECK(c.validate());
  const auto bytes = QEL_TRY(encode_current(c));
  QEL_CHECK(quarantine_checkpoint_tmp(dir, "CURRENT.tmp", limits));
  {
    File tmp = QEL_TRY(dir.open_file("CURRENT.tmp", true));
    QEL_CHECK(dir.ops().allocate(tmp, bytes.size()));
    QEL_CHECK(dir.ops().write(tmp, 0, bytes));
    // Must precede the rename, or a crash could leave CURRENT naming a file whose bytes did not
    // reach the disk.
    QEL_CHECK(dir.ops().sync(tmp, SyncKind::Full));
  }
  QEL_CHECK(dir.rename("CURRENT.tmp", "CURRENT"));
  return dir.sync_dir();
}

}  // namespace qel::meta::store::local_log
