/*
 * These tests build Bao outboards for patterned bodies and check that the outboards verify file
 * reads. A body is hashed into an identity, an outboard is built for it under a budget, and ranges
 * are then read from a file through that outboard. One test compares the encoding with a Python
 * reference, and others cover the builder's errors, the header check and the sidecar file on disk.
 * Damage is made by changing single bytes, and the resulting error text or code is compared
 * exactly in most places.
 */
#include "src/node/chunk/outboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "lib/blake3/blake3.h"
#include "src/node/chunk/outboard_file.h"
#include "src/node/chunk/test_support.h"

namespace ob = qel::node::chunk::outboard;
namespace of = qel::node::chunk::outboard_file;
using qel::node::chunk::testing::pattern;
using qel::node::chunk::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// Derives the id string, the length and the digest from the same body, so the three agree. Checks
// on id, length or digest therefore start from a consistent object, and a later mismatch comes
// from what the test changed.
qel::dfs::ChunkObject identity_of(const std::vector<std::uint8_t>& body) {
  qel::dfs::ChunkObject o;
  const auto d = qel::blake3::hash(body);
  o.id = qel::dfs::ChunkId("blake3-" + qel::blake3::to_hex(d) + "-" + std::to_string(body.size()));
  o.length = body.size();
  o.content_digest.algorithm = qel::dfs::DigestAlgorithm::Blake3;
  o.content_digest.bytes = d;
  return o;
}

// Each call makes a separate budget, so a test can assert that charged() returns to zero without
// seeing charges made through another budget.
std::shared_ptr<ob::OutboardBudget> budget() {
  return ob::OutboardBudget::create(ob::kNodeOutboardLimit, 2ms);
}

// Truncation matters because tests rewrite the same path with other contents. The stream is closed
// when the function returns, so a following open or stat sees the whole file.
void write_file(const std::string& path, std::span<const std::uint8_t> data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The high nibble comes first, so 0xa7 becomes "a7". Digits are lowercase because the result is
// compared as text with the reference's output.
std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// A chunk file with its outboard.
struct Fixture {
  TempDir dir;
  // Declared before `object`, whose initialiser hashes it. Members are initialised in declaration
  // order, so swapping the two would hash an unconstructed vector.
  std::vector<std::uint8_t> body;
  qel::dfs::ChunkObject object;
  std::shared_ptr<ob::OutboardBudget> b = budget();
  std::shared_ptr<ob::ChunkOutboard> outboard;
  std::string path;
  int fd = -1;

  explicit Fixture(std::size_t n) : body(pattern(n, 5)), object(identity_of(body)) {
    outboard = ob::build_borrowed(body, b).outboard;
    path = dir.sub("chunk");
    write_file(path, body);
    // Opened for writing as well, because flip() and the truncation test change the file through
    // the same descriptor the reads use.
    fd = ::open(path.c_str(), O_RDWR);
  }
  ~Fixture() { ::close(fd); }
  // Toggles one bit of the byte at `at`. A second call with the same offset restores the byte,
  // which is how the range test undoes its damage. The positional calls leave the descriptor's
  // file offset alone.
  void flip(std::uint64_t at) {
    std::uint8_t c;
    ASSERT_EQ(::pread(fd, &c, 1, static_cast<off_t>(at)), 1);
    c ^= 0x10;
    ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(at)), 1);
  }
  qel_error::Result<std::vector<std::uint64_t>> read(const ob::ChunkOutboard& o,
                                                     std::vector<ob::ReadRange> ranges,
                                                     std::vector<std::uint8_t>& out,
                                                     ob::RangePath* path = nullptr) {
    ob::OutboardReadWork work;
    // The work reservation has to cover the same ranges that are then read. It is moved into the
    // call, so it is not held by this helper afterwards.
    auto lease = b->reserve_range_work(ranges, body.size());
    return o.read_ranges_into_with_reserved_work(fd, 0, object, ranges, out, std::move(lease), work,
                                                 path);
  }
};

}  // namespace

