// The store's use of chunk verification: outboards built while staging,
// sidecars installed after the copy is durable, and the one verifying reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/metrics/metrics.h"
#include "src/node/chunk/outboard_file.h"
#include "src/node/chunk/store.h"
#include "src/node/chunk/test_support.h"

namespace {

using namespace qel::node::chunk;
using namespace qel::node::chunk::testing;
using namespace std::chrono_literals;
namespace wb = qel::node::chunk::write_buffer;

staged::StagedChunk pooled(const std::shared_ptr<wb::WriteBufferPool>& pool, std::size_t n,
                           std::uint8_t seed) {
  auto b = wb::ChunkBuilder::with_native_lease(pool, n, {});
  EXPECT_TRUE(b);
  const auto bytes = pattern(n, seed);
  EXPECT_TRUE(b->write_at(0, bytes));
  return staged::StagedChunk::from_shared("gen-1", std::move(*b).freeze());
}

// A body from a pool with the store's outboard budget is staged with its
// outboard; persisting hands it to the installer, whose sidecar the reader
// then uses without scanning. A budget too small for the outboard stages the
// chunk without one and counts it.
TEST(StoreVerification, PersistInstallsSidecarsInTheBackground) {
  TempDir dir;
  auto store = *LocalChunkStore::open(dir.sub("dfs"), "node-a");
  auto budget = outboard::OutboardBudget::create(outboard::kNodeOutboardLimit, 2ms);
  ASSERT_TRUE(store->with_outboard_budget(budget));
  auto pool = wb::WriteBufferPool::create_with_outboard_budget(64 * MiB, budget);

  auto chunk = pooled(pool, 300000, 1);
  ASSERT_TRUE(chunk.outboard);
  const std::string id = chunk.object.id.str();
  EXPECT_EQ(chunk.object.content_digest.bytes, qel::blake3::hash(pattern(300000, 1)));
  ASSERT_TRUE(store->persist(chunk, target_of(*store), 0, 0));
  ASSERT_TRUE(store->sidecar_installer().wait_idle(5s));
  auto same = outboard_file::outboard_file_matches(store->sidecar_path(id), *chunk.outboard);
  ASSERT_TRUE(same && *same);

  auto reader = store->open_cataloged(id);
  ASSERT_TRUE(reader);
  std::vector<std::uint8_t> out(1000);
  ASSERT_EQ(*(*reader)->read_at(123456, out), 1000u);
  EXPECT_EQ((*reader)->full_scans(), 0u);
  const auto body = pattern(300000, 1);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), body.begin() + 123456));

  auto tiny = outboard::OutboardBudget::create(64, 2ms);
  auto tiny_pool = wb::WriteBufferPool::create_with_outboard_budget(64 * MiB, tiny);
  auto bare = pooled(tiny_pool, 300000, 2);
  EXPECT_FALSE(bare.outboard);
  EXPECT_EQ(tiny->events().write_without_proof.load(), 1u);
  EXPECT_EQ(bare.object.content_digest.bytes, qel::blake3::hash(pattern(300000, 2)));
  chunk = staged::StagedChunk{};
  EXPECT_TRUE(store->shutdown_sidecar_installer(qel::clock::system_clock()->steady_now()));
}

// Whole verification through the store's reader: a missing or damaged
// sidecar is rebuilt, a damaged body refused and quarantined.
TEST(StoreVerification, VerifiedOpenRebuildsSidecarsAndRefusesBadBodies) {
  TempDir dir;
  auto store = *LocalChunkStore::open(dir.sub("dfs"), "node-a");
  auto chunk = blake3_chunk(100000, 3);
  const std::string id = chunk.object.id.str();
  ASSERT_TRUE(store->persist(chunk, target_of(*store), 0, 0));
  const std::string sidecar = store->sidecar_path(id);
  EXPECT_NE(::access(sidecar.c_str(), F_OK), 0);  // staged without an outboard
  ASSERT_TRUE(store->open_verified(id));
  ASSERT_EQ(::access(sidecar.c_str(), F_OK), 0);
  write_file(sidecar, "QELBAO1 but not really");
  auto ranged = store->open_for_range_reads(id);
  ASSERT_TRUE(ranged);
  std::vector<std::uint8_t> out(10);
  ASSERT_EQ(*(*ranged)->read_at(5, out), 10u);
  auto reloaded =
      outboard_file::load_outboard_file(sidecar, chunk.object, store->outboard_budget());
  EXPECT_TRUE(reloaded) << "sidecar rewritten";

  write_file(store->chunks_dir() + "/" + id, std::string(100000, 'x'));
  auto bad = store->open_verified(id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "local Chunk '" + id + "' digest mismatch");
  EXPECT_EQ(store->record(id)->state, LocalChunkState::Quarantined);
}

// With the data-path metrics attached, every catalogued open counts one
// catalog_open, a full scan one scan (failed ones too) with its bytes, and a
// CRC32C read its descriptor hash and each segment it checks.
TEST(StoreVerification, ReadersCountTheirWorkIntoTheDataPathMetrics) {
  TempDir dir;
  auto store = *LocalChunkStore::open(dir.sub("dfs"), "node-a");
  qel_metrics::Registry reg;
  auto metrics = qel::node::metrics::ReadWorkMetrics::register_in(reg).value();
  store->with_read_work_metrics(metrics);
  auto& core = metrics.core();
  auto hashed = [&](const char* stage) {
    return core.hash_bytes.family.with_labels({stage}).get();
  };

  auto scanned = blake3_chunk(100000, 3);
  const std::string id = scanned.object.id.str();
  ASSERT_TRUE(store->persist(scanned, target_of(*store), 0, 0));
  ASSERT_TRUE(store->open_verified(id));
  EXPECT_EQ(core.check(qel::node::metrics::ReadCheck::CatalogOpen).get(), 1u);
  EXPECT_EQ(core.scans.get(), 1u);
  EXPECT_EQ(core.scan_bytes.get(), 100000u);
  EXPECT_EQ(hashed("root_local_scan"), 100000u);
  write_file(store->chunks_dir() + "/" + id, std::string(100000, 'x'));
  ASSERT_FALSE(store->open_verified(id));
  EXPECT_EQ(core.scans.get(), 2u);

  // 70000 bytes: segments of 32768, 32768 and 4464 bytes.
  auto crc = crc_chunk(70000, 4);
  const std::string crc_id = crc.object.id.str();
  ASSERT_TRUE(store->persist(crc, target_of(*store), 0, 0));
  auto reader = store->open_cataloged(crc_id);
  ASSERT_TRUE(reader);
  std::vector<std::uint8_t> out(70000);
  ASSERT_EQ(*(*reader)->read_at(0, out), 70000u);
  EXPECT_EQ(out, pattern(70000, 4));
  EXPECT_EQ(core.crc_calls.family.with_labels({"storage_segments"}).get(), 3u);
  EXPECT_EQ(core.crc_bytes.family.with_labels({"storage_segments"}).get(), 70000u);
  EXPECT_EQ(hashed("crc_descriptor_hash"), 38u + 4 * 3);
  EXPECT_EQ(core.scans.get(), 2u);  // segments are checked, not scanned
}

}  // namespace
