// Store-encode, decode and digest throughput of a typical inode record and of
// the layout of a 1 GiB file in 4 MiB chunks.
#include <benchmark/benchmark.h>

#include "src/dfs/chunk.h"
#include "src/dfs/namespace.h"

namespace qel::dfs {
namespace {

InodeRecord typical_inode() {
  InodeRecord r;
  r.namespace_id = NamespaceId("default");
  r.inode_id = InodeId("ino-0000000000123456");
  r.kind = InodeKind::File{};
  // The first value is an octal mode: a regular file with permissions 0644.
  r.attributes = {0100644, 1000, 1000, 1, 1700000000000, 1700000000001, 1700000000002};
  r.head_version_id = FileVersionId("ver-00000000000000000042");
  r.xattrs = {{to_bytes("user.mime_type"), to_bytes("application/octet-stream")},
              {to_bytes("security.selinux"), to_bytes("system_u:object_r:user_home_t:s0")}};
  r.revision = 42;
  return r;
}

// 256 chunks of 4194304 bytes give a file size of 1073741824. Extent i starts at i * kChunk, so
// extent 3 starts at 12582912, and the extents cover the file without gaps or overlaps.
LayoutRoot chunked_layout() {
  constexpr std::uint64_t kChunk = 4194304;
  LayoutRoot layout{LayoutRootId("layout-00000000000000000042"), 256 * kChunk, {}};
  for (std::uint64_t i = 0; i < 256; ++i) {
    DigestBytes digest{};
    // The index fits in one byte for all 256 chunks, so each digest is different; a larger count
    // would wrap and repeat digests.
    digest[0] = static_cast<std::uint8_t>(i);
    layout.inline_extents.push_back(
        Extent{i * kChunk, kChunk,
               ChunkObject::generational_blake3_id("op-" + std::to_string(i), digest, kChunk), 0});
  }
  return layout;
}

template <class T>
void BM_Encode(benchmark::State& state, const T& value) {
  // The size is computed once, outside the timed loop, and turns iterations into bytes per second.
  const auto size = store_size(value);
  for (auto _ : state) {
    auto bytes = store_encode(value);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["bytes"] = static_cast<double>(size);
}

template <class T>
void BM_Decode(benchmark::State& state, const T& value) {
  // Encoding happens once, before timing starts, and has to succeed because the result is
  // dereferenced unchecked.
  const Bytes bytes = *store_encode(value);
  for (auto _ : state) {
    auto back = store_decode<T>(bytes);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <class T>
void BM_Digest(benchmark::State& state, const T& value) {
  // Throughput is counted in encoded bytes, as in the encode and hash runs, so the rates can be
  // compared directly.
  const auto size = store_size(value);
  for (auto _ : state) {
    auto digest = store_digest(value);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// BLAKE3 of the already encoded bytes: the floor of the digest form.
template <class T>
void BM_HashEncoded(benchmark::State& state, const T& value) {
  // With the encoding kept out of the loop, the gap between this rate and that of BM_Digest is the
  // cost of producing the encoded form.
  const Bytes bytes = *store_encode(value);
  for (auto _ : state) {
    auto digest = qel::blake3::hash(std::span<const std::uint8_t>(bytes));
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Both values are built once during static initialization and shared read-only by the benchmarks
// registered below, so building them is not timed.
const InodeRecord kInode = typical_inode();
const LayoutRoot kLayout = chunked_layout();

BENCHMARK_CAPTURE(BM_Encode, inode, kInode);
BENCHMARK_CAPTURE(BM_Decode, inode, kInode);
BENCHMARK_CAPTURE(BM_Digest, inode, kInode);
BENCHMARK_CAPTURE(BM_Encode, layout_256x4MiB, kLayout);
BENCHMARK_CAPTURE(BM_Decode, layout_256x4MiB, kLayout);
BENCHMARK_CAPTURE(BM_Digest, layout_256x4MiB, kLayout);
BENCHMARK_CAPTURE(BM_HashEncoded, layout_256x4MiB, kLayout);

}  // namespace
}  // namespace qel::dfs

BENCHMARK_MAIN();
