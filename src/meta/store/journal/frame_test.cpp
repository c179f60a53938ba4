/*
 * Checks the frame codec against golden bytes that a separate script computed, then against frames
 * altered on purpose. An altered frame is resealed where the check under test lies behind the CRC
 * or the record hash, since those would otherwise refuse it first. Further tests pin the batch
 * limits at their exact edges, the growth of the varint fields, the term rules and the random
 * identity. Error messages are compared in full, so they also show which check answered.
 */
#include "src/meta/store/journal/frame.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "lib/blake3/blake3.h"
#include "lib/crc/crc32c.h"
#include "src/meta/store/codec/codec.h"
#include "src/meta/store/journal/test_records.h"

namespace qel::meta::store::journal {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;
namespace code = qel_error::code;

Bytes from_hex(const std::string& h) {
  Bytes out;
  // Takes two digits at a time; a single digit left at the end is ignored.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Frames computed by testdata/make_golden.py, independently of this code.
const std::map<std::string, Bytes>& golden() {
  // Filled once, on first use. If the file cannot be opened the map stays empty, and at() throws
  // in the test that asks for a frame.
  static const std::map<std::string, Bytes> g = [] {
    std::map<std::string, Bytes> m;
    std::ifstream in(QEL_META_LOG_TESTDATA "/golden_frames.txt");
    std::string name, hex;
    while (in >> name >> hex) m[name] = from_hex(hex);
    return m;
  }();
  return g;
}

// These bytes have to match the identity inside the golden frames, or both the byte comparisons
// and the decoding of those frames fail.
StoreIdentity fixed_identity() {
  StoreIdentity id;
  id.store_id.fill(0x11);
  id.cluster_id.fill(0x22);
  id.incarnation.fill(0x33);
  return id;
}

// In order: 1 MiB per record frame, 4 MiB per batch and 64 records per batch.
const AppendLimits kLimits{1 << 20, 1 << 22, 64};
// The tip of an empty log with writer term 1, so the first frame built on it gets sequence 1.
const WriterTip kStart{LogTip{}, 1};

// Recomputes the record hash and the CRC of a frame after a test changed it.
void reseal(Bytes& f, bool rehash) {
  // The hash is renewed before the CRC because the CRC covers it. With `rehash` false the old hash
  // stays, which lets a changed envelope pass the CRC and reach the hash check.
  if (rehash) {
    qel::blake3::Hasher h;
    h.update(kRecordHashContext);
    h.update(f.data() + 8, f.size() - 40);
    auto d = h.finalize();
    std::copy(d.begin(), d.end(), f.end() - 32);
  }
  std::uint32_t c = qel::crc::crc32c(f.data(), 4);
  c = qel::crc::crc32c_extend(c, f.data() + 8, f.size() - 8);
  // Stores the CRC big-endian in bytes 4 to 7: the shift runs 24, 16, 8, 0.
  for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<std::uint8_t>(c >> (24 - 8 * i));
}

// Pins the bare record bytes without an envelope, so a change in the record encoding can be told
// from a change in the framing.
TEST(Frame, GoldenRecordEncoding) {
  std::vector<std::uint8_t> bytes;
  codec::VectorSink s(bytes);
  empty_decision().encode(s);
  EXPECT_EQ(bytes, golden().at("empty_decision_record"));
}

TEST(Frame, GoldenChainOfTwoFrames) {
  std::vector<Record> recs;
  recs.push_back(empty_decision());
  recs.push_back(retention());
  auto batch = encode_batch(fixed_identity(), kStart, recs, kLimits);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->frames.size(), 2u);
  EXPECT_EQ(batch->frames[0], golden().at("first"));
  EXPECT_EQ(batch->frames[1], golden().at("second"));
  EXPECT_EQ(batch->bytes, batch->frames[0].size() + batch->frames[1].size());
  EXPECT_EQ(batch->tip.sequence, 2u);
  // The tip hash is the last 32 bytes of the last frame, which is what the next batch has to chain
  // to.
  EXPECT_TRUE(
      std::equal(batch->tip.hash.begin(), batch->tip.hash.end(), batch->frames[1].end() - 32));

  // Decoding follows the chain and gives the records back.
  auto d1 = decode_frame(fixed_identity(), LogTip{}, batch->frames[0], kLimits.record_max);
  ASSERT_TRUE(d1) << d1.error().message();
  EXPECT_EQ(d1->record, recs[0]);
  EXPECT_EQ(d1->tip.sequence, 1u);
  EXPECT_EQ(d1->term, 1u);
  // The second frame decodes against the tip returned for the first; with the empty tip its base
  // and previous hash would not match.
  auto d2 = decode_frame(fixed_identity(), d1->tip, batch->frames[1], kLimits.record_max);
  ASSERT_TRUE(d2) << d2.error().message();
  EXPECT_EQ(d2->record, recs[1]);
  EXPECT_EQ(d2->tip, batch->tip);
}

TEST(Frame, GoldenFrameFarAlongTheChain) {
  // Sequence 300 and base 299 take two varint bytes each, so this frame covers multi-byte numbers
  // along with a previous hash that is not zero.
  LogTip tip{299, {}};
  tip.hash.fill(0xaa);
  const WriterTip writer{tip, 5};
  auto rec = watermark_decision();
  auto batch = encode_batch(fixed_identity(), writer, {rec}, kLimits);
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(batch->frames[0], golden().at("seq300_term5"));
  auto size = frame_size(writer, rec);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, batch->frames[0].size());
  auto d = decode_frame(fixed_identity(), tip, batch->frames[0], kLimits.record_max);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->term, 5u);
  EXPECT_EQ(d->tip.sequence, 300u);
}

