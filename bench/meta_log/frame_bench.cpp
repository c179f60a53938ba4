// Framing and chain verification throughput of metadata log records.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "src/meta/store/journal/frame.h"

namespace {

using namespace qel::meta::store;
using journal::AppendLimits;
using journal::LogTip;
using journal::WriterTip;

// A file-version commit that puts one layout of `extents` extents.
records::Record layout_record(std::size_t extents, std::uint64_t base) {
  // One number, base, sets the layout id, the request id and the revision step from base to base +
  // 1, so records built with successive bases follow on from each other. The extents lie end to
  // end, because each offset is the file length so far: three extents start at 0, 1 MiB and 2 MiB
  // and leave a length of 3 MiB.
  qel::dfs::LayoutRoot v;
  v.id = qel::dfs::LayoutRootId("layout-" + std::to_string(base));
  for (std::size_t i = 0; i < extents; ++i) {
    qel::dfs::Extent x;
    x.file_offset = v.file_length;
    x.length = 1 << 20;
    x.chunk_id = qel::dfs::ChunkId("chunk-0123456789abcdef-" + std::to_string(i));
    v.inline_extents.push_back(std::move(x));
    v.file_length += 1 << 20;
  }
  records::RecordDecision d;
  d.request = {"node-a", "qel1-1700000000000-" + std::to_string(base)};
  d.operation = records::StoreOperation::DfsCommitFileVersion;
  d.base_revision = base;
  d.revision = base + 1;
  d.decided_at_unix_ms = 1700000000000;
  // The key is built from v.id before v is moved into the pool.
  const auto key = records::MetaKey::layout_root(v.id);
  d.pool.push_back(records::PooledValue{
      records::PooledValue::Entity{records::MetaEntity::layout_root(std::move(v))}});
  d.changes.push_back(records::Change::put(key, 0));
  records::SavedOutcome o;
  o.request = d.request;
  o.operation = d.operation;
  d.outcomes.push_back(o);
  return records::Record{records::Record::Decision{std::move(d), std::nullopt}};
}

const AppendLimits kLimits{1 << 24, 1 << 30, 64};

// Encoding and decoding both use this fixed identity.
journal::StoreIdentity identity() {
  journal::StoreIdentity id;
  id.store_id.fill(1);
  id.cluster_id.fill(2);
  id.incarnation.fill(3);
  return id;
}

void BM_EncodeBatch(benchmark::State& state) {
  const std::size_t extents = static_cast<std::size_t>(state.range(0));
  std::vector<records::Record> batch;
  // Bases 0 to 63 give revisions 1 to 64. Building them here keeps the cost of making records out
  // of the timed loop.
  for (std::uint64_t i = 0; i < 64; ++i) batch.push_back(layout_record(extents, i));
  const auto id = identity();
  std::uint64_t frames = 0, bytes = 0;
  for (auto _ : state) {
    // Starts from a default LogTip each time, so every iteration encodes the same batch from the
    // same position instead of extending a growing log.
    auto out = journal::encode_batch(id, WriterTip{LogTip{}, 1}, batch, kLimits);
    if (!out) state.SkipWithError("encode failed");
    frames += out->frames.size();
    bytes += out->bytes;
    benchmark::DoNotOptimize(out->tip);
  }
  // frames is summed over all iterations; kIsRate divides it by the elapsed time.
  state.counters["frames_per_second"] =
      benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// The argument is extents per record: at 256, one batch carries 64 * 256 = 16,384 extents.
BENCHMARK(BM_EncodeBatch)->Arg(1)->Arg(16)->Arg(256);

void BM_VerifyChain(benchmark::State& state) {
  const std::size_t extents = static_cast<std::size_t>(state.range(0));
  std::vector<records::Record> batch;
  for (std::uint64_t i = 0; i < 64; ++i) batch.push_back(layout_record(extents, i));
  const auto id = identity();
  // Encoded once, outside the loop, so that only decoding and the chain checks are timed.
  auto encoded = journal::encode_batch(id, WriterTip{LogTip{}, 1}, batch, kLimits).value();
  std::uint64_t frames = 0, bytes = 0;
  for (auto _ : state) {
    // Must match the default LogTip the batch was encoded from, since the first frame is decoded
    // against it.
    LogTip pos;
    std::uint64_t term = 0;
    for (const auto& f : encoded.frames) {
      auto d = journal::decode_frame(id, pos, f, kLimits.record_max);
      if (!d) state.SkipWithError("decode failed");
      // Carries the term from frame to frame, starting at 0 in each iteration.
      term = journal::chain_term(term, d->term, 1).value();
      // The next frame is decoded against this tip, so the frames have to be visited in the order
      // they were encoded.
      pos = d->tip;
      bytes += f.size();
    }
    frames += encoded.frames.size();
    benchmark::DoNotOptimize(pos);
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_VerifyChain)->Arg(1)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
