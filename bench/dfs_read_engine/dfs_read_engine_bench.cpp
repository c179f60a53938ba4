// Synchronous batch reads of local 4 MiB chunks through the read engine:
// BLAKE3 chunks (Bao outboard), CRC32C chunks (segment table), the same
// engine over a reader that skips verification, and the native private read
// (no staging copy). The anchor is a plain pread of the same ranges of the
// same files in the same run. Files are warm (page cache).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/clock/clock.h"
#include "src/node/chunk/outboard_budget.h"
#include "src/node/chunk/store.h"
#include "src/node/chunk/test_support.h"
#include "src/node/read/engine/engine.h"
#include "src/node/read/engine/local_store.h"

namespace {

namespace ck = qel::node::chunk;
namespace rd = qel::node::read::engine;

constexpr std::size_t kChunk = 4u << 20;
constexpr int kChunks = 8;

// Reads the catalogued copy with plain preads: the engine's own cost
// without verification.
class UnverifiedSource final : public rd::LocalChunkSource {
 public:
  // Shares ownership of the store with the other engine's source, so both read the same chunk
  // files.
  explicit UnverifiedSource(std::shared_ptr<ck::LocalChunkStore> s) : store_(std::move(s)) {}
  class Reader final : public rd::LocalChunkReader {
   public:
    explicit Reader(ck::ReaderRef r) : r_(std::move(r)) {}
    const qel::dfs::ChunkObject& object() const override { return r_->object(); }
    // Reports no table, yet crc_ranges still answers, with the same plain read as the other calls.
    bool has_crc_table() const override { return false; }
    // Plain preads of the opened copy. (The reader's own read_at verifies
    // each range on its own, through a fresh buffer: slower than the
    // verified engine, which verifies a group of ranges at once.)
    rd::Result<std::vector<std::uint64_t>> read(std::span<const rd::LocalRange> ranges,
                                                std::span<std::uint8_t> out) {
      std::vector<std::uint64_t> n;
      n.reserve(ranges.size());
      for (const auto& x : ranges) {
        // pread is not told the size of out, so every range's output_offset plus length must lie
        // within it. The count is passed on as returned, which can be less than the length at the
        // end of the file.
        const ssize_t got = ::pread(r_->fd(), out.data() + x.output_offset, x.length,
                                    static_cast<off_t>(x.chunk_offset));
        // The first failing range ends the call and the counts gathered so far are dropped; errno
        // is read before another call can change it.
        if (got < 0) return std::unexpected(qel_error::Error::from_errno(errno));
        n.push_back(static_cast<std::uint64_t>(got));
      }
      return n;
    }
    // This and the two overrides below all forward to read, so whichever of them the engine picks,
    // this reader does no verification.
    rd::Result<std::vector<std::uint64_t>> read_or_full_scan(std::span<const rd::LocalRange> r,
                                                             std::span<std::uint8_t> o) override {
      return read(r, o);
    }
    rd::Result<std::vector<std::uint64_t>> crc_ranges(std::span<const rd::LocalRange> r,
                                                      std::span<std::uint8_t> o) override {
      return read(r, o);
    }
    rd::Result<std::vector<std::uint64_t>> verified_ranges_into_building(
        std::span<const rd::LocalRange> r, std::span<std::uint8_t> o) override {
      return read(r, o);
    }

   private:
    ck::ReaderRef r_;
  };
  rd::Result<std::shared_ptr<rd::LocalChunkReader>> open_for_range_reads(
      const std::string& id) override {
    // Opening still goes through the store's catalog, so that part of the cost stays in the
    // unverified figures.
    auto r = store_->open_cataloged(id);
    if (!r) return std::unexpected(r.error());
    return std::shared_ptr<rd::LocalChunkReader>(std::make_shared<Reader>(std::move(*r)));
  }
  void quarantine(const std::string&) override {}
  rd::Result<bool> has_durable_record(const std::string& id) override {
    return store_->has_durable_record(id);
  }