// The encoded outboard, header included, equals the Python reference's; the
// streaming builder and the in-memory build agree at every size.
TEST(ChunkOutboard, EncodingMatchesPythonReferenceAndBuilder) {
  TempDir dir;
  // The sizes sit around the 32768-byte group: 32768 is one full group, 32769 spills one byte into
  // a second, 65537 puts one byte into a third, and 3 * 32768 + 9 leaves nine bytes in a fourth.
  const std::vector<std::size_t> sizes = {0, 1, 1024, 32768, 32769, 65537, 3 * 32768 + 9};
  std::string cmd = std::string("python3 ") + QEL_BAO_REFERENCE;
  // All files go to one reference process as arguments, and its output is read as one line per
  // file in argument order. That is why lines[i] can be compared with sizes[i].
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    write_file(dir.sub(std::to_string(i)), pattern(sizes[i], 3));
    cmd += " " + dir.sub(std::to_string(i));
  }
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Large enough for a line to arrive in one fgets call. The longest body here has four groups, so
  // its outboard is a 64-byte header and three 64-byte pairs: 256 bytes, or 512 hex digits.
  char buf[1 << 14];
  while (fgets(buf, sizeof buf, p)) {
    std::string l(buf);
    while (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(l);
  }
  pclose(p);
  // Must hold before the loop below indexes `lines` by the position in `sizes`.
  ASSERT_EQ(lines.size(), sizes.size());
  auto b = budget();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto body = pattern(sizes[i], 3);
    auto built = ob::build_borrowed(body, b);
    ASSERT_TRUE(built.outboard) << sizes[i];
    EXPECT_EQ(hex(built.outboard->encoded()), lines[i]) << "length " << sizes[i];
    EXPECT_EQ(built.root.bytes, qel::blake3::hash(body));

    // Streamed in uneven pieces against the trusted identity.
    auto builder = ob::OutboardBuilder::validating(identity_of(body), nullptr, b);
    ASSERT_TRUE(builder.tree_mode());
    // Pieces of 1000 bytes do not line up with 1024 or 32768, so updates cross those boundaries.
    // For 65537 bytes the last piece has 537. For an empty body the loop does not run and finish()
    // follows directly.
    for (std::size_t at = 0; at < body.size(); at += 1000) {
      ASSERT_TRUE(builder.update(
          std::span(body).subspan(at, std::min<std::size_t>(1000, body.size() - at))));
    }
    auto streamed = std::move(builder).finish();
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_TRUE(std::ranges::equal(streamed->outboard->encoded(), built.outboard->encoded()));
  }
  EXPECT_EQ(b->charged(), 0u);  // every outboard and builder returned its bytes

  const auto big = pattern(4u << 20, 1);
  auto full = ob::build_borrowed(big, b);
  ASSERT_TRUE(full.outboard);
  // 4 MiB is 128 groups, which need 127 parent pairs of 64 bytes. With the 64-byte header that is
  // 8128 + 64 = 8192.
  EXPECT_EQ(full.outboard->encoded().size(), 8192u);
  // The lease covers 128 bytes more than the encoding, 8320 in total. The sidecar load test relies
  // on the same sum.
  EXPECT_EQ(full.outboard->lease().bytes(), 8192u + 128);
  // A body over 4 MiB is hashed root-only.
  auto over = ob::OutboardBuilder::create((4u << 20) + 1, std::nullopt, nullptr, b);
  EXPECT_FALSE(over.tree_mode());
}

