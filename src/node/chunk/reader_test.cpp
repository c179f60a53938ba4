#include "src/node/chunk/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "src/node/chunk/outboard_file.h"
#include "src/node/chunk/test_support.h"

namespace ob = qel::node::chunk::outboard;
namespace of = qel::node::chunk::outboard_file;
namespace rd = qel::node::chunk::reader;
namespace fs = qel::node::chunk::fs;
using qel::node::chunk::testing::TempDir;
using namespace std::chrono_literals;

namespace {

void write_chunk_bytes(const std::string& path, std::span<const std::uint8_t> data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

struct Chunk {
  TempDir dir;
  qel::node::chunk::staged::StagedChunk staged;
  std::vector<std::uint8_t> body;
  std::string path, sidecar;
  std::shared_ptr<ob::OutboardBudget> budget =
      ob::OutboardBudget::create(ob::kNodeOutboardLimit, 2ms);

  explicit Chunk(qel::node::chunk::staged::StagedChunk s) : staged(std::move(s)) {
    body.assign(staged.body.data(), staged.body.data() + staged.body.size());
    path = dir.sub("chunk");
    sidecar = dir.sub(of::sidecar_name(staged.object.id.str()));
    write_chunk_bytes(path, body);
  }
  std::shared_ptr<rd::PinnedChunkReader> open(bool verify_segments = true) {
    auto fd = fs::open_file(path, O_RDWR);
    std::optional<qel::node::chunk_crc32c::CrcTable> crc;
    if (staged.crc_table) crc = *staged.crc_table;
    return *rd::PinnedChunkReader::open(std::move(*fd), staged.object, crc, sidecar, budget,
                                        nullptr, verify_segments);
  }
  void flip(std::uint64_t at) {
    const int fd = ::open(path.c_str(), O_RDWR);
    std::uint8_t c;
    ASSERT_EQ(::pread(fd, &c, 1, static_cast<off_t>(at)), 1);
    c ^= 0x40;
    ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(at)), 1);
    ::close(fd);
  }
  bool same(const std::vector<std::uint8_t>& out, std::uint64_t at, std::uint64_t n,
            std::uint64_t out_at = 0) const {
    return std::equal(out.begin() + static_cast<std::ptrdiff_t>(out_at),
                      out.begin() + static_cast<std::ptrdiff_t>(out_at + n),
                      body.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

}  // namespace

// Aligned and unaligned CRC32C reads deliver the body; a flipped byte in any
// touched segment is refused with the segment-mismatch text.
TEST(PinnedReaderCrc, RangesVerifyEverySegmentTheyTouch) {
  Chunk c(qel::node::chunk::testing::crc_chunk(32768 * 4 + 1, 7));
  ASSERT_TRUE(rd::check_crc_descriptor(c.staged.object, *c.staged.crc_table));
  auto r = c.open();
  struct Case {
    rd::ChunkReadRange range;
    std::uint64_t flip_at;
  };
  const Case cases[] = {{{32768, 65536, 0}, 32768 + 65535},  // direct, segments 1 and 2
                        {{100, 65536, 0}, 50},      // scratch: segments 0..2, outside the range
                        {{131072, 1, 0}, 131072},   // the one-byte last segment
                        {{0, 200000, 0}, 131072}};  // clamped to the body
  for (const auto& k : cases) {
    std::vector<std::uint8_t> out(k.range.length);
    auto got = r->crc_ranges(std::span(&k.range, 1), out);
    ASSERT_TRUE(got) << got.error().message();
    const std::uint64_t d = std::min<std::uint64_t>(k.range.length, c.body.size() - k.range.offset);
    EXPECT_EQ((*got)[0], d);
    EXPECT_TRUE(c.same(out, k.range.offset, d));
    c.flip(k.flip_at);
    auto bad = c.open()->crc_ranges(std::span(&k.range, 1), out);
    ASSERT_FALSE(bad) << k.range.offset;
    EXPECT_EQ(bad.error().message(),
              "local Chunk '" + c.staged.object.id.str() + "' CRC32C segment mismatch");
    c.flip(k.flip_at);
  }
  // Without segment checks the bytes pass unchecked, but sizes still count.
  c.flip(10);
  std::vector<std::uint8_t> out(100);
  const rd::ChunkReadRange head{0, 100, 0};
  EXPECT_TRUE(c.open(false)->crc_ranges(std::span(&head, 1), out));
  c.flip(10);
  const rd::ChunkReadRange outside{0, 0, 101};
  EXPECT_EQ(r->crc_ranges(std::span(&outside, 1), out).error().message(),
            "CRC output exceeds buffer");
  const std::uint8_t extra = 0;
  std::ofstream(c.path, std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(&extra), 1);
  EXPECT_EQ(r->crc_ranges(std::span(&head, 1), out).error().message(),
            "local Chunk '" + c.staged.object.id.str() + "' CRC body length differs");
  // A table that does not belong to the identity is refused.
  auto table = *c.staged.crc_table;
  table.checksums[1] ^= 1;
  EXPECT_FALSE(rd::check_crc_descriptor(c.staged.object, table));
}

// A reader kept open after it verified a range (its outboard resident, its
// file identity pinned) still checks the bytes of every later read: damage
// made in place afterwards is refused, on either kind of chunk, and the
// repaired bytes read again.
TEST(PinnedReader, AReaderThatVerifiedBeforeTheDamageStillRefusesIt) {
  const struct {
    const char* name;
    qel::node::chunk::staged::StagedChunk chunk;
  } kinds[] = {{"crc32c", qel::node::chunk::testing::crc_chunk(32768 * 8, 11)},
               {"blake3", qel::node::chunk::testing::blake3_chunk(32768 * 8, 12)}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    Chunk c(k.chunk);
    auto r = c.open();
    const rd::ChunkReadRange range{100000, 4096, 0};
    std::vector<std::uint8_t> out(4096);
    auto read = [&] { return r->read_or_full_scan(std::span(&range, 1), out, false); };
    ASSERT_TRUE(read());
    ASSERT_TRUE(read());  // through what the first read kept
    EXPECT_TRUE(c.same(out, 100000, 4096));
    c.flip(100000 + 2048);
    auto bad = read();
    ASSERT_FALSE(bad) << "bytes damaged after the first read were delivered";
    EXPECT_EQ(bad.error().code(), qel_error::code::NODE_TRANSFER_CORRUPT_DATA);
    c.flip(100000 + 2048);
    ASSERT_TRUE(read());
    EXPECT_TRUE(c.same(out, 100000, 4096));
  }
}

// No sidecar: the first read scans, writes the sidecar and keeps the
// outboard; later reads (and a new reader) verify through it without a scan.
TEST(PinnedReaderBao, ScanRebuildsSidecarThenReadsUseTheOutboard) {
  Chunk c(qel::node::chunk::testing::blake3_chunk(300000, 3));
  auto r = c.open();
  std::vector<std::uint8_t> out(40000);
  const rd::ChunkReadRange range{70000, 40000, 0};
  ASSERT_TRUE(r->read_or_full_scan(std::span(&range, 1), out, false));
  EXPECT_TRUE(c.same(out, 70000, 40000));
  EXPECT_EQ(r->full_scans(), 1u);
  EXPECT_TRUE(r->has_resident_outboard());
  ASSERT_TRUE(fs::exists(c.sidecar));

  ASSERT_TRUE(r->read_or_full_scan(std::span(&range, 1), out, false));
  EXPECT_EQ(r->full_scans(), 1u);

  auto fresh = c.open();
  std::vector<std::uint8_t> tail(100);
  EXPECT_EQ(*fresh->read_at(299950, tail), 50u);
  EXPECT_TRUE(c.same(tail, 299950, 50));
  EXPECT_EQ(fresh->full_scans(), 0u);
  EXPECT_EQ(*fresh->read_at(300000, tail), 0u);

  // A damaged sidecar is not trusted: the read scans and rewrites it.
  {
    std::ifstream in(c.sidecar, std::ios::binary);
    std::vector<std::uint8_t> enc((std::istreambuf_iterator<char>(in)), {});
    enc[64 + 5] ^= 1;
    write_chunk_bytes(c.sidecar, enc);
  }
  auto third = c.open();
  ASSERT_TRUE(third->read_or_full_scan(std::span(&range, 1), out, false));
  EXPECT_TRUE(c.same(out, 70000, 40000));
  EXPECT_EQ(third->full_scans(), 1u);
  auto rebuilt = of::load_outboard_file(c.sidecar, c.staged.object, c.budget);
  ASSERT_TRUE(rebuilt);
  std::vector<std::uint8_t> all(300000);
  const rd::ChunkReadRange whole{0, 300000, 0};
  ob::OutboardReadWork work;
  auto fd = fs::open_file(c.path, O_RDONLY);
  EXPECT_TRUE((*rebuilt)->read_ranges_into_with_work(fd->get(), 0, c.staged.object,
                                                     std::span(&whole, 1), all, work));
}

// A flipped byte of the body is refused whether the read goes through the
// outboard or a full scan, and nothing is served.
TEST(PinnedReaderBao, FlippedBodyByteIsNeverServed) {
  Chunk c(qel::node::chunk::testing::blake3_chunk(200000, 4));
  ASSERT_TRUE(c.open()->verify_full_and_build());  // writes the sidecar
  for (std::uint64_t at : {0ul, 32767ul, 32768ul, 150000ul, 199999ul}) {
    c.flip(at);
    auto r = c.open();
    std::vector<std::uint8_t> out(200000);
    const rd::ChunkReadRange whole{0, 200000, 0};
    auto got = r->read_or_full_scan(std::span(&whole, 1), out, false);
    ASSERT_FALSE(got) << at;
    EXPECT_EQ(got.error().code(), qel_error::code::NODE_TRANSFER_CORRUPT_DATA);
    EXPECT_EQ(got.error().message(),
              "local Chunk '" + c.staged.object.id.str() + "' digest mismatch");
    c.flip(at);
  }
}

// Without range work the read still returns verified bytes by an unretained
// scan and counts the fallback; empty ranges cost nothing.
TEST(PinnedReaderBao, CapacityExhaustionFallsBackToUnretainedScan) {
  Chunk c(qel::node::chunk::testing::blake3_chunk(100000, 6));
  c.budget = ob::OutboardBudget::create(ob::kNodeOutboardLimit, 0ms);
  auto hog = c.budget->try_reserve(ob::kNodeOutboardLimit);
  auto r = c.open();
  std::vector<std::uint8_t> out(1000);
  const rd::ChunkReadRange range{5000, 1000, 0};
  ASSERT_TRUE(r->read_or_full_scan(std::span(&range, 1), out, false));
  EXPECT_TRUE(c.same(out, 5000, 1000));
  EXPECT_EQ(c.budget->events().range_fullscan_fallback.load(), 1u);
  EXPECT_FALSE(r->has_resident_outboard());
  const rd::ChunkReadRange empty{5000, 0, 0};
  ASSERT_TRUE(r->read_or_full_scan(std::span(&empty, 1), out, false));
  EXPECT_EQ(c.budget->events().range_fullscan_fallback.load(), 1u);
}
