/*
 * Checks the persistent map and set by applying the same operations to a standard container and
 * comparing results after each step. Copies taken along the way are stored beside a copy of the
 * reference and compared at the end, so a later write that leaked into shared nodes would show up
 * there. Smaller tests cover key order, empty and single-entry maps, and sharing between clones.
 * The last two use threads: readers walking clones a writer publishes, and pool blocks allocated
 * on one thread and freed on another. The random generators have fixed seeds, so the sequence of
 * operations repeats from run to run.
 */
#include "lib/pmap/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/pmap/pool.h"
#include "lib/pmap/set.h"

namespace qel::pmap {
namespace {

using IntMap = Map<int, int>;

// Checks every query of `m` against the reference `ref`.
void expect_same(const IntMap& m, const std::map<int, int>& ref) {
  // A failed ASSERT returns from this helper but not from the test that called it, so the caller
  // goes on with its next step.
  ASSERT_EQ(m.size(), ref.size());
  ASSERT_TRUE(m.check_invariants());
  auto it = m.begin();
  for (const auto& [k, v] : ref) {
    // Must come before the dereferences below: an iteration that ends too early would otherwise
    // read through end().
    ASSERT_NE(it, m.end());
    ASSERT_EQ(it->first, k);
    ASSERT_EQ(it->second, v);
    ++it;
  }
  ASSERT_EQ(it, m.end());
}

TEST(PersistentMap, RandomOperationsMatchStdMapAndSnapshotsNeverChange) {
  std::mt19937_64 rng(12345);
  IntMap m;
  std::map<int, int> ref;
  struct Snapshot {
    IntMap map;
    std::map<int, int> ref;
  };
  std::vector<Snapshot> snaps;
  constexpr int kOps = 100000;
  // Far fewer keys than operations, about twenty operations per key, so that inserts often meet a
  // present key and erases often find one.
  constexpr int kKeys = 5000;
  for (int op = 0; op < kOps; ++op) {
    int k = static_cast<int>(rng() % kKeys);
    // Out of ten draws, three assign, one inserts, three erase, one runs lookups, one walks
    // backwards and one may take a snapshot.
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2: {
        int v = static_cast<int>(rng());
        // Looked up before either container changes: r must still show the old value when previous
        // is compared with it, so the reference is updated last.
        const auto r = ref.find(k);
        // Every other one also reports the value it replaced.
        int previous = 0;
        bool fresh = (op & 1) != 0 ? m.insert_or_assign(k, v, &previous) : m.insert_or_assign(k, v);
        ASSERT_EQ(fresh, r == ref.end());
        if (!fresh && (op & 1) != 0) {
          ASSERT_EQ(previous, r->second);
        }
        ref[k] = v;
        break;
      }
      case 3: {
        // Inserting never replaces.
        int v = static_cast<int>(rng());
        bool fresh = m.insert(k, v);
        ASSERT_EQ(fresh, ref.emplace(k, v).second);
        break;
      }
      case 4:
      case 5:
      case 6: {
        bool had = m.erase(k);
        ASSERT_EQ(had, ref.erase(k) == 1);
        break;
      }
      case 7: {
        const int* v = m.get(k);
        auto r = ref.find(k);
        // A null result from get() stands for an absent key, so it has to agree with find()
        // reaching end().
        ASSERT_EQ(v != nullptr, r != ref.end());
        if (v != nullptr) {
          ASSERT_EQ(*v, r->second);
        }
        auto lb = m.lower_bound(k);
        auto rlb = ref.lower_bound(k);
        ASSERT_EQ(lb == m.end(), rlb == ref.end());
        if (rlb != ref.end()) {
          ASSERT_EQ(lb->first, rlb->first);
        }
        auto ub = m.upper_bound(k);
        auto rub = ref.upper_bound(k);
        ASSERT_EQ(ub == m.end(), rub == ref.end());
        if (rub != ref.end()) {
          ASSERT_EQ(ub->first, rub->first);
        }
        // The rank of k is the number of keys below it, whether or not k is present. With keys 2,
        // 5 and 9 and k = 6, the lower bound is 9, the rank is 2 and nth(2) is 9 again. When no
        // key is at or above k, the rank equals the size and nth() must give end().
        std::size_t rank = static_cast<std::size_t>(std::distance(ref.begin(), rlb));
        ASSERT_EQ(m.rank(k), rank);
        auto nth = m.nth(rank);
        ASSERT_EQ(nth == m.end(), rlb == ref.end());
        if (rlb != ref.end()) {
          ASSERT_EQ(nth->first, rlb->first);
        }
        break;
      }
      case 8: {
        // Reverse walk from a bound.
        auto it = m.lower_bound(k);
        auto rit = ref.lower_bound(k);
        // The lower bound may be end(), so the first decrement also tests stepping back from
        // there. The loop stops at the reference's begin(), since stepping before it is not
        // allowed.
        for (int i = 0; i < 5 && rit != ref.begin(); ++i) {
          --it;
          --rit;
          ASSERT_EQ(it->first, rit->first);
        }
        break;
      }
      case 9:
        // About 1031 operations are multiples of 97 and one in ten of them draws this case, so
        // around a hundred snapshots are expected, well above the ten required below.
        if (op % 97 == 0) snaps.push_back({m.clone(), ref});
        break;
    }
    // The full comparison is linear in the size of the map, so it runs at ten points instead of
    // after every operation.
    if (op % 10000 == 0) expect_same(m, ref);
  }
  expect_same(m, ref);
  ASSERT_GT(snaps.size(), 10u);
  for (const auto& s : snaps) expect_same(s.map, s.ref);
}

TEST(PersistentMap, ChangingACloneLeavesTheOriginalAndSharesValues) {
  Map<std::string, std::string> a;
  for (int i = 0; i < 1000; ++i) a.set(std::to_string(i), std::string(100, 'x'));
  auto b = a.clone();
  EXPECT_TRUE(a.same_root(b));
  // Kept so that the address can be compared after b changes: a must still hold the same string
  // object, not merely an equal one.
  const std::string* shared = a.get("500");
  b.set("500", "changed");
  b.erase("7");
  b.set("new", "v");
  EXPECT_EQ(*a.get("500"), std::string(100, 'x'));
  EXPECT_EQ(a.get("500"), shared);
  EXPECT_TRUE(a.contains("7"));
  EXPECT_FALSE(a.contains("new"));
  EXPECT_EQ(*b.get("500"), "changed");
  // Untouched values stay the very same objects in both versions.
  EXPECT_EQ(a.get("900"), b.get("900"));
  EXPECT_FALSE(a == b);
  // Brings b back to the contents of a through separate writes, so the equality below has to hold
  // on contents and not on a shared root.
  b.set("500", std::string(100, 'x'));
  b.set("7", std::string(100, 'x'));
  b.erase("new");
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a.check_invariants());
  EXPECT_TRUE(b.check_invariants());
}

