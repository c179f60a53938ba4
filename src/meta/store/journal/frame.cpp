/*
 * Turns records into chained frames and back. A frame is a 4-byte big-endian length, a 4-byte CRC,
 * the envelope and a 32-byte record hash; the length counts envelope and hash, so a 100-byte
 * envelope gives length 132 and a 140-byte frame. Encoding carries sequence and hash from one
 * record to the next. Decoding demands that a frame fits the tip it is given, so frames have to be
 * decoded in order, each with the tip returned for the one before.
 */
#include "src/meta/store/journal/frame.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>

#include "lib/blake3/blake3.h"
#include "lib/crc/crc32c.h"
#include "src/meta/store/codec/codec.h"
#include "src/meta/store/journal/errors.h"

namespace qel::meta::store::journal {

namespace code = qel_error::code;
using qel_error::Error;

namespace {
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Each byte is widened to 32 unsigned bits before the shift; a plain uint8_t would promote to int,
// and a high byte shifted by 24 would reach the sign bit.
std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// CRC-32C over the length field and everything after the CRC field.
std::uint32_t frame_crc(std::span<const std::uint8_t> f) {
  // Bytes 4 to 7 are skipped, so the sum is the same whether or not the CRC field is filled in.
  // The span needs at least 8 bytes, or the subtraction below wraps; decoding has established 40
  // by the time it calls this.
  std::uint32_t c = qel::crc::crc32c(f.data(), 4);
  return qel::crc::crc32c_extend(c, f.data() + 8, f.size() - 8);
}

// The context string is hashed ahead of the envelope, so the result differs from a plain BLAKE3 of
// the same bytes. The envelope contains the previous hash, which ties each record hash to the
// whole chain before it.
Hash32 record_hash(std::span<const std::uint8_t> envelope) {
  qel::blake3::Hasher h;
  h.update(kRecordHashContext);
  h.update(envelope.data(), envelope.size());
  return h.finalize();
}
}  // namespace

qel_error::Result<StoreIdentity> StoreIdentity::create() {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  std::uint8_t buf[48];
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on from `got` until all 48 are
  // there.
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(Error::from_errno(e));
    }
    if (n == 0) {
      ::close(fd);
      return std::unexpected(Error::from_io_category(qel_error::IoCategory::UnexpectedEof));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  StoreIdentity id;
  std::copy(buf, buf + 16, id.store_id.begin());
  std::copy(buf + 16, buf + 32, id.cluster_id.begin());
  std::copy(buf + 32, buf + 48, id.incarnation.begin());
  return id;
}

std::string StoreIdentity::debug() const {
  return fmt::format("StoreIdentity {{ store_id: [{}], cluster_id: [{}], incarnation: [{}] }}",
                     fmt::join(store_id, ", "), fmt::join(cluster_id, ", "),
                     fmt::join(incarnation, ", "));
}

// The order of these writes is the layout that read_header in decode_frame_impl reads back, so
// both have to change together. The numbers are varints, so the encoded length depends on their
// values.
void EnvelopeRef::encode(codec::Sink& s) const {
  s.uvarint(format);
  if (identity != nullptr) {
    s.fixed(identity->store_id);
    s.fixed(identity->cluster_id);
    s.fixed(identity->incarnation);
  } else {
    // Without an identity, zeros are written. The parts have a fixed width, so the size equals
    // that with a real identity, which is what frame_size relies on.
    static const StoreIdentity kAny{};
    s.fixed(kAny.store_id);
    s.fixed(kAny.cluster_id);
    s.fixed(kAny.incarnation);
  }
  s.uvarint(sequence);
  s.uvarint(base);
  s.uvarint(term);
  s.fixed(previous);
  record->encode(s);
}

namespace {
qel_error::Result<EncodedBatch> encode_batch_impl(const StoreIdentity& identity,
                                                  const WriterTip& writer,
                                                  std::vector<Record> records,
                                                  const AppendLimits& limits) {
  if (records.empty() || records.size() > limits.batch_records) {
    return std::unexpected(
        invalid_log(fmt::format("batch record count outside 1..{}", limits.batch_records)));
  }
  // Below 40, the subtraction `record_max - kFrameOverhead` in the loop would wrap to a huge
  // limit. This branch reports errors in the same order as the loop: invalid record, exhausted
  // sequence, then size.
  if (limits.record_max < kFrameOverhead) {
    QEL_CHECK(records.front().validate());
    if (writer.tip.sequence == kU64Max) return std::unexpected(invalid_log("sequence exhausted"));
    return std::unexpected(invalid_log("record limit too small"));
  }
  EncodedBatch out;
  Hash32 running = writer.tip.hash;
  std::uint64_t p = writer.tip.sequence;
  std::uint64_t total = 0;
  try {
    out.frames.reserve(records.size());
  } catch (const std::bad_alloc&) {
    return qel_error::fail(code::IO_OUT_OF_MEMORY, "allocate Meta log frame");
  }
  for (const Record& rec : records) {
    QEL_CHECK(rec.validate());
    if (p == kU64Max) return std::unexpected(invalid_log("sequence exhausted"));
    // From tip 299 the next record gets base 299 and sequence 300. `running` is the hash of the
    // frame just built, or the writer's tip hash for the first one.
    EnvelopeRef env{kEnvelopeFormat, &identity, p + 1, p, writer.term, running, &rec};
    // Measured first, so the limits are checked before the frame is allocated.
    const std::uint64_t e = QEL_TRY(codec::encoded_size(env));
    if (e > limits.record_max - kFrameOverhead) {
      return qel_error::fail(code::META_CATALOG_INVALID_REQUEST,
                             "meta encoding exceeds byte limit");
    }
    // The length field holds e + 32 in 32 bits, and 4294967263 + 32 = 4294967295 is the largest
    // value that fits.
    if (e > 4294967263ull) return std::unexpected(invalid_log("frame length overflow"));
    std::vector<std::uint8_t> frame;
    try {
      frame.resize(e + kFrameOverhead);
    } catch (const std::bad_alloc&) {
      return qel_error::fail(code::IO_OUT_OF_MEMORY, "allocate Meta log frame");
    }
    // The envelope is written once, straight into the frame.
    codec::BufferSink w(std::span<std::uint8_t>(frame.data() + 8, e));
    env.encode(w);
    if (w.full() || w.written() != e) {
      return qel_error::fail(code::META_CATALOG_INVALID_REQUEST,
                             fmt::format("encode bounded meta value: {}", codec::kBufferFull));
    }
    const Hash32 h = record_hash(std::span<const std::uint8_t>(frame.data() + 8, e));
    put_be32(frame.data(), static_cast<std::uint32_t>(e + 32));
    std::copy(h.begin(), h.end(), frame.begin() + 8 + static_cast<std::ptrdiff_t>(e));
    // The CRC comes last because it covers the length and the hash, which both have to be in
    // place.
    put_be32(frame.data() + 4, frame_crc(frame));
    // One frame too many refuses the whole batch; the frames built so far are local and are
    // dropped on return.
    if (__builtin_add_overflow(total, e + kFrameOverhead, &total) || total > limits.batch_max) {
      return std::unexpected(full("batch byte budget exhausted"));
    }
    out.frames.push_back(std::move(frame));
    running = h;
    ++p;
  }
  out.tip = LogTip{p, running};
  out.bytes = total;
  return out;
}
}  // namespace

qel_error::Result<EncodedBatch> encode_batch(const StoreIdentity& identity, const WriterTip& writer,
                                             std::vector<Record> records,
                                             const AppendLimits& limits) {
  // Catches failed allocations that the inner function does not handle at the spot where they
  // occur.
  try {
    return encode_batch_impl(identity, writer, std::move(records), limits);
  } catch (const std::bad_alloc&) {
    return qel_error::fail(code::IO_OUT_OF_MEMORY, "allocate Meta log frame");
  }
}

namespace {
qel_error::Result<DecodedFrame> decode_frame_impl(const StoreIdentity& identity,
                                                  const LogTip& after,
                                                  std::span<const std::uint8_t> f,
                                                  std::uint64_t bound) {
  const std::uint64_t n = f.size();
  if (n < 4) return std::unexpected(invalid_log("incomplete frame length"));
  const std::uint64_t len = get_be32(f.data());
  // The smallest length, 32, is a hash after an empty envelope. The sum is done in 64 bits, so
  // `len + 8` cannot wrap.
  if (len < 32 || len + 8 > bound) {
    return std::unexpected(invalid_log("frame length outside record bound"));
  }
  if (n != len + 8) return std::unexpected(invalid_log("incomplete/trailing frame"));
  const auto envelope = f.subspan(8, n - 40);
  // The format comes first, so another version is refused as such even when
  // its checksum is also foreign.
  if (!envelope.empty()) {
    codec::Reader r(envelope);
    auto format = r.u16();
    // A format that cannot be read at all is not refused here; it falls through to the checks
    // below.
    if (format && *format != kEnvelopeFormat) {
      return qel_error::fail(
          code::STORAGE_FORMAT_INCOMPATIBLE,
          records::format_refusal("Meta WAL record envelope", "frame", *format, kEnvelopeFormat));
    }
  }
  if (get_be32(f.data() + 4) != frame_crc(f)) {
    return std::unexpected(invalid_log("frame CRC mismatch"));
  }
  const Hash32 h = record_hash(envelope);
  if (!std::equal(h.begin(), h.end(), f.end() - 32)) {
    return std::unexpected(invalid_log("record hash mismatch"));
  }

  codec::Reader r(envelope);
  struct Header {
    std::uint16_t format;
    StoreIdentity identity;
    std::uint64_t sequence, base, term;
    Hash32 previous;
  } hdr{};
  auto read_header = [&]() -> codec::Decoded<bool> {
    auto fm = r.u16();
    if (!fm) return codec::decode_fail(fm.error());
    hdr.format = *fm;
    for (auto* part :
         {&hdr.identity.store_id, &hdr.identity.cluster_id, &hdr.identity.incarnation}) {
      auto a = r.fixed<16>();
      if (!a) return codec::decode_fail(a.error());
      *part = *a;
    }
    for (auto* v : {&hdr.sequence, &hdr.base, &hdr.term}) {
      auto x = r.u64();
      if (!x) return codec::decode_fail(x.error());
      *v = *x;
    }
    auto prev = r.fixed<32>();
    if (!prev) return codec::decode_fail(prev.error());
    hdr.previous = *prev;
    return true;
  };
  auto header = read_header();
  // Looks at the raw bytes after the header without moving the reader. A record in another schema
  // thus gets its own format refusal before Record::decode tries to read it.
  if (header) QEL_CHECK(Record::check_schema(envelope.subspan(r.position())));
  if (!header) {
    return std::unexpected(
        invalid_log(fmt::format("decode envelope: {}", codec::describe(header.error()))));
  }
  auto rec = Record::decode(r);
  if (!rec) {
    return std::unexpected(
        invalid_log(fmt::format("decode envelope: {}", codec::describe(rec.error()))));
  }
  // Bytes left over after the record count as a mismatch too. The test for an exhausted sequence
  // stands before `hdr.base + 1`, so that sum cannot wrap.
  if (!r.empty() || hdr.format != kEnvelopeFormat || !(hdr.identity == identity) ||
      hdr.base != after.sequence || after.sequence == kU64Max || hdr.sequence != hdr.base + 1 ||
      hdr.previous != after.hash) {
    return std::unexpected(invalid_log("record format/identity/sequence/base/hash-chain mismatch"));
  }
  // A record that decodes well and fits the chain can still break its own rules; it then fails
  // with its own error.
  QEL_CHECK(rec->validate());
  // The new tip carries this frame's hash for the next call. The term is handed back as read, and
  // chain_term is there to compare it.
  return DecodedFrame{std::move(*rec), LogTip{hdr.sequence, h}, hdr.term};
}
}  // namespace

qel_error::Result<DecodedFrame> decode_frame(const StoreIdentity& identity, const LogTip& after,
                                             std::span<const std::uint8_t> f, std::uint64_t bound) {
  try {
    return decode_frame_impl(identity, after, f, bound);
  } catch (const std::bad_alloc&) {
    return qel_error::fail(code::IO_OUT_OF_MEMORY, "allocate Meta log frame");
  }
}

// Equal terms pass: with previous 3 and current 5, the terms 3 to 5 are accepted while 2 and 6 are
// refused. The accepted term is returned, ready to serve as `previous` for the next record.
qel_error::Result<std::uint64_t> chain_term(std::uint64_t previous, std::uint64_t record,
                                            std::uint64_t current) {
  if (record < previous) {
    return std::unexpected(invalid_log(
        fmt::format("record term {} decreases below previous term {}", record, previous)));
  }
  if (record > current) {
    return std::unexpected(
        invalid_log(fmt::format("record term {} exceeds current term {}", record, current)));
  }
  return record;
}

// Measures the same envelope that encode_batch would write, without building it. No record or
// batch limit is applied and the record is not validated here.
qel_error::Result<std::uint64_t> frame_size(const WriterTip& writer, const Record& record) {
  if (writer.tip.sequence == kU64Max) return std::unexpected(invalid_log("sequence exhausted"));
  EnvelopeRef env{
      kEnvelopeFormat, nullptr, writer.tip.sequence + 1, writer.tip.sequence, writer.term,
      writer.tip.hash, &record};
  const std::uint64_t size = QEL_TRY(codec::encoded_size(env));
  if (size > kU64Max - 40) return std::unexpected(invalid_log("frame length overflow"));
  return size + kFrameOverhead;
}

}  // namespace qel::meta::store::journal
