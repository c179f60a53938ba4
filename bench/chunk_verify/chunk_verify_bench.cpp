// Verified range reads from a warm 4 MiB chunk (page cache, resident
// outboard): the Bao path and the CRC32C path, next to their anchors measured
// in the same run: the plain BLAKE3 and CRC32C throughput of the same
// libraries over the same bytes in memory, and a plain pread of the range.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <vector>

#include "lib/blake3/blake3.h"
#include "lib/crc/crc32c.h"
#include "src/node/chunk/outboard.h"
#include "src/node/chunk/reader.h"
#include "src/node/chunk/staged.h"

namespace ob = qel::node::chunk::outboard;
namespace rd = qel::node::chunk::reader;

namespace {

constexpr std::size_t kChunk = 4u << 20;

// The benchmarks share one body: held in memory, written to a file, and described once as a BLAKE3
// chunk with an outboard and once as a CRC32C chunk with a reader. The destructor closes the
// descriptor and removes the file.
struct Warm {
  std::vector<std::uint8_t> body;
  std::string path = "/tmp/qel-chunk-verify-bench.bin";
  qel::node::chunk::staged::StagedChunk blake3;
  qel::node::chunk::staged::StagedChunk crc;
  std::shared_ptr<ob::OutboardBudget> budget =
      ob::OutboardBudget::create(ob::kNodeOutboardLimit, std::chrono::milliseconds(2));
  std::shared_ptr<ob::ChunkOutboard> outboard;
  std::shared_ptr<rd::PinnedChunkReader> crc_reader;
  int fd = -1;

  Warm() {
    body.resize(kChunk);
    // The low byte of i * 131 repeats every 256 bytes, and i >> 7 breaks that: byte 0 is 0, while
    // byte 256 is 0 + 2 = 2.
    for (std::size_t i = 0; i < kChunk; ++i)
      body[i] = static_cast<std::uint8_t>(i * 131 + (i >> 7));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened for reading below.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(body.data()),
               static_cast<std::streamsize>(body.size()));
    using qel::node::chunk::write_buffer::SharedChunkBytes;
    blake3 = qel::node::chunk::staged::StagedChunk::from_shared("g", SharedChunkBytes::adopt(body));
    crc = *qel::node::chunk::staged::StagedChunk::from_shared_crc32c("g",
                                                                     SharedChunkBytes::adopt(body));
    outboard = ob::build_borrowed(body, budget).outboard;
    (void)outboard->lease().try_mark_resident();
    fd = ::open(path.c_str(), O_RDONLY);
    // The CRC reader is handed its own descriptor, so fd stays with this struct for the plain
    // pread and the Bao reads.
    auto f = qel::node::chunk::fs::open_file(path, O_RDONLY);
    crc_reader = *rd::PinnedChunkReader::open(std::move(*f), crc.object, *crc.crc_table,
                                              "/tmp/none.bao", budget, nullptr);
  }
  ~Warm() {
    ::close(fd);
    ::unlink(path.c_str());
  }
};

// Built on the first call and shared from then on. Each benchmark calls it before its timed loop,
// which keeps hashing, building the outboard and writing the file out of the measured time.
Warm& warm() {
  static Warm w;
  return w;
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Offsets that walk the chunk so that every group is read in turn.
std::uint64_t next_offset(std::uint64_t& at, std::uint64_t len) {
  const std::uint64_t o = at;
  at = (at + len) % kChunk;
  // A length that divides the chunk wraps through the modulo: 1 MiB gives 0, 1, 2, 3 MiB and then
  // 0. This line catches other lengths: 3 MiB steps from 0 to 3 MiB, where the range would run
  // past the end, so at goes back to 0.
  if (at + len > kChunk) at = 0;
  return o;
}

void BM_AnchorBlake3(benchmark::State& state) {
  auto& w = warm();
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::uint64_t at = 0;
  for (auto _ : state) {
    auto d = qel::blake3::hash(w.body.data() + next_offset(at, n), n);
    benchmark::DoNotOptimize(d);
  }
  finish(state);
  state.SetLabel(qel::blake3::selected_backend());
}

void BM_AnchorCrc32c(benchmark::State& state) {
  auto& w = warm();
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::uint64_t at = 0;
  for (auto _ : state) {
    auto c = qel::crc::crc32c(w.body.data() + next_offset(at, n), n);
    benchmark::DoNotOptimize(c);
  }
  finish(state);
}

void BM_AnchorPread(benchmark::State& state) {
  auto& w = warm();
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> out(n);
  std::uint64_t at = 0;
  for (auto _ : state) {
    const ssize_t r = ::pread(w.fd, out.data(), n, static_cast<off_t>(next_offset(at, n)));
    benchmark::DoNotOptimize(r);
  }
  finish(state);
}

// Reads through the same descriptor as BM_AnchorPread, so the gap between the two is the cost of
// the verified path.
void BM_BaoRange(benchmark::State& state) {
  auto& w = warm();
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> out(n);
  ob::OutboardReadWork work;
  std::uint64_t at = 0;
  for (auto _ : state) {
    const ob::ReadRange r{next_offset(at, n), n, 0};
    auto got = w.outboard->read_ranges_into_with_work(w.fd, 0, w.blake3.object, std::span(&r, 1),
                                                      out, work);
    if (!got) state.SkipWithError(got.error().message().c_str());
  }
  finish(state);
}

void BM_Crc32cRange(benchmark::State& state) {
  auto& w = warm();
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> out(n);
  std::uint64_t at = 0;
  for (auto _ : state) {
    const rd::ChunkReadRange r{next_offset(at, n), n, 0};
    auto got = w.crc_reader->crc_ranges(std::span(&r, 1), out);
    if (!got) state.SkipWithError(got.error().message().c_str());
  }
  finish(state);
}

// Starts with Arg and not with an arrow so that it can follow the one in each registration. The
// three sizes divide 4 MiB, so next_offset covers the whole chunk, and an anchor runs at the same
// sizes as its range benchmark.
#define QEL_RANGE_SIZES Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(BM_AnchorBlake3)->QEL_RANGE_SIZES;
BENCHMARK(BM_BaoRange)->QEL_RANGE_SIZES;
BENCHMARK(BM_AnchorCrc32c)->QEL_RANGE_SIZES;
BENCHMARK(BM_Crc32cRange)->QEL_RANGE_SIZES;
BENCHMARK(BM_AnchorPread)->QEL_RANGE_SIZES;

}  // namespace

// Defines main, so it has to stand outside the anonymous namespace.
BENCHMARK_MAIN();