TEST(PersistentMap, ByteKeysOrderUnsignedWithShorterPrefixFirst) {
  using namespace std::string_literals;
  Map<std::string, int> m;
  // The s suffix keeps the length of the literal, so the embedded NUL bytes become part of the
  // key. Without it the string would end at the first NUL.
  std::vector<std::string> keys = {"\xff"s, "a"s, "a\0"s, "a\0b"s, ""s, "\x80"s, "ab"s, "\x7f"s};
  for (std::size_t i = 0; i < keys.size(); ++i) m.set(keys[i], static_cast<int>(i));
  std::vector<std::string> want = {""s, "a"s, "a\0"s, "a\0b"s, "ab"s, "\x7f"s, "\x80"s, "\xff"s};
  std::vector<std::string> got;
  for (const auto& [k, v] : m) got.push_back(k);
  EXPECT_EQ(got, want);
  // Range scan from a key that contains NUL.
  got.clear();
  for (const auto& [k, v] : m.scan_from("a\0"s)) got.push_back(k);
  EXPECT_EQ(got.front(), "a\0"s);
  // Of the eight keys, just the empty one and "a" sort before "a\0", which leaves six.
  EXPECT_EQ(got.size(), 6u);
  got.clear();
  for (const auto& [k, v] : m.scan("a"s, "b"s)) got.push_back(k);
  EXPECT_EQ(got, (std::vector<std::string>{"a"s, "a\0"s, "a\0b"s, "ab"s}));
  // Lookup by a view (transparent comparator).
  EXPECT_NE(m.get(std::string_view("a\0b", 3)), nullptr);
}