TEST(ChunkOutboard, BuilderErrorsAreStickyAndTrustedRootChecked) {
  auto b = budget();
  const auto body = pattern(5000, 2);
  // The declared length is one byte less than the 5000-byte body, so a single update already
  // exceeds it.
  auto builder = ob::OutboardBuilder::create(4999, std::nullopt, nullptr, b);
  auto st = builder.update(body);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "outboard body exceeds declared length");
  // finish() has to report the error of the failed update again, not a new one about a short or
  // mismatching body.
  auto fin = std::move(builder).finish();
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().message(), "outboard body exceeds declared length");

  // The digest bytes are the right BLAKE3 hash, but the algorithm tag names another kind. The
  // updates succeed, and the mismatch is reported when finish() compares the root.
  qel::dfs::ContentDigest crc;
  crc.algorithm = qel::dfs::DigestAlgorithm::Crc32cSegmentsV1;
  crc.bytes = qel::blake3::hash(body);
  auto wrong_kind = ob::OutboardBuilder::create(body.size(), crc, nullptr, b);
  ASSERT_TRUE(wrong_kind.update(body));
  auto r = std::move(wrong_kind).finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "complete outboard body differs from trusted root");

  auto short_body = ob::OutboardBuilder::create(body.size() + 1, std::nullopt, nullptr, b);
  ASSERT_TRUE(short_body.update(body));
  EXPECT_EQ(std::move(short_body).finish().error().message(),
            "outboard body shorter than declared length");

  // A peer outboard that does not describe the body is caught.
  auto other = pattern(70000, 9);
  auto good = ob::build_borrowed(other, b).outboard;
  auto tampered = std::vector<std::uint8_t>(good->encoded().begin(), good->encoded().end());
  // Offset 67 lies behind the 64-byte header, inside the first parent pair. The length and the
  // root stay correct, so the difference can show up only when the peer's encoding is compared
  // with the one built from the body.
  tampered[64 + 3] ^= 1;
  auto peer =
      std::make_shared<ob::ChunkOutboard>(tampered, b->try_reserve(1), other.size(), good->root());
  auto check = ob::OutboardBuilder::validating(identity_of(other), peer, b);
  ASSERT_TRUE(check.update(other));
  EXPECT_EQ(std::move(check).finish().error().message(),
            "peer outboard differs from complete body");
}

TEST(ChunkOutboard, ShapeCheckRefusesBadHeaders) {
  auto b = budget();
  const auto body = pattern(70000, 4);
  const auto object = identity_of(body);
  const auto good = ob::build_borrowed(body, b).outboard;
  const std::vector<std::uint8_t> enc(good->encoded().begin(), good->encoded().end());
  // The unmodified encoding must pass first, otherwise the refusals below would prove nothing.
  ASSERT_TRUE(ob::ChunkOutboard::validate_encoded_shape(object, enc));
  const std::string mismatch =
      "local Chunk '" + object.id.str() + "' outboard format/root binding mismatch";
  struct Case {
    std::size_t at;
    std::uint8_t value;
  };
  // The offsets all lie within the 64-byte header, and each case damages one of them in a fresh
  // copy.
  const Case cases[] = {{0, 'X'}, {10, 4}, {11, 1}, {60, 1}, {16, 0x71}, {30, 0}, {56, 0}};
  for (const auto& c : cases) {
    auto bad = enc;
    // Makes sure the byte really changes. If byte 30 already held 0, writing the case's 0 would
    // leave a valid header, so it becomes 1 instead.
    bad[c.at] = bad[c.at] == c.value ? static_cast<std::uint8_t>(c.value + 1) : c.value;
    auto st = ob::ChunkOutboard::validate_encoded_shape(object, bad);
    ASSERT_FALSE(st) << c.at;
    EXPECT_EQ(st.error().message(), mismatch) << c.at;
    EXPECT_EQ(st.error().code(), qel_error::code::NODE_TRANSFER_CORRUPT_DATA);
  }
  // One trailing byte is enough for a refusal, so the encoded length must match exactly.
  auto longer = enc;
  longer.push_back(0);
  EXPECT_FALSE(ob::ChunkOutboard::validate_encoded_shape(object, longer));
  // Byte 8 takes part in the format version. Another version gets its own message, which says that
  // the sidecar is rebuilt, rather than the general mismatch text.
  auto v2 = enc;
  v2[8] = 2;
  auto st = ob::ChunkOutboard::validate_encoded_shape(object, v2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "local Chunk '" + object.id.str() +
                "' Node Bao sidecar header: unsupported format version 2, this binary supports "
                "version 1; derived data; discarded and rebuilt");
}

