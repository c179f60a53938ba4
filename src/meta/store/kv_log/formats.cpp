/*
 * Turns the log's bookkeeping into bytes and key names, and back. Encoders append fixed-width
 * fields in a set order, and decoders read the same offsets after checking the total length, so
 * both sides have to change together. Key builders pad their numbers, and the key parsers recover
 * the owner or id from such names. A malformed stored value comes back as an error, while a parser
 * that merely meets a different kind of input returns an empty optional.
 */
#include "src/meta/store/kv_log/formats.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "lib/blake3/blake3.h"
#include "src/meta/store/journal/errors.h"

namespace qel::meta::store::kv_log {

namespace code = qel_error::code;
using journal::invalid_log;
using qel_error::Result;

namespace {
constexpr std::string_view kLayoutMagic = "QELK";
constexpr std::string_view kStubMagic = "QELKPART";
constexpr std::uint16_t kLayoutVersion = 1;

// Writes the most significant byte first: 258 becomes six zero bytes followed by 1 and 2.
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Makes no bounds check; the caller must know that eight bytes exist from `at`, as the decoders do
// after their length tests.
std::uint64_t get_u64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}
std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | b[at + i];
  return v;
}
Hash32 get_hash(std::span<const std::uint8_t> b, std::size_t at) {
  Hash32 h{};
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 32, h.begin());
  return h;
}
// The domain text is hashed before the data, so the same bytes give different digests as a
// checkpoint image and as a staged frame.
Hash32 domain_hash(std::string_view domain, std::span<const std::uint8_t> data) {
  qel::blake3::Hasher h;
  h.update(domain);
  h.update(data);
  return h.finalize();
}
// Clamps to the largest value on overflow, so that huge limits cannot wrap to a small quota
// requirement in etcd_quota_warning.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}
}  // namespace

std::string key(std::string_view prefix, std::string_view name) {
  std::string k;
  k.reserve(prefix.size() + 1 + name.size());
  k.append(prefix);
  k.push_back('/');
  k.append(name);
  return k;
}

// Twenty digits hold the largest 64-bit value, so keys sort in the order of their sequences;
// unpadded, 10 would sort before 9.
std::string frame_name(std::uint64_t sequence) { return fmt::format("wal/{:020}", sequence); }
std::string part_owner_name(std::uint64_t owner_term, std::uint64_t sequence) {
  return fmt::format("part/{:020}/{:020}", owner_term, sequence);
}
// Six digits is a minimum width: index 3 prints as 000003, and an index above 999999 keeps all its
// digits.
std::string part_name(std::uint64_t owner_term, std::uint64_t sequence, std::uint32_t index) {
  return fmt::format("part/{:020}/{:020}/{:06}", owner_term, sequence, index);
}
std::string chunk_name(std::string_view id, std::uint32_t index) {
  return fmt::format("chunk/{}/{:06}", id, index);
}

// The parts add up to kLayoutBytes: 4 of magic, 2 of version and three ids of 16 bytes make 54.
Bytes encode_layout(const StoreIdentity& identity) {
  Bytes out(kLayoutMagic.begin(), kLayoutMagic.end());
  out.push_back(static_cast<std::uint8_t>(kLayoutVersion >> 8));
  out.push_back(static_cast<std::uint8_t>(kLayoutVersion & 0xff));
  out.insert(out.end(), identity.store_id.begin(), identity.store_id.end());
  out.insert(out.end(), identity.cluster_id.begin(), identity.cluster_id.end());
  out.insert(out.end(), identity.incarnation.begin(), identity.incarnation.end());
  return out;
}

Result<StoreIdentity> decode_layout(std::string_view backend, std::span<const std::uint8_t> b) {
  auto not_layout = [&] {
    return std::unexpected(
        invalid_log(fmt::format("{} layout key is not an QEL Meta log", backend)));
  };
  // Requires only the six bytes up to the version at first, so a layout of another version is
  // reported as such even when its length differs.
  if (b.size() < 6 || std::memcmp(b.data(), kLayoutMagic.data(), 4) != 0) return not_layout();
  const unsigned version = (static_cast<unsigned>(b[4]) << 8) | b[5];
  if (version != kLayoutVersion) {
    return qel_error::fail(
        code::STORAGE_FORMAT_INCOMPATIBLE,
        fmt::format("Meta key-value log layout {} layout key: unsupported format version {}, this "
                    "binary supports version 1; stored data is retained and not migrated or "
                    "deleted; rebuild the data directory or run a binary that matches it",
                    backend, version));
  }
  // The full length is known only for the supported version, hence this test comes after the
  // version check.
  if (b.size() != kLayoutBytes) return not_layout();
  StoreIdentity id;
  std::copy_n(b.begin() + 6, 16, id.store_id.begin());
  std::copy_n(b.begin() + 22, 16, id.cluster_id.begin());
  std::copy_n(b.begin() + 38, 16, id.incarnation.begin());
  return id;
}

Bytes encode_tip(const LogTip& tip) {
  Bytes out;
  out.reserve(kTipBytes);
  put_u64(out, tip.sequence);
  out.insert(out.end(), tip.hash.begin(), tip.hash.end());
  return out;
}

// A missing key is an empty log and gives the zero tip; a present one needs exactly 8 bytes of
// sequence and 32 of hash.
Result<LogTip> decode_tip(const std::optional<Bytes>& bytes) {
  if (!bytes) return LogTip{};
  if (bytes->size() != kTipBytes) return std::unexpected(invalid_log("tip key length"));
  return LogTip{get_u64(*bytes, 0), get_hash(*bytes, 8)};
}