TEST(PersistentMap, EdgeCasesOfEmptyAndSingleEntry) {
  IntMap m;
  EXPECT_EQ(m.begin(), m.end());
  EXPECT_EQ(m.lower_bound(1), m.end());
  EXPECT_EQ(m.nth(0), m.end());
  EXPECT_EQ(m.rank(5), 0u);
  EXPECT_FALSE(m.erase(1));
  m.set(1, 10);
  EXPECT_FALSE(m.insert(1, 11));
  EXPECT_EQ(*m.get(1), 10);
  // Stepping back from end() has to reach the last entry, which here is also the first.
  auto e = m.end();
  --e;
  EXPECT_EQ(e->first, 1);
  EXPECT_EQ(m.rank(1), 0u);
  // Key 2 is absent, yet it has a rank: one key lies below it.
  EXPECT_EQ(m.rank(2), 1u);
  EXPECT_TRUE(m.erase(1));
  EXPECT_TRUE(m.empty());
}

TEST(PersistentMap, SequentialInsertsStayBalanced) {
  IntMap m;
  // Ascending keys would turn a search tree without rebalancing into a list, so they put the
  // balance under the most strain.
  for (int i = 0; i < 100000; ++i) m.set(i, i);
  EXPECT_TRUE(m.check_invariants());
  for (int i = 0; i < 100000; i += 2) m.erase(i);
  EXPECT_TRUE(m.check_invariants());
  // The odd keys remain, so position i holds 2i + 1: position 0 holds 1 and position 49999 holds
  // 99999.
  EXPECT_EQ(m.size(), 50000u);
  EXPECT_EQ(m.nth(0)->first, 1);
  EXPECT_EQ(m.nth(49999)->first, 99999);
}

TEST(PersistentSet, MatchesStdSetWithSnapshots) {
  std::mt19937 rng(7);
  Set<std::string> s;
  std::set<std::string> ref;
  std::vector<std::pair<Set<std::string>, std::set<std::string>>> snaps;
  for (int op = 0; op < 20000; ++op) {
    // 800 possible keys over 20000 operations make both repeated inserts and successful erases
    // common.
    std::string k = std::to_string(rng() % 800);
    if (rng() % 2) {
      ASSERT_EQ(s.insert(k), ref.insert(k).second);
    } else {
      ASSERT_EQ(s.erase(k), ref.erase(k) == 1);
    }
    // Storing the set by value is the snapshot: s goes on changing while the stored copy must not.
    if (op % 1000 == 0) snaps.emplace_back(s, ref);
  }
  for (const auto& [set, want] : snaps) {
    ASSERT_TRUE(set.check_invariants());
    ASSERT_EQ(std::vector<std::string>(set.begin(), set.end()),
              std::vector<std::string>(want.begin(), want.end()));
  }
  // Keys compare as text, not as numbers, so "499" lies before "5" and "50" after it.
  auto it = s.lower_bound("5");
  EXPECT_EQ(*it, *ref.lower_bound("5"));
  EXPECT_EQ(s.rank("5"),
            static_cast<std::size_t>(std::distance(ref.begin(), ref.lower_bound("5"))));
}

