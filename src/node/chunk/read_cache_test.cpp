// Read-cache copies: bounded by capacity with oldest-first eviction, losing
// to durable copies, and their intents across a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include "src/node/chunk/test_support.h"

namespace qel::node::chunk {
namespace {

using testing::blake3_chunk;
using testing::TempDir;

using testing::MiB;

// The store must already hold a record for the id, since the results are dereferenced unchecked.
// The copy is derived just as track_read_cache derives it, so the two compare equal while the
// record is unchanged.
ReadCacheIntent intent_for(const LocalChunkStore& store, const std::string& id) {
  ReadCacheIntent i;
  i.namespace_id = "default";
  i.file_version_id = "v1";
  i.layout_root_id = "l1";
  i.copy = *qel::dfs::read_cache_copy(store.cache_receipt(*store.record(id), "observe"));
  return i;
}

TEST(ReadCache, EvictsOldestCopiesOnlyWhenThatMakesRoom) {
  TempDir tmp;
  auto store = *LocalChunkStore::open(tmp.sub("dfs"), "node-a");
  auto a = blake3_chunk(4 * MiB, 1), b = blake3_chunk(3 * MiB, 2), c = blake3_chunk(4 * MiB, 3);
  EXPECT_FALSE(store->persist_read_cache(a, 7, 0)->receipt);        // capacity 0
  EXPECT_FALSE(store->persist_read_cache(a, 7, 4 * MiB)->receipt);  // charge above capacity
  // The capacity suffices here, so the missing epoch is reached and is an error, not an empty
  // result.
  EXPECT_FALSE(store->persist_read_cache(a, std::nullopt, 10 * MiB));
  auto ra = store->persist_read_cache(a, 7, 10 * MiB);
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(ra->receipt);
  EXPECT_EQ(ra->receipt->node_epoch, 7u);
  // The receipt's operation id is the staged chunk's write generation.
  EXPECT_EQ(ra->receipt->operation_id.str(), "gen-1");
  ASSERT_TRUE(store->persist_read_cache(b, 7, 10 * MiB)->receipt);
  auto rc = store->persist_read_cache(c, 7, 10 * MiB);
  ASSERT_TRUE(rc) << rc.error().message();
  // All three copies would need 11 MiB plus overheads. Dropping the oldest, 4 MiB, leaves 7 MiB
  // plus overheads within the 10 MiB capacity, so the walk stops after one victim.
  ASSERT_EQ(rc->evicted.size(), 1u);
  EXPECT_EQ(rc->evicted[0].chunk_id, a.object.id);
  EXPECT_TRUE(rc->receipt);
  EXPECT_FALSE(store->record(a.object.id.str()));
  EXPECT_FALSE(fs::exists(store->chunks_dir() + "/" + a.object.id.str()));
  EXPECT_TRUE(store->record(b.object.id.str()));

  // Durable copies win; a durable persist promotes a cached copy.
  auto e = blake3_chunk(1000, 5);
  ASSERT_TRUE(store->persist(e, testing::target_of(*store), 0, 0));
  auto re = store->persist_read_cache(e, 7, 10 * MiB);
  EXPECT_FALSE(re->receipt);
  EXPECT_EQ(store->record(e.object.id.str())->read_cache_epoch, 0u);
  ASSERT_TRUE(store->persist(b, testing::target_of(*store), 0, 0));
  EXPECT_EQ(store->record(b.object.id.str())->read_cache_epoch, 0u);
  EXPECT_TRUE(*store->has_durable_record(b.object.id.str()));
}

// Follows two intents from tracking through a reopen, a rebind from epoch 7 to 8, a damaged file
// and the final retirement.
TEST(ReadCache, IntentsSurviveARestartAndRebindToTheNewEpoch) {
  TempDir tmp;
  auto store = *LocalChunkStore::open(tmp.sub("dfs"), "node-a");
  auto a = blake3_chunk(5000, 1), b = blake3_chunk(6000, 2);
  ASSERT_TRUE(store->persist_read_cache(a, 7, 10 * MiB)->receipt);
  ASSERT_TRUE(store->persist_read_cache(b, 7, 10 * MiB)->receipt);
  const auto ia = intent_for(*store, a.object.id.str());
  const auto ib = intent_for(*store, b.object.id.str());
  EXPECT_TRUE(*store->track_read_cache(ia));
  EXPECT_TRUE(*store->track_read_cache(ib));
  auto stranger = ia;
  // One extra byte makes the copy differ from the one derived from the record, so it is refused.
  stranger.copy.persisted_bytes += 1;
  EXPECT_FALSE(*store->track_read_cache(stranger));

  // The assignment below opens the new store before it drops the old one, so the old one is
  // released first to avoid two open stores on one directory.
  store.reset();
  store = *LocalChunkStore::open(tmp.sub("dfs"), "node-a");
  ASSERT_EQ(store->read_cache_intents()->size(), 2u);
  auto fresh = store->refresh_read_cache_intent(ia, 8, true);
  ASSERT_TRUE(fresh) << fresh.error().message();
  ASSERT_TRUE(*fresh);
  // The record was bound to epoch 7, so refreshing under 8 rewrites both record and intent. The
  // old value is then stale, as the repeated call shows.
  EXPECT_NE(**fresh, ia);
  EXPECT_EQ(store->record(a.object.id.str())->read_cache_epoch, 8u);
  EXPECT_EQ(store->refresh_read_cache_intent(ia, 8, true).error().message(),
            "cache intent changed");

  // A truncated cache file: both refreshes answer nothing.
  ASSERT_EQ(::truncate((store->chunks_dir() + "/" + b.object.id.str()).c_str(), 10), 0);
  // The quick path sees 10 bytes where the record says 6000, and the full path fails verification.
  // Neither call removes the stored intent, which is why the count below is still 2.
  EXPECT_FALSE(store->refresh_read_cache_intent(ib, 7, true)->has_value());
  EXPECT_FALSE(store->refresh_read_cache_intent(ib, 7, false)->has_value());

  // Only an equal intent is retired.
  ASSERT_TRUE(store->acknowledge_cache_retirement(ia));
  EXPECT_EQ(store->read_cache_intents()->size(), 2u);
  // The refreshed value equals the stored intent, so this one is removed and only the intent of
  // the truncated chunk remains.
  ASSERT_TRUE(store->acknowledge_cache_retirement(**fresh));
  EXPECT_EQ(store->read_cache_intents()->size(), 1u);
}

}  // namespace
}  // namespace qel::node::chunk