// The first 40 bytes equal the tip encoding of the anchor. Then come revision at 40, length at 48,
// digest at 56, chunks at 88 and term at 92, ending at 100; this order differs from the member
// order of the struct.
Bytes Pointer::encode() const {
  Bytes out = encode_tip(anchor);
  out.reserve(kPointerBytes);
  put_u64(out, revision);
  put_u64(out, length);
  out.insert(out.end(), digest.begin(), digest.end());
  put_u32(out, chunks);
  put_u64(out, term);
  return out;
}

// Checks the size only; whether the fields agree with the stored chunks is found out when the
// image is read.
Result<Pointer> Pointer::decode(std::span<const std::uint8_t> b) {
  if (b.size() != kPointerBytes) return std::unexpected(invalid_log("checkpoint pointer length"));
  Pointer p;
  p.anchor = LogTip{get_u64(b, 0), get_hash(b, 8)};
  p.revision = get_u64(b, 40);
  p.length = get_u64(b, 48);
  p.digest = get_hash(b, 56);
  p.chunks = get_u32(b, 88);
  p.term = get_u64(b, 92);
  return p;
}

// The term comes first because chunk_term reads the text before the dash, which tells cleanup who
// wrote the chunks.
std::string Pointer::id() const { return fmt::format("{}-{}", term, anchor.sequence); }

Bytes Stub::encode() const {
  Bytes out(kStubMagic.begin(), kStubMagic.end());
  out.reserve(kStubBytes);
  put_u64(out, owner_term);
  put_u64(out, sequence);
  put_u32(out, parts);
  put_u64(out, length);
  out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

// An empty result is not an error: a frame key holds either a stub or the frame itself, and the
// caller then takes the bytes as a frame.
std::optional<Stub> Stub::decode(std::span<const std::uint8_t> b) {
  if (b.size() != kStubBytes || std::memcmp(b.data(), kStubMagic.data(), 8) != 0) {
    return std::nullopt;
  }
  Stub s;
  s.owner_term = get_u64(b, 8);
  s.sequence = get_u64(b, 16);
  s.parts = get_u32(b, 24);
  s.length = get_u64(b, 28);
  s.hash = get_hash(b, 36);
  return s;
}

Hash32 image_digest(std::span<const std::uint8_t> image) {
  return domain_hash("qel.meta.kv.checkpoint.v1", image);
}
Hash32 staged_hash(std::span<const std::uint8_t> frame) {
  return domain_hash("qel.meta.kv.part.v1", frame);
}

// from_chars does not accept a plus sign, so one is removed first; the digit loop then refuses a
// second sign or trailing text. Overflow shows up in `ec`, so 18446744073709551616 gives nullopt.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> chunk_term(std::string_view id) {
  const auto dash = id.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_decimal(id.substr(0, dash));
}

// Takes the text between the chunk head and the next slash: with prefix m, the key
// m/chunk/7-1200/000003 gives 7-1200. Without that slash there is no index and the result is
// empty.
std::optional<std::string> chunk_id_of(std::string_view prefix, std::string_view k) {
  const std::string head = key(prefix, "chunk/");
  if (!k.starts_with(head)) return std::nullopt;
  k.remove_prefix(head.size());
  const auto slash = k.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(k.substr(0, slash));
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> part_owner_of(std::string_view prefix,
                                                                     std::string_view k) {
  const std::string head = key(prefix, "part/");
  if (!k.starts_with(head)) return std::nullopt;
  k.remove_prefix(head.size());
  const auto a = k.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  auto term = parse_decimal(k.substr(0, a));
  k.remove_prefix(a + 1);
  // When no further slash follows, find returns npos and substr takes the rest, so a bare
  // part_owner_name parses to the same pair as a full part name.
  auto seq = parse_decimal(k.substr(0, k.find('/')));
  if (!term || !seq) return std::nullopt;
  return std::pair{*term, *seq};
}

// The limits must nest as record_max <= batch_max <= wal_max, and record_max must fit in 32 bits.
Result<KvLogOptions> KvLogOptions::validate() const {
  if (record_max < 256 || record_max > 4294967295ull || batch_max < record_max) {
    return std::unexpected(invalid_log("invalid finite record/batch/WAL limits"));
  }
  if (checkpoint_max < 256) return std::unexpected(invalid_log("invalid finite checkpoint limits"));
  // Tested after the checkpoint bound, so options that break both report the checkpoint message.
  if (wal_max < batch_max) {
    return std::unexpected(invalid_log("invalid finite record/batch/WAL limits"));
  }
  return *this;
}

// Counts two images because a new checkpoint is written in full before the old one is deleted.
// With 1 GiB for both limits the need is 1 + 2 + 1 = 4 GiB, and a quota equal to the need gives no
// warning.
std::optional<std::string> etcd_quota_warning(std::uint64_t quota, const KvLogOptions& o) {
  const std::uint64_t need =
      sat_add(sat_add(o.wal_max, sat_add(o.checkpoint_max, o.checkpoint_max)), 1073741824ull);
  if (quota >= need) return std::nullopt;
  return fmt::format(
      "etcd --quota-backend-bytes {} is below {} (two checkpoint images of {} bytes, a {}-byte "
      "log and 1 GiB of history); raise it (8 GiB recommended) and enable auto-compaction",
      quota, need, o.checkpoint_max, o.wal_max);
}

}  // namespace qel::meta::store::kv_log
