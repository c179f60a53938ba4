/*
 * Checks the sizing, charges, eviction order and generation rules of the source cache through its
 * public calls and gauges, and the LRU beneath it directly. The helpers build keys and answers
 * from texts of known length, so the expected charges can be worked out by hand. A 4194304-byte
 * limit reaches the 1024-entry bound, while smaller limits bring the byte budget into play.
 */
#include "src/node/read/engine/source_cache.h"

#include <gtest/gtest.h>

#include "src/node/read/engine/lru.h"

namespace {

namespace rd = qel::node::read::engine;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string s(std::size_t n, char c = 'x') { return std::string(n, c); }

// The documented charge of one entry: every text by length plus 16, keys
// counted twice, list slots at fixed sizes.
std::pair<rd::SourceKey, rd::ChunkSources> sized_entry(char tag = 'x') {
  rd::SourceKey key{s(36, tag), s(36), s(64, tag)};
  rd::ChunkSources src;
  src.chunk_id = s(64, tag);
  src.allowed_ranges.push_back({0, 10});
  qel::dfs::ChunkObject object;
  object.id = qel::dfs::ChunkId(s(64, tag));
  src.object = object;
  rd::SourceCandidate c;
  c.location = qel::dfs::CopyLocation::Node{s(36), 1, s(36), 1, 1};
  c.copy_id = s(40);
  c.chunk_id = s(64, tag);
  c.read_grant.namespace_id = qel::dfs::NamespaceId(s(8));
  c.read_grant.file_version_id = qel::dfs::FileVersionId(s(36));
  c.read_grant.layout_root_id = qel::dfs::LayoutRootId(s(36));
  c.read_grant.caller_node_id = s(36);
  c.read_grant.token = s(100);
  src.candidates.push_back(c);
  return {key, src};
}

// The charge is left at 0 because insert computes and sets it.
rd::CachedSources cached(rd::ChunkSources src) { return {std::move(src), Clock::now() + 1h, 0}; }

TEST(SourceCache, SizingAndChargesFollowTheLimit) {
  auto [key, src] = sized_entry();
  // The sum is 368 for the doubled key texts, 160 for the chunk and object ids, 320 for the
  // candidate list, 32 for the range list, 104 for node and device, 136 for copy and chunk id, and
  // 296 for the grant texts.
  EXPECT_EQ(rd::SourceCache::retained_bytes(key, src), 1416u);

  struct Case {
    std::uint64_t limit;
    std::chrono::milliseconds ttl;
    std::size_t entries;
    bool stores_entry;
  };
  // The third and fourth rows sit on either side of the first slot. In the last, the budget would
  // allow 3046 slots and the entry bound cuts it to 1024.
  const Case cases[] = {
      {0, 5000ms, 0, false},
      {4194304, 0ms, 0, false},
      {2048 + 1376 - 1, 5000ms, 0, false},
      {2048 + 1376, 5000ms, 1, false},  // the base takes the whole limit
      {1048576, 5000ms, 760, false},    // room left below the 1416 charge
      {4194304, 5000ms, 1024, true},
  };
  for (const auto& c : cases) {
    rd::SourceCache cache(c.limit, c.ttl);
    EXPECT_EQ(cache.max_entries(), c.entries) << c.limit;
    cache.insert(key, cached(src));
    EXPECT_EQ(cache.contains(key), c.stores_entry) << c.limit;
    const auto g = cache.gauges();
    EXPECT_EQ(g.entries, c.stores_entry ? 1u : 0u);
    // The base shows up in the gauge only while an entry is held, so a refused insert must read 0.
    EXPECT_EQ(g.bytes, c.stores_entry ? cache.base_bytes() + 1416 : 0u);
    EXPECT_EQ(g.limit_bytes, c.limit);
  }
}

rd::SourceKey key_of(int i) { return {"fv", "root", "chunk-" + std::to_string(i)}; }
rd::ChunkSources small(int i) {
  rd::ChunkSources src;
  src.chunk_id = "chunk-" + std::to_string(i);
  return src;
}

TEST(SourceCache, EvictsLeastRecentlyUsedToFitEntriesAndBytes) {
  rd::SourceCache cache(4194304, 5000ms);
  for (int i = 0; i < 1024; ++i) cache.insert(key_of(i), cached(small(i)));
  EXPECT_EQ(cache.gauges().entries, 1024u);
  // Reading key 0 makes it the newest, which leaves key 1 as the next to be evicted.
  ASSERT_NE(cache.get(key_of(0)), nullptr);  // protects the oldest entry
  cache.insert(key_of(1024), cached(small(1024)));
  EXPECT_EQ(cache.gauges().entries, 1024u);
  EXPECT_TRUE(cache.contains(key_of(0)));
  EXPECT_FALSE(cache.contains(key_of(1)));

  // Re-inserting a key replaces it and charges the difference.
  const auto before = cache.gauges().bytes;
  auto bigger = small(5);
  bigger.allowed_ranges.assign(4, {0, 1});
  cache.insert(key_of(5), cached(bigger));
  EXPECT_EQ(cache.gauges().entries, 1024u);
  // The texts are unchanged, so only the new range list adds to the total: four slots of 16 plus
  // 16 for the list.
  EXPECT_EQ(cache.gauges().bytes, before + 4 * 16 + 16);

  // A byte-heavy entry evicts as many old entries as its charge needs.
  rd::SourceCache tight(2048 + 3 * 1376 + 750, 5000ms);  // 3 slots, 750 spare bytes
  for (int i = 0; i < 3; ++i) tight.insert(key_of(i), cached(small(i)));
  auto heavy = small(9);
  heavy.allowed_ranges.assign(25, {0, 1});  // charge 416 + texts
  // Each small entry is charged 145 and the heavy one 416 + 145 = 561. With 750 spare, one
  // eviction leaves 290 + 561 = 851, still too much; a second leaves 145 + 561 = 706, which fits,
  // so key 2 stays.
  tight.insert(key_of(9), cached(heavy));
  EXPECT_TRUE(tight.contains(key_of(9)));
  EXPECT_FALSE(tight.contains(key_of(0)));
  EXPECT_FALSE(tight.contains(key_of(1)));
  EXPECT_TRUE(tight.contains(key_of(2)));
}

TEST(SourceCache, GenerationAndInvalidation) {
  rd::SourceCache cache(4194304, 5000ms);
  cache.insert({"fv", "root", "a"}, cached(small(1)));
  cache.insert({"fv", "other", "b"}, cached(small(2)));
  cache.invalidate_scope("fv", "nothing-here");
  EXPECT_EQ(cache.generation(), 1u);  // bumped even when nothing goes
  cache.invalidate_scope("fv", "root");
  EXPECT_EQ(cache.generation(), 2u);
  EXPECT_FALSE(cache.contains({"fv", "root", "a"}));
  EXPECT_TRUE(cache.contains({"fv", "other", "b"}));

  // A fresh reply naming the same node with another epoch drops the
  // cached entries of that node; an unrelated reply changes nothing.
  rd::ChunkSources with_node = small(3);
  rd::SourceCandidate c;
  c.location = qel::dfs::CopyLocation::Node{"n1", 5, "dev", 1, 1};
  with_node.candidates.push_back(c);
  cache.insert({"fv", "other", "c"}, cached(with_node));
  rd::ChunkSources same = with_node;
  // Equal epochs on the same node and device are no conflict, so the entry and the generation both
  // stay.
  EXPECT_FALSE(cache.invalidate_observed_remote_identities({same}));
  EXPECT_EQ(cache.generation(), 2u);
  rd::ChunkSources reborn = with_node;
  std::get<qel::dfs::CopyLocation::Node>(reborn.candidates[0].location.value).node_epoch = 6;
  EXPECT_TRUE(cache.invalidate_observed_remote_identities({reborn}));
  EXPECT_EQ(cache.generation(), 3u);
  EXPECT_FALSE(cache.contains({"fv", "other", "c"}));
  // This entry has no candidates, so no fresh reply can conflict with it.
  EXPECT_TRUE(cache.contains({"fv", "other", "b"}));

  const auto peak = cache.gauges().peak_bytes;
  cache.drop_all();  // garbage collection: no bump
  EXPECT_EQ(cache.generation(), 3u);
  EXPECT_EQ(cache.gauges().bytes, 0u);
  // The peak is a high-water mark and must survive the drop.
  EXPECT_EQ(cache.gauges().peak_bytes, peak);
}

TEST(BoundedLru, CapacityRecencyAndTickCompaction) {
  rd::BoundedLru<int, int> none(0);
  // A capacity of zero swallows the insert instead of holding one entry.
  none.insert(1, 1);
  EXPECT_TRUE(none.empty());
  rd::BoundedLru<int, int> one(1);
  one.insert(1, 1);
  one.insert(2, 2);
  EXPECT_FALSE(one.contains(1));

  rd::BoundedLru<int, int> lru(3);
  lru.set_next_tick_for_test(UINT64_MAX - 2);
  lru.insert(1, 1);
  lru.insert(2, 2);
  lru.insert(3, 3);  // the next tick handed out compacts
  ASSERT_NE(lru.get(1), nullptr);
  // Recency order must survive the compaction: key 1 was read last, so key 2 is now the oldest and
  // makes room for key 4.
  EXPECT_EQ(lru.keys_by_recency(), (std::vector<int>{2, 3, 1}));
  lru.insert(4, 4);
  EXPECT_FALSE(lru.contains(2));
  EXPECT_EQ(lru.keys_by_recency(), (std::vector<int>{3, 1, 4}));
}

}  // namespace
