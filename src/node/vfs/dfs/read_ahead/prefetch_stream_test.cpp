// The prefetch stream of a handle: depth grows over nearby reads of one
// version up to the read-ahead maximum, and restarts on a distant read,
// another version or an offset overflow.
#include "src/node/vfs/dfs/read_ahead/prefetch_stream.h"

#include <gtest/gtest.h>

#include <limits>

namespace qel::node::vfs::dfs::prefetch_stream {
namespace {

constexpr std::uint64_t kMiB = 1048576;

TEST(PrefetchStream, DepthFollowsTheReadPattern) {
  const Key a = stream_key("fv-1", "root-1");
  const Key b = stream_key("fv-2", "root-1");
  ASSERT_NE(a, b);
  // The length prefix keeps ("ab", "c") apart from ("a", "bc").
  EXPECT_NE(stream_key("ab", "c"), stream_key("a", "bc"));
  struct Step {
    const Key* key;
    std::uint64_t offset, length, max_depth;
    std::uint64_t used, generation;
  };
  const Step steps[] = {
      {&a, 0, kMiB, 2, 1, 1},                 // a new stream prefetches one object
      {&a, kMiB, kMiB, 2, 2, 1},              // nearby: doubled, capped by the maximum (8 MiB)
      {&a, 2 * kMiB, kMiB, 2, 2, 1},          // stays at the cap
      {&a, 2 * kMiB + 512, 4096, 8, 4, 1},    // overlapping reads count as nearby
      {&a, 40 * kMiB, kMiB, 8, 0, 2},         // distant: restart with depth 0
      {&a, 41 * kMiB + kMiB, kMiB, 8, 1, 2},  // within 1 MiB of where it ended: depth 1
      {&a, 43 * kMiB, 0, 8, 0, 2},            // nothing read: unchanged
      {&b, 43 * kMiB, kMiB, 8, 1, 3},         // another version: a new stream
      {&b, 44 * kMiB, kMiB, 8, 2, 3},
      {&b, 45 * kMiB, kMiB, 8, 4, 3},
      {&b, 46 * kMiB, kMiB, 8, 8, 3},
      {&b, 47 * kMiB, kMiB, 32, 8, 3},  // never beyond 8 objects
  };
  handles::PrefetchStream s;
  for (const auto& st : steps) {
    SCOPED_TRACE(testing::Message() << "read at " << st.offset << "+" << st.length);
    EXPECT_EQ(record(s, *st.key, st.offset, st.length, st.max_depth), st.used);
    EXPECT_EQ(s.generation, st.generation);
  }
}

TEST(PrefetchStream, OverflowAndExhaustionLeaveNothingToPrefetch) {
  const Key a = stream_key("fv-1", "root-1");
  handles::PrefetchStream s;
  ASSERT_EQ(record(s, a, 0, kMiB, 8), 1u);
  EXPECT_EQ(record(s, a, std::numeric_limits<std::uint64_t>::max(), 2, 8), 0u);
  EXPECT_FALSE(s.key);
  EXPECT_FALSE(s.last_end);
  EXPECT_EQ(s.generation, 2u);
  s.generation = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(record(s, a, 0, kMiB, 8), 0u);
  EXPECT_FALSE(s.key);
}

}  // namespace
}  // namespace qel::node::vfs::dfs::prefetch_stream