// One way to spoil a good frame. `mutate` changes a fresh copy, `bound` is the size limit given to
// decode_frame, and the code and message are those expected.
struct DecodeCase {
  const char* name;
  std::function<void(Bytes&)> mutate;
  std::uint64_t bound;
  qel_error::ErrorCode code;
  std::string message;
};

// The rows follow the order of the checks in decode_frame: length field, bound, exact size,
// format, CRC, hash, record schema, decoding. A row placed at one check has to get past those
// before it, unless it shows which of two errors wins.
TEST(Frame, DecodeChecksRunInOrder) {
  const Bytes good = golden().at("first");
  // The length field of the good frame holds n - 8, so the rows with n - 7 and n - 9 claim one
  // byte too many and one too few. The bound applies to the whole frame, so n - 1 already refuses
  // it.
  const std::uint64_t n = good.size();
  auto set_len = [](Bytes& f, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  const std::string stored_note =
      "stored data is retained and not migrated or deleted; rebuild the data directory or run a "
      "binary that matches it";
  const std::vector<DecodeCase> cases = {
      {"three bytes", [](Bytes& f) { f.resize(3); }, 1 << 20, code::CONFIG_INVALID,
       "Meta operation log: incomplete frame length"},
      {"length 31", [&](Bytes& f) { set_len(f, 31); }, 1 << 20, code::CONFIG_INVALID,
       "Meta operation log: frame length outside record bound"},
      {"frame above bound", [](Bytes&) {}, n - 1, code::CONFIG_INVALID,
       "Meta operation log: frame length outside record bound"},
      {"one byte appended", [](Bytes& f) { f.push_back(0); }, 1 << 20, code::CONFIG_INVALID,
       "Meta operation log: incomplete/trailing frame"},
      {"one byte missing", [](Bytes& f) { f.pop_back(); }, 1 << 20, code::CONFIG_INVALID,
       "Meta operation log: incomplete/trailing frame"},
      {"length one more", [&](Bytes& f) { set_len(f, static_cast<std::uint32_t>(n - 7)); }, 1 << 20,
       code::CONFIG_INVALID, "Meta operation log: incomplete/trailing frame"},
      {"length one less", [&](Bytes& f) { set_len(f, static_cast<std::uint32_t>(n - 9)); }, 1 << 20,
       code::CONFIG_INVALID, "Meta operation log: incomplete/trailing frame"},
      {"CRC byte flipped", [](Bytes& f) { f[6] ^= 0x01; }, 1 << 20, code::CONFIG_INVALID,
       "Meta operation log: frame CRC mismatch"},
      {"hash byte flipped", [](Bytes& f) { f[f.size() - 1] ^= 0x80; }, 1 << 20,
       code::CONFIG_INVALID, "Meta operation log: frame CRC mismatch"},
      {"envelope flipped, CRC fixed",
       [](Bytes& f) {
         // Byte 20 lies in the store id, behind the 8 leading bytes and the format byte.
         f[20] ^= 0x01;
         reseal(f, false);
       },
       1 << 20, code::CONFIG_INVALID, "Meta operation log: record hash mismatch"},
      {"format 2 with a wrong CRC",
       [&](Bytes& f) {
         f = golden().at("format2");
         // The CRC is broken as well, to show that the foreign format is reported ahead of the CRC
         // mismatch.
         f[4] ^= 0xff;
       },
       1 << 20, code::STORAGE_FORMAT_INCOMPATIBLE,
       "Meta WAL record envelope frame: unsupported format version 2, this binary supports "
       "version 3; " +
           stored_note},
      {"decision schema 4",
       [](Bytes& f) {
         // The record starts after format, identity, sequence, base, term and
         // previous; its second byte is the decision schema.
         f[8 + 1 + 48 + 3 + 32 + 1] = 4;
         // Hash and CRC are both renewed, which leaves the schema byte as the one thing to refuse.
         reseal(f, true);
       },
       1 << 20, code::STORAGE_FORMAT_INCOMPATIBLE,
       "Meta WAL record decision record: unsupported format version 4, this binary supports "
       "version 3; " +
           stored_note},
      {"truncated record, resealed",
       [&](Bytes& f) {
         f.erase(f.end() - 33);  // last record byte
         // The length has to shrink along with the frame, or the exact-size check would answer
         // before the decoder runs out of bytes.
         set_len(f, static_cast<std::uint32_t>(f.size() - 8));
         reseal(f, true);
       },
       1 << 20, code::CONFIG_INVALID,
       "Meta operation log: decode envelope: Hit the end of buffer, expected more data"},
  };
  for (const auto& c : cases) {
    Bytes f = good;
    c.mutate(f);
    auto d = decode_frame(fixed_identity(), LogTip{}, f, c.bound);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().code(), c.code) << c.name;
    EXPECT_EQ(d.error().message(), c.message) << c.name;
  }
  // The exact bound is accepted.
  EXPECT_TRUE(decode_frame(fixed_identity(), LogTip{}, good, n));
}