// Readers walk published versions while a writer keeps changing its own
// copy and publishing it; each version must read back exactly as published.
TEST(PersistentMap, ReadersOfPublishedClonesStayIsolatedFromTheWriter) {
  struct Version {
    IntMap map;
    int generation = 0;
  };
  // Publication slot. GCC 12's std::atomic<std::shared_ptr> releases its
  // internal lock with relaxed order after a load, which ThreadSanitizer
  // rightly reports; a mutex keeps this test about the map itself.
  struct Slot {
    std::mutex mu;
    // Starts as an empty version of generation 0, so a reader that loads before the first store
    // walks an empty map instead of following a null pointer.
    std::shared_ptr<const Version> v = std::make_shared<const Version>();
    std::shared_ptr<const Version> load() {
      std::lock_guard lock(mu);
      // The lock covers just the copy of the pointer. The reader then walks the map without it,
      // and its own reference keeps that version alive after the writer has replaced it.
      return v;
    }
    void store(std::shared_ptr<const Version> n) {
      std::lock_guard lock(mu);
      v = std::move(n);
    }
  } published;
  std::atomic<bool> stop{false};
  std::atomic<long> checked{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_ptr<const Version> v = published.load();
        long n = 0;
        for (const auto& [k, val] : v->map) {
          // Each value encodes its generation and key: key 42 of generation 7 must read 7042. Keys
          // stay below 200, so two generations never share a value.
          if (val != v->generation * 1000 + k) {
            ADD_FAILURE() << "torn read at generation " << v->generation;
            return;
          }
          ++n;
        }
        if (n != static_cast<long>(v->map.size())) ADD_FAILURE() << "size mismatch";
        checked.fetch_add(1);
      }
    });
  }
  IntMap work;
  for (int g = 1; g <= 300; ++g) {
    // Rewrite every value for this generation, so that a reader seeing a
    // mix of generations fails.
    for (int k = 0; k < 200; ++k) work.set(k, g * 1000 + k);
    // Every third generation is published with one key fewer, so the size changes too: generation
    // 3 lacks key 3. The loop above puts the key back in the next generation.
    if (g % 3 == 0)
      work.erase(g % 200);
    else
      work.set(g % 200, g * 1000 + g % 200);
    // The clone is frozen inside a const Version while work keeps changing, so the writer's next
    // set() must copy the nodes a reader may be walking.
    published.store(std::make_shared<const Version>(Version{work.clone(), g}));
  }
  // Must precede the joins, since the readers loop until they see it.
  stop.store(true);
  for (auto& r : readers) r.join();
  // Guards against a pass in which no reader ever finished a walk.
  EXPECT_GT(checked.load(), 0);
}

// Blocks freed on other threads come back to the allocating thread in
// batches; live blocks never overlap and keep what was written to them.
TEST(BlockPool, BlocksFreedElsewhereAreReusedWithoutOverlap) {
  // Sizes on both sides of the pool's limit: 4096 is above kPoolMaxBlock and takes the global
  // operator new, while 1 is rounded up to a 16-byte block.
  constexpr std::size_t kSizes[] = {1, 16, 40, 48, 200, 1000, 2048, 4096};
  for (std::size_t size : kSizes) {
    std::vector<unsigned char*> live;
    for (int round = 0; round < 3; ++round) {
      std::vector<unsigned char*> mine;
      for (int i = 0; i < 2000; ++i) {
        auto* p = static_cast<unsigned char*>(detail::pool_allocate(size));
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % detail::kPoolAlign, 0u);
        std::memset(p, static_cast<int>(i & 0xff), size);
        mine.push_back(p);
      }
      // Checked after all 2000 blocks are written, so a block that overlapped a later one would
      // show the later pattern at one of its ends. Block 300, for example, must still hold 44 in
      // its first and last byte.
      for (std::size_t i = 0; i < mine.size(); ++i) {
        ASSERT_EQ(mine[i][0], static_cast<unsigned char>(i & 0xff));
        ASSERT_EQ(mine[i][size - 1], static_cast<unsigned char>(i & 0xff));
      }
      // Every other block is freed on another thread; the rest stay live.
      std::vector<unsigned char*> away;
      for (std::size_t i = 0; i < mine.size(); ++i) (i % 2 ? away : live).push_back(mine[i]);
      // Joined at once, so in the pooled build the thread's exit has handed its free lists to the
      // shared ones before the next round allocates.
      std::thread([&] {
        for (auto* p : away) detail::pool_free(p, size);
      }).join();
    }
    // Three rounds leave 1000 live blocks each. A block given out again while still live would
    // appear twice and make the set smaller than the vector.
    std::set<unsigned char*> distinct(live.begin(), live.end());
    EXPECT_EQ(distinct.size(), live.size());
    for (auto* p : live) detail::pool_free(p, size);
  }
}

}  // namespace
}  // namespace qel::pmap