 private:
  std::shared_ptr<ck::LocalChunkStore> store_;
};

// Fails both kinds of peer read, so a read that is not served locally cannot be filled from
// elsewhere and pass as a local result.
class NoPeers final : public rd::ChunkTransfer {
 public:
  rd::Status read_ranges(const rd::PeerReadBatch&, std::span<std::uint8_t>) override {
    return qel_error::fail(qel_error::code::NODE_TRANSFER_UNAVAILABLE, "no peers in the bench");
  }
  rd::Status read_crc32c_range(const rd::PeerReadBatch& b, const qel::dfs::ChunkObject&,
                               std::span<std::uint8_t> t) override {
    return read_ranges(b, t);
  }
  bool supports_async_native_read() const override { return false; }
};

// Looking up sources fails, while publishing and retiring cache entries succeed without doing
// anything, so that bookkeeping does not fail a read.
class NoMeta final : public rd::ReadSourceProvider {
 public:
  rd::Result<std::vector<rd::ChunkSources>> sources_for(
      const rd::DfsChunkSourcesRequest&) override {
    return qel_error::fail(qel_error::code::NODE_TRANSFER_UNAVAILABLE, "no metadata in the bench");
  }
  rd::Status publish_read_cache(const rd::PublishReadCacheRequest&,
                                std::chrono::steady_clock::time_point) override {
    return {};
  }
  rd::Status retire_read_cache(const rd::RetireReadCacheRequest&,
                               std::chrono::steady_clock::time_point) override {
    return {};
  }
};

// Members are destroyed in reverse order: the engines go first, then the store, and the temporary
// directory last, after everything that uses its files.
struct Setup {
  ck::testing::TempDir dir;
  std::shared_ptr<ck::LocalChunkStore> store;
  std::vector<std::string> blake3_ids, crc_ids;
  std::vector<int> blake3_fds, crc_fds;
  std::optional<rd::DfsReadEngine> verified, unverified;