TEST(Frame, ChainMismatches) {
  const Bytes good = golden().at("first");
  const std::string text =
      "Meta operation log: record format/identity/sequence/base/hash-chain mismatch";
  StoreIdentity foreign = fixed_identity();
  foreign.incarnation[15] ^= 1;
  LogTip other_hash{0, {}};
  other_hash.hash[0] = 1;
  // The frame itself is intact in all three rounds. What differs is the expectation: an identity
  // with one bit changed, a tip one sequence ahead, and a tip with another hash.
  for (auto [id, pos] : {std::pair{foreign, LogTip{}}, std::pair{fixed_identity(), LogTip{1, {}}},
                         std::pair{fixed_identity(), other_hash}}) {
    auto d = decode_frame(id, pos, good, 1 << 20);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), text);
  }
  // Trailing bytes inside a sealed envelope are a mismatch as well.
  Bytes f = good;
  f.insert(f.end() - 32, 0x00);
  // Raises the lowest length byte for the inserted one. No carry is made, so this needs a value
  // below 255 there.
  f[3] += 1;
  reseal(f, true);
  auto d = decode_frame(fixed_identity(), LogTip{}, f, 1 << 20);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), text);
}

TEST(Frame, InvalidRecordIsRefusedAfterDecoding) {
  // A sealed frame whose decision has base revision 7 and revision 9.
  RecordDecision bad = own_decision();
  bad.revision = 9;
  std::vector<std::uint8_t> rec;
  codec::VectorSink s(rec);
  // encode_batch would refuse this record, so it is encoded directly and put into a golden frame
  // by hand.
  Record{Record::Decision{bad, std::nullopt}}.encode(s);
  Bytes f = golden().at("first");
  // Offset 92: 8 bytes of length and CRC, 1 of format, 48 of identity, 3 one-byte numbers and 32
  // of previous hash.
  const std::size_t start = 8 + 1 + 48 + 3 + 32;
  f.erase(f.begin() + start, f.end() - 32);
  f.insert(f.begin() + start, rec.begin(), rec.end());
  // The length field is not rewritten, so the new record has to be exactly as long as the one it
  // replaces.
  reseal(f, true);
  auto d = decode_frame(fixed_identity(), LogTip{}, f, 1 << 20);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), code::META_CATALOG_INVALID_REQUEST);
  EXPECT_EQ(d.error().message(), "invalid canonical schema/identity/revision/length");
}

