#include "src/dfs/cow.h"

#include <gtest/gtest.h>

namespace qel::dfs::cow {
namespace {

Extent ext(std::uint64_t off, std::uint64_t len, const char* chunk, std::uint64_t chunk_off) {
  return Extent{off, len, ChunkId(chunk), chunk_off};
}

const LayoutRoot kTarget{LayoutRootId("T"), 100, {ext(0, 100, "A", 0)}};
const LayoutRoot kSource{LayoutRootId("S"), 50, {ext(0, 50, "B", 10)}};

qel_error::Result<LayoutRoot> clone(const LayoutRoot& target, const LayoutRoot& source,
                                    std::uint64_t s, std::uint64_t d, std::uint64_t l) {
  return clone_file_layout(target, source, CloneSource{"v", s, d, l}, LayoutRootId("N"));
}

TEST(CowClone, CutsTargetAndPlacesSource) {
  auto inside = clone(kTarget, kSource, 10, 40, 20);
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(*inside,
            (LayoutRoot{LayoutRootId("N"),
                        100,
                        {ext(0, 40, "A", 0), ext(40, 20, "B", 20), ext(60, 40, "A", 60)}}));

  auto beyond = clone(kTarget, kSource, 10, 150, 20);
  ASSERT_TRUE(beyond.has_value());
  EXPECT_EQ(*beyond,
            (LayoutRoot{LayoutRootId("N"), 170, {ext(0, 100, "A", 0), ext(150, 20, "B", 20)}}));

  // No committed destination: only the clipped source, shifted by D - S.
  auto fresh = clone(LayoutRoot{}, kSource, 10, 5, 40);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, (LayoutRoot{LayoutRootId("N"), 45, {ext(5, 40, "B", 20)}}));

  // A source range inside a hole cuts the target and adds nothing.
  const LayoutRoot holey{LayoutRootId("S"), 100, {ext(0, 10, "B", 0), ext(90, 10, "C", 0)}};
  auto hole = clone(kTarget, holey, 20, 30, 50);
  ASSERT_TRUE(hole.has_value());
  EXPECT_EQ(hole->inline_extents, (std::vector<Extent>{ext(0, 30, "A", 0), ext(80, 20, "A", 80)}));

  // Neighbouring slices of one chunk stay separate; equal offsets keep order.
  const LayoutRoot two{LayoutRootId("S"), 20, {ext(0, 10, "B", 0), ext(10, 10, "B", 10)}};
  auto split = clone(LayoutRoot{}, two, 0, 0, 20);
  EXPECT_EQ(split->inline_extents.size(), 2u);
}

TEST(CowClone, RefusesBadRanges) {
  EXPECT_TRUE(clone(kTarget, kSource, 10, 0, 40).has_value());  // ends exactly at the source end
  const LayoutRoot overflowing{LayoutRootId("T"), 10, {ext(~0ull - 5, 10, "A", 0)}};
  const LayoutRoot big_chunk_offset{LayoutRootId("S"), 50, {ext(0, 50, "B", ~0ull)}};
  const struct {
    const LayoutRoot& target;
    const LayoutRoot& source;
    std::uint64_t s, d, l;
  } cases[] = {
      {kTarget, kSource, 10, 0, 0},               // zero length
      {kTarget, kSource, 10, 0, 41},              // one byte beyond the source
      {kTarget, kSource, ~0ull, 0, 2},            // S + L overflows
      {kTarget, kSource, 0, ~0ull, 2},            // D + L overflows
      {overflowing, kSource, 0, 0, 1},            // an extent end overflows outside both ranges
      {LayoutRoot{}, big_chunk_offset, 5, 0, 1},  // chunk offset overflows
  };
  for (const auto& c : cases) {
    auto r = clone(c.target, c.source, c.s, c.d, c.l);
    ASSERT_FALSE(r.has_value()) << c.s << " " << c.d << " " << c.l;
    EXPECT_EQ(r.error().message(), "invalid COW clone range");
    EXPECT_EQ(r.error().code(), qel_error::code::META_CATALOG_INVALID_REQUEST);
  }
}

}  // namespace
}  // namespace qel::dfs::cow