// Every path delivers exactly the body's bytes; a flipped byte in the file or
// in the outboard is refused on every path and nothing is handed out.
TEST(ChunkOutboard, RangeReadsVerifyOnEveryPath) {
  // Nine full groups cover 294912 bytes, which leaves 5088 in the tenth.
  Fixture f(300000);  // ten groups, the last one partial
  struct Case {
    std::vector<ob::ReadRange> ranges;
    ob::RangePath path;
    std::uint64_t flip_at;
  };
  // Each case names the route it must take and a byte whose damage must be noticed. Offset 65536
  // with length 32768 is exactly group 2, hence Aligned. Offset 100 with length 70000 starts
  // inside a group but contains all of group 1, hence Private. Offset 65537 with length 32767
  // contains no whole group, hence Reencode.
  const std::vector<Case> cases = {
      {{{65536, 32768, 0}}, ob::RangePath::Aligned, 70000},
      {{{294912, 10000, 0}}, ob::RangePath::Aligned, 299999},  // ends at the body end
      {{{100, 70000, 0}}, ob::RangePath::Private, 100},
      {{{100, 70000, 0}, {200000, 40000, 70000}}, ob::RangePath::Private, 230000},
      {{{65537, 32767, 0}}, ob::RangePath::Reencode, 65537},
      {{{0, 1, 0}}, ob::RangePath::Reencode, 32767},  // same group, outside the range
      {{{0, 40000, 0}, {50000, 40000, 10}}, ob::RangePath::Reencode, 60000},  // output overlaps
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The buffer must reach the furthest output end. For ranges writing at 0 and at 70000, with
    // 40000 bytes in the second, that is 110000.
    std::uint64_t need = 0;
    for (const auto& r : c.ranges) need = std::max(need, r.output_offset + r.length);
    std::vector<std::uint8_t> out(need);
    ob::RangePath path{};
    auto got = f.read(*f.outboard, c.ranges, out, &path);
    ASSERT_TRUE(got) << i << ": " << got.error().message();
    EXPECT_EQ(path, c.path) << i;
    // Without overlapping outputs every range holds its body bytes.
    if (i != 6) {
      for (std::size_t k = 0; k < c.ranges.size(); ++k) {
        const auto& r = c.ranges[k];
        // The delivered length is clamped to the body: 10000 bytes asked at 294912 yield 5088.
        EXPECT_EQ((*got)[k], std::min<std::uint64_t>(r.length, f.body.size() - r.offset));
        EXPECT_TRUE(
            std::equal(out.begin() + static_cast<std::ptrdiff_t>(r.output_offset),
                       out.begin() + static_cast<std::ptrdiff_t>(r.output_offset + (*got)[k]),
                       f.body.begin() + static_cast<std::ptrdiff_t>(r.offset)))
            << i;
      }
    }
    f.flip(c.flip_at);
    auto bad = f.read(*f.outboard, c.ranges, out);
    ASSERT_FALSE(bad) << i;
    EXPECT_EQ(bad.error().code(), qel_error::code::NODE_TRANSFER_CORRUPT_DATA) << i;
    // The message prefix differs by route, so this also shows that the failing read went the
    // expected way.
    EXPECT_NE(bad.error().message().find(c.path == ob::RangePath::Reencode
                                             ? "Bao response verification failed: "
                                             : "Bao range verification failed: "),
              std::string::npos)
        << bad.error().message();
    // Restores the byte so that the next case starts from an intact file.
    f.flip(c.flip_at);
  }

  // A flipped byte of a parent pair on the path is refused too.
  std::vector<std::uint8_t> enc(f.outboard->encoded().begin(), f.outboard->encoded().end());
  // These are the first and last byte of the first parent pair and the last byte of the encoding.
  // Reading the whole body puts them all on the verified path.
  for (std::size_t at : {std::size_t{64}, std::size_t{64 + 63}, enc.size() - 1}) {
    auto bad = enc;
    bad[at] ^= 1;
    // Loading succeeds because the header and the length are intact. The damaged pair is noticed
    // when a read uses it.
    auto tampered = ob::ChunkOutboard::from_encoded(f.object, {bad, f.b->try_reserve(0)});
    ASSERT_TRUE(tampered);
    std::vector<std::uint8_t> out(300000);
    auto r = f.read(**tampered, {{0, 300000, 0}}, out);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().code(), qel_error::code::NODE_TRANSFER_CORRUPT_DATA);
  }

  // Clamping, bounds and truncation.
  std::vector<std::uint8_t> out(100);
  // A range that starts behind the body delivers 0 bytes without an error, and one that starts 10
  // bytes before the end delivers 10.
  auto past = f.read(*f.outboard, {{400000, 10, 0}, {299990, 100, 0}}, out);
  ASSERT_TRUE(past);
  EXPECT_EQ((*past)[0], 0u);
  EXPECT_EQ((*past)[1], 10u);
  // Output offset 95 plus 10 bytes would end at 105, past the 100-byte buffer.
  auto outside = f.read(*f.outboard, {{0, 10, 95}}, out);
  EXPECT_EQ(outside.error().message(), "outboard output range exceeds buffer");
  // The file loses only its last byte, yet a read of the first ten bytes is refused: the file must
  // cover the full declared length.
  ASSERT_EQ(::ftruncate(f.fd, 299999), 0);
  auto truncated = f.read(*f.outboard, {{0, 10, 0}}, out);
  EXPECT_EQ(truncated.error().message(),
            "local Chunk '" + f.object.id.str() + "' outboard body truncated");
  // No range work reserved: refused as capacity.
  ob::OutboardReadWork work;
  std::vector<ob::ReadRange> one = {{0, 10, 0}};
  auto unreserved =
      f.outboard->read_ranges_into_with_reserved_work(f.fd, 0, f.object, one, out, nullptr, work);
  EXPECT_EQ(unreserved.error().code(), qel_error::code::IO_CAPACITY);
}