TEST(Frame, BatchLimits) {
  const auto id = fixed_identity();
  auto many = [](std::size_t n) { return std::vector<Record>(n, empty_decision()); };
  auto none = encode_batch(id, kStart, {}, kLimits);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Meta operation log: batch record count outside 1..64");
  auto over = encode_batch(id, kStart, many(65), kLimits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Meta operation log: batch record count outside 1..64");
  auto full64 = encode_batch(id, kStart, many(64), kLimits);
  ASSERT_TRUE(full64);
  EXPECT_EQ(full64->tip.sequence, 64u);

  // Exactly batch_max bytes pass; one byte less refuses the whole batch.
  const std::uint64_t total = full64->bytes;
  EXPECT_TRUE(encode_batch(id, kStart, many(64), AppendLimits{1 << 20, total, 64}));
  // The total passes this budget at the 64th frame, and the 63 frames already built are given up
  // with it.
  auto tight = encode_batch(id, kStart, many(64), AppendLimits{1 << 20, total - 1, 64});
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error().code(), code::IO_CAPACITY);
  EXPECT_EQ(tight.error().message(), "batch byte budget exhausted");

  // record_max bounds each frame: a frame of exactly record_max passes.
  const std::uint64_t one = golden().at("first").size();
  EXPECT_TRUE(encode_batch(id, kStart, many(1), AppendLimits{one, one, 64}));
  auto big = encode_batch(id, kStart, many(1), AppendLimits{one - 1, one, 64});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), code::META_CATALOG_INVALID_REQUEST);
  EXPECT_EQ(big.error().message(), "meta encoding exceeds byte limit");
  // 39 is one byte less than the frame overhead of 40, so no envelope could fit at all.
  auto small = encode_batch(id, kStart, many(1), AppendLimits{39, 1 << 20, 64});
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "Meta operation log: record limit too small");

  const WriterTip last{LogTip{UINT64_MAX, {}}, 1};
  // The limit of 39 takes the early branch in the encoder. Both rounds have to report the
  // exhausted sequence, which shows that it is checked ahead of the record size on either path.
  for (std::uint64_t rmax : {std::uint64_t{1} << 20, std::uint64_t{39}}) {
    auto ex = encode_batch(id, last, many(1), AppendLimits{rmax, 1 << 20, 64});
    ASSERT_FALSE(ex);
    EXPECT_EQ(ex.error().message(), "Meta operation log: sequence exhausted");
  }
  auto fs = frame_size(last, empty_decision());
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error().message(), "Meta operation log: sequence exhausted");

  // An invalid record fails the batch with its own error.
  RecordDecision bad = own_decision();
  // A decision without outcomes is not valid, and the batch returns the record's own message
  // without the log prefix.
  bad.outcomes.clear();
  auto inv = encode_batch(id, kStart, {Record{Record::Decision{bad, std::nullopt}}}, kLimits);
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().message(), "invalid canonical schema/identity/revision/length");
}

TEST(Frame, FrameSizeFollowsTheVarintWidths) {
  const auto rec = watermark_decision();
  // The values sit where varints grow. The envelope holds seq as base and seq + 1 as sequence, so
  // 126 keeps both in one byte, 128 gives both two, and 16383 pushes the sequence to three while
  // the base stays at two.
  for (std::uint64_t seq : {0ull, 126ull, 127ull, 128ull, 16383ull, 1ull << 40}) {
    const WriterTip w{LogTip{seq, {}}, 3};
    auto size = frame_size(w, rec);
    auto batch = encode_batch(fixed_identity(), w, {rec}, kLimits);
    ASSERT_TRUE(size && batch);
    EXPECT_EQ(*size, batch->frames[0].size()) << seq;
  }
  const WriterTip w127{LogTip{127, {}}, 1};
  const WriterTip w0{LogTip{0, {}}, 1};
  // At tip 127 the sequence 128 needs a second byte while the base 127 still fits in one, hence
  // exactly one byte more than at tip 0.
  EXPECT_EQ(*frame_size(w127, rec), *frame_size(w0, rec) + 1);
}

TEST(Frame, ChainTerm) {
  EXPECT_EQ(chain_term(3, 3, 3).value(), 3u);
  auto down = chain_term(3, 2, 3);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(),
            "Meta operation log: record term 2 decreases below previous term 3");
  // The first argument of 0 rules out the lower limit, so the refusal comes from the current term
  // alone.
  auto up = chain_term(0, 6, 5);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "Meta operation log: record term 6 exceeds current term 5");
}

TEST(Frame, StoreIdentityIsRandomAndPrintsAsStructure) {
  auto a = StoreIdentity::create();
  auto b = StoreIdentity::create();
  ASSERT_TRUE(a && b);
  // Two draws of 48 random bytes being equal is too unlikely to matter in practice.
  EXPECT_FALSE(*a == *b);
  StoreIdentity z;
  z.store_id[0] = 7;
  // The first 48 characters reach through the seventh byte of store_id, enough to show the field
  // name and the decimal byte list.
  EXPECT_EQ(z.debug().substr(0, 48), "StoreIdentity { store_id: [7, 0, 0, 0, 0, 0, 0, ");
}

TEST(Codec, EncodeBoundedAtTheLimit) {
  const auto rec = empty_decision();
  const std::uint64_t n = codec::encoded_size(rec).value();
  auto ok = codec::encode_bounded(rec, n);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), n);
  // The limit is inclusive: n bytes pass and n - 1 is refused, with the same message that
  // encode_batch gives for a record above record_max.
  auto over = codec::encode_bounded(rec, n - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "meta encoding exceeds byte limit");
}

}  // namespace
}  // namespace qel::meta::store::journal