  Setup() {
    store = *ck::LocalChunkStore::open(dir.sub("dfs"), "bench-node");
    // Ids and descriptors are appended in the same pass, so index i names the same chunk in both
    // vectors. BM_AnchorPread relies on that to find the file for an id.
    for (int i = 0; i < kChunks; ++i) {
      auto b = ck::testing::blake3_chunk(kChunk, static_cast<std::uint8_t>(i));
      auto c = ck::testing::crc_chunk(kChunk, static_cast<std::uint8_t>(100 + i));
      (void)store->persist(b, ck::testing::target_of(*store), 1, 1);
      (void)store->persist(c, ck::testing::target_of(*store), 1, 1);
      blake3_ids.push_back(b.object.id.str());
      crc_ids.push_back(c.object.id.str());
      blake3_fds.push_back(
          ::open((store->chunks_dir() + "/" + blake3_ids.back()).c_str(), O_RDONLY));
      crc_fds.push_back(::open((store->chunks_dir() + "/" + crc_ids.back()).c_str(), O_RDONLY));
    }
    auto budget = ck::outboard::OutboardBudget::create(ck::outboard::kNodeOutboardLimit,
                                                       std::chrono::milliseconds(2));
    // The two engines get the same store, stubs and default config and differ only in the chunk
    // source, so the gap between their figures comes from the source.
    verified.emplace(rd::DfsReadEngine::create(
        "ns", "bench-node", std::make_shared<rd::StoreChunkSource>(store, budget),
        std::make_shared<NoMeta>(), std::make_shared<NoPeers>(), rd::DfsReadConfig{}));
    unverified.emplace(rd::DfsReadEngine::create(
        "ns", "bench-node", std::make_shared<UnverifiedSource>(store), std::make_shared<NoMeta>(),
        std::make_shared<NoPeers>(), rd::DfsReadConfig{}));
  }
  ~Setup() {
    for (int fd : blake3_fds) ::close(fd);
    for (int fd : crc_fds) ::close(fd);
  }
};

// Built on the first call and kept until exit, so all benchmarks share one set of files. Callers
// fetch it before their timed loop, which keeps the setup out of the figures.
Setup& setup() {
  static Setup s;
  return s;
}

// A batch of `ops` ranges of `len` bytes walking the chunks and their offsets.
struct Walk {
  // Counts ranges over the life of the walk, so each batch carries on where the last one stopped
  // instead of reading the same ranges again.
  std::uint64_t step = 0;
  rd::ReadBatch next(const std::vector<std::string>& ids, std::uint64_t len, int ops) {
    rd::ReadBatch b;
    b.layout_root_id = "root";
    b.file_version_id = "fv";
    for (int i = 0; i < ops; ++i, ++step) {
      // Number of whole ranges in a chunk: 4 for 1 MiB and 1024 for 4 KiB. len must not exceed
      // kChunk, or this is 0 and the modulus below divides by zero.
      const std::uint64_t slots = kChunk / len;
      // Moves to the next chunk at every step and to the next offset after a full round of chunks.
      // With 8 ids and 1 MiB ranges, step 9 reads chunk 1 at offset 1 MiB, and step 32 is back at
      // chunk 0, offset 0. Output offsets pack the ranges one after another.
      b.ops.push_back({ids[step % ids.size()], ((step / ids.size()) % slots) * len, len,
                       static_cast<std::uint64_t>(i) * len});
    }
    return b;
  }
};

// Expects the range length as the first argument and the ranges per batch as the second. For {1
// MiB, 8} one iteration counts as 8 MiB and 8 items.
void finish(benchmark::State& state) {
  const auto ops = state.iterations() * state.range(1);
  state.SetBytesProcessed(ops * state.range(0));
  state.SetItemsProcessed(ops);  // reads (ranges) per second
}

// The flags select the chunk ids, the engine and the call at compile time, so one body serves all
// engine variants.
template <bool kCrc, bool kVerified, bool kNative>
void BM_EngineBatch(benchmark::State& state) {
  auto& s = setup();
  const auto len = static_cast<std::uint64_t>(state.range(0));
  const int ops = static_cast<int>(state.range(1));
  const auto& engine = kVerified ? *s.verified : *s.unverified;
  const auto& ids = kCrc ? s.crc_ids : s.blake3_ids;
  // Holds exactly one batch, 8 MiB or 128 KiB with the arguments used below, and is reused so that
  // allocation is not timed.
  std::vector<std::uint8_t> out(len * ops);
  Walk walk;
  for (auto _ : state) {
    const auto b = walk.next(ids, len, ops);
    // Only the native call takes a deadline. It is set anew for each batch, so a long run does not
    // use it up, and reading the clock is part of the timed work.
    auto r = kNative
                 ? engine.read_batch_native_into_private_before(
                       b, out, qel::clock::system_clock()->steady_now() + std::chrono::seconds(5))
                 : engine.read_batch(b, out);
    // SkipWithError marks the run as failed but does not leave the loop, so the break is needed.
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  finish(state);
}

// Uses the same walk and batch shapes as the engine runs, so it reads the same offsets and only
// the way of reading differs.
void BM_AnchorPread(benchmark::State& state) {
  auto& s = setup();
  const auto len = static_cast<std::uint64_t>(state.range(0));
  const int ops = static_cast<int>(state.range(1));
  std::vector<std::uint8_t> out(len * ops);
  Walk walk;
  for (auto _ : state) {
    const auto b = walk.next(s.blake3_ids, len, ops);
    for (std::size_t i = 0; i < b.ops.size(); ++i) {
      const auto& op = b.ops[i];
      // next() has already moved step past the batch, so step - ops + i is the step that produced
      // op i. After a first batch of 8, step is 8 and op 3 gives 3, the descriptor of chunk 3.
      // This holds because there are kChunks ids.
      const int fd = s.blake3_fds[(walk.step - ops + i) % kChunks];
      const ssize_t n = ::pread(fd, out.data() + op.output_offset, op.length,
                                static_cast<off_t>(op.chunk_offset));
      benchmark::DoNotOptimize(n);
    }
  }
  finish(state);
}

// Two shapes for every benchmark: 8 ranges of 1 MiB, where moving data dominates, and 32 ranges of
// 4 KiB, where the cost per range shows more.
#define QEL_BATCHES Args({1 << 20, 8})->Args({4 << 10, 32})
BENCHMARK(BM_AnchorPread)->QEL_BATCHES;
BENCHMARK(BM_EngineBatch<false, true, false>)->Name("EngineBlake3")->QEL_BATCHES;
BENCHMARK(BM_EngineBatch<true, true, false>)->Name("EngineCrc32c")->QEL_BATCHES;
BENCHMARK(BM_EngineBatch<false, false, false>)->Name("EngineUnverified")->QEL_BATCHES;
BENCHMARK(BM_EngineBatch<false, true, true>)->Name("EngineBlake3Native")->QEL_BATCHES;
BENCHMARK(BM_EngineBatch<false, false, true>)->Name("EngineUnverifiedNative")->QEL_BATCHES;

}  // namespace

BENCHMARK_MAIN();