TEST(OutboardFile, InstallMatchLoadAndRefusals) {
  // A 4 MiB body gives the 8192-byte outboard that the budget and size limits below are measured
  // against.
  Fixture f(4u << 20);
  const std::string path = f.dir.sub(of::sidecar_name(f.object.id.str()));
  // Slash and dot become underscores, while letters, digits and the hyphen stay. The suffix is
  // added after that, so its own dot survives.
  EXPECT_EQ(of::sidecar_name("a/b.c-D9"), "a_b_c-D9.bao");

  // A missing sidecar is an error result, unlike one with other contents, which gives a successful
  // false.
  auto missing = of::outboard_file_matches(path, *f.outboard);
  EXPECT_FALSE(missing);
  ASSERT_TRUE(of::persist_outboard_file(path, *f.outboard));
  EXPECT_EQ(*of::outboard_file_matches(path, *f.outboard), true);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second budget, so that its charge comes from the loads below and not from the fixture's own
  // outboard.
  auto b = budget();
  {
    auto loaded = of::load_outboard_file(path, f.object, b);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(b->charged(), 8192u + 128);
    EXPECT_TRUE(std::ranges::equal((*loaded)->encoded(), f.outboard->encoded()));
  }
  EXPECT_EQ(b->charged(), 0u);

  // Less than 8,320 bytes free: refused before reading.
  {
    // Leaves 8319 bytes free, one less than the 8192 + 128 a load has to charge.
    auto hog = b->try_reserve(b->total_limit() - 8319);
    auto refused = of::load_outboard_file(path, f.object, b);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "outboard metadata budget exhausted");
  }

  // One differing byte, a longer file, a directory: no match; a damaged
  // sidecar does not load.
  std::vector<std::uint8_t> enc(f.outboard->encoded().begin(), f.outboard->encoded().end());
  enc[100] ^= 1;
  write_file(path, enc);
  EXPECT_EQ(*of::outboard_file_matches(path, *f.outboard), false);
  auto damaged = of::load_outboard_file(path, f.object, b);
  ASSERT_TRUE(damaged);  // the shape holds; verification refuses it on use
  std::vector<std::uint8_t> out(32768);
  ob::OutboardReadWork work;
  std::vector<ob::ReadRange> r = {{0, 32768, 0}};
  EXPECT_FALSE((*damaged)->read_ranges_into_with_work(f.fd, 0, f.object, r, out, work));
  // Drops the loaded outboard now, because the charge is expected to be back at zero further down.
  damaged->reset();
  // Undoes the earlier flip, so the appended byte is the only difference left.
  enc[100] ^= 1;
  enc.push_back(0);
  write_file(path, enc);
  EXPECT_EQ(*of::outboard_file_matches(path, *f.outboard), false);
  enc.resize(8193);
  write_file(path, enc);
  // 8193 bytes is one more than the largest sidecar loaded above. The refusal must also leave
  // nothing charged.
  auto oversized = of::load_outboard_file(path, f.object, b);
  EXPECT_EQ(oversized.error().message(),
            "local Chunk '" + f.object.id.str() + "' oversized outboard");
  EXPECT_EQ(b->charged(), 0u);
  const std::string d = f.dir.sub("adir.bao");
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  EXPECT_EQ(*of::outboard_file_matches(d, *f.outboard), false);
  EXPECT_FALSE(of::install_outboard_file("nodir.bao", *f.outboard));
}
