// The version cache: ranges turned into chunk operations (holes, layouts out
// of offset order, a long extent listed before short ones), the lookahead
// window, and the cache's entry and byte bounds.
#include "src/node/vfs/dfs/core/version_cache.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

namespace {

namespace vc = qel::node::vfs::dfs::version_cache;
using qel::dfs::Extent;

Extent ext(std::uint64_t off, std::uint64_t len, std::string chunk, std::uint64_t chunk_off = 0) {
  return Extent{off, len, qel::dfs::ChunkId(std::move(chunk)), chunk_off};
}

vc::SharedVersion version(std::string id, std::vector<Extent> extents, std::uint64_t length,
                          std::string root = "root") {
  qel::dfs::FileVersion v;
  v.id = qel::dfs::FileVersionId(id);
  v.inode_id = qel::dfs::InodeId("inode:1");
  v.layout_root = qel::dfs::LayoutRootId(root);
  v.length = length;
  qel::dfs::LayoutRoot l{qel::dfs::LayoutRootId(root), length, std::move(extents)};
  auto built = vc::ReadOnlyVersion::checked(qel::dfs::FileVersionId(id), v, l);
  EXPECT_TRUE(built) << (built ? "" : built.error().message());
  return *built;
}

// (chunk, chunk offset, length, destination) of each op.
using Op = std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t>;
std::vector<Op> ops_of(const vc::ReadOnlyVersion& v, std::uint64_t start, std::uint64_t len) {
  auto ops = v.ops(start, len);
  EXPECT_TRUE(ops) << (ops ? "" : ops.error().message());
  std::vector<Op> out;
  for (const auto& o : *ops)
    out.emplace_back(o.chunk_id, o.chunk_offset, o.length, o.output_offset);
  return out;
}

TEST(VersionCacheOps, RangesBecomeOneOperationPerOverlappingExtentInLayoutOrder) {
  // In order, with a hole at [100, 200).
  auto plain = version("v1", {ext(0, 100, "a"), ext(200, 100, "b", 50)}, 300);
  // Out of offset order, and a long extent listed before a short one that
  // lies inside it (the bisection must not skip "s").
  auto shuffled =
      version("v2", {ext(500, 100, "late"), ext(0, 1000, "long"), ext(10, 5, "s")}, 1000);
  struct Case {
    const char* what;
    const vc::ReadOnlyVersion* v;
    std::uint64_t start, len;
    std::vector<Op> want;
  } cases[] = {
      {"inside one extent", plain.get(), 10, 20, {{"a", 10, 20, 0}}},
      {"across the hole", plain.get(), 90, 120, {{"a", 90, 10, 0}, {"b", 50, 10, 110}}},
      {"only the hole", plain.get(), 100, 100, {}},
      {"ending at an extent's start", plain.get(), 150, 50, {}},
      {"past the end", plain.get(), 300, 10, {}},
      {"layout order kept",
       shuffled.get(),
       0,
       1000,
       {{"late", 0, 100, 500}, {"long", 0, 1000, 0}, {"s", 0, 5, 10}}},
      {"short extent under a long one",
       shuffled.get(),
       12,
       2,
       {{"long", 12, 2, 0}, {"s", 2, 2, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ops_of(*c.v, c.start, c.len), c.want);
  }
  auto overflow = plain->ops(std::numeric_limits<std::uint64_t>::max(), 2);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "read range overflow");
}

TEST(VersionCacheOps, BuildRefusesMismatchedRecordsAndTheEmptyVersionReadsNothing) {
  qel::dfs::FileVersion v;
  v.id = qel::dfs::FileVersionId("v1");
  v.layout_root = qel::dfs::LayoutRootId("r");
  v.length = 10;
  qel::dfs::LayoutRoot l{qel::dfs::LayoutRootId("r"), 11, {}};
  auto bad = vc::ReadOnlyVersion::checked(qel::dfs::FileVersionId("v1"), v, l);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "DFS readonly version/layout identity or length differs");
  l.file_length = 10;
  l.inline_extents = {ext(std::numeric_limits<std::uint64_t>::max(), 2, "x")};
  auto overflow = vc::ReadOnlyVersion::checked(qel::dfs::FileVersionId("v1"), v, l);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "extent range overflow");

  auto empty = vc::ReadOnlyVersion::empty();
  EXPECT_EQ(empty->layout_root_id(), "empty");
  auto batch = empty->read_batch_with_source_window(0, 100, 8, true);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->ops.empty());
  EXPECT_FALSE(batch->file_version_id);
}

TEST(VersionCacheOps, LookaheadWindow) {
  std::vector<Extent> extents;
  for (int i = 0; i < 10; ++i) extents.push_back(ext(i * 10, 10, "c" + std::to_string(i)));
  extents.push_back(ext(100, 0, "zero-length"));
  extents.push_back(ext(110, 10, std::string(513, 'x')));
  auto v = version("v", extents, 120);
  auto ids = [&](std::uint64_t start, std::uint64_t len, std::uint64_t n, bool aligned) {
    auto b = v->read_batch_with_source_window(start, len, n, aligned);
    EXPECT_TRUE(b);
    return b->lookahead;
  };
  using L = std::vector<std::string>;
  // n = 3 on a one-extent read: blocks of 4 index positions.
  EXPECT_EQ(ids(0, 5, 3, true), (L{"c1", "c2", "c3"}));
  EXPECT_EQ(ids(25, 5, 3, true), (L{"c0", "c1", "c3"}));
  EXPECT_EQ(ids(45, 5, 3, true), (L{"c5", "c6", "c7"}));
  // Two extents: the extents after the range; the 513-byte and zero-length
  // ids never appear.
  EXPECT_EQ(ids(75, 10, 8, true), (L{"c9"}));
  EXPECT_EQ(ids(0, 5, 0, true), L{});
  EXPECT_EQ(ids(0, 5, 2, false), (L{"c1", "c2"}));

  // Chunks named by several extents appear once, the read's own chunk not
  // at all, and a full window holds distinct ids up to its bound.
  std::vector<Extent> shared;
  const char* names[] = {"own", "d0", "d1", "d0", "own", "d2", "d1", "d3"};
  for (int i = 0; i < 8; ++i) shared.push_back(ext(i * 10, 10, names[i]));
  for (int i = 0; i < 300; ++i)
    shared.push_back(ext(80 + i * 10, 10, "w" + std::to_string(i % 150)));
  auto sv = version("s", shared, 80 + 3000);
  auto b = sv->read_batch_with_source_window(0, 5, 6, false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->lookahead, (L{"d0", "d1", "d2", "d3", "w0", "w1"}));
  auto wide = sv->read_batch_with_source_window(0, 5, 1000, false);
  ASSERT_TRUE(wide);
  ASSERT_EQ(wide->lookahead.size(), 128u);
  EXPECT_EQ(std::set<std::string>(wide->lookahead.begin(), wide->lookahead.end()).size(), 128u);
  EXPECT_EQ(wide->lookahead.back(), "w123");
  EXPECT_EQ(vc::source_lookahead_ids(shared, 5, b->ops, 6),
            (L{"d0", "d1", "d2", "d3", "w0", "w1"}));
}

// One batch reused across reads of other ranges, other lookahead windows
// and other versions (the empty one has no version id) must come out as a
// fresh batch of the same read: no op, id or lookahead of an earlier read
// may stay behind.
TEST(VersionCacheOps, AReusedBatchEqualsAFreshOne) {
  std::vector<Extent> many;
  for (std::uint64_t i = 0; i < 12; ++i) many.push_back(ext(i * 100, 100, "c" + std::to_string(i)));
  auto wide = version("wide", many, 1200);
  auto shuffled =
      version("shuffled", {ext(500, 100, "late"), ext(0, 1000, "long"), ext(10, 5, "s")}, 1000,
              "other-root");
  auto empty = vc::ReadOnlyVersion::empty();
  struct Read {
    const vc::ReadOnlyVersion* v;
    std::uint64_t start, len, lookahead;
    bool aligned;
  } reads[] = {
      {wide.get(), 0, 1200, 4, false},     {wide.get(), 150, 10, 3, true},
      {shuffled.get(), 0, 1000, 2, false}, {shuffled.get(), 12, 2, 0, false},
      {empty.get(), 0, 10, 5, true},       {wide.get(), 1190, 10, 0, true},
      {wide.get(), 100, 300, 8, false},
  };
  qel::node::read::engine::ReadBatch reused;
  for (std::size_t i = 0; i < std::size(reads); ++i) {
    SCOPED_TRACE(i);
    const auto& r = reads[i];
    auto fresh = r.v->read_batch_with_source_window(r.start, r.len, r.lookahead, r.aligned);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(r.v->read_batch_into(reused, r.start, r.len, r.lookahead, r.aligned));
    EXPECT_EQ(reused, *fresh);
  }
  auto overflow =
      wide->read_batch_into(reused, std::numeric_limits<std::uint64_t>::max(), 2, 0, false);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "read range overflow");
}

TEST(VersionCacheBounds, EvictsTheLeastRecentlyUsedAndSkipsWhatCannotFit) {
  vc::VersionCache cache;
  ASSERT_TRUE(cache.set_capacity(2));
  auto a = version("A", {ext(0, 1, "a")}, 1);
  auto b = version("B", {ext(0, 1, "b")}, 1);
  auto c = version("C", {ext(0, 1, "c")}, 1);
  ASSERT_TRUE(cache.admit("A", a));
  ASSERT_TRUE(cache.admit("B", b));
  ASSERT_EQ(cache.get("A").value(), a);
  ASSERT_TRUE(cache.admit("C", c));
  EXPECT_EQ(cache.get("A").value(), a);
  EXPECT_EQ(cache.get("B").value(), nullptr);
  EXPECT_EQ(cache.get("C").value(), c);

  // The same id twice: the first record stays and is returned; another
  // content under that id is refused.
  auto again = version("A", {ext(0, 1, "a")}, 1);
  EXPECT_EQ(cache.admit("A", again).value(), a);
  auto changed = cache.admit("A", version("A", {ext(0, 1, "other")}, 1));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "DFS immutable version changed during concurrent cache admission");
  EXPECT_EQ(cache.get("A").value(), a);

  // Resizing drops everything.
  ASSERT_TRUE(cache.set_byte_limit(1 << 20));
  EXPECT_EQ(cache.stats()->entries, 0u);
  EXPECT_EQ(cache.stats()->reserved_bytes, 2u * 384 + 2048);

  // An entry whose weight and the reserve exceed the byte limit is handed
  // back but not kept; the byte bound evicts the oldest to make room.
  ASSERT_TRUE(cache.set_capacity(100));
  const std::uint64_t reserve = 100 * 384 + 2048;
  const std::uint64_t wa = a->weight("A");
  ASSERT_TRUE(cache.set_byte_limit(reserve + wa + wa / 2));
  EXPECT_EQ(cache.admit("A", a).value(), a);
  EXPECT_EQ(cache.stats()->used_bytes, wa);
  EXPECT_EQ(cache.admit("B", b).value(), b);
  EXPECT_EQ(cache.get("A").value(), nullptr);
  EXPECT_EQ(cache.get("B").value(), b);
  std::vector<Extent> many;
  for (int i = 0; i < 100; ++i) many.push_back(ext(i, 1, "chunk-" + std::to_string(i)));
  auto big = version("Big", many, 100);
  EXPECT_EQ(cache.admit("Big", big).value(), big);
  EXPECT_EQ(cache.get("Big").value(), nullptr);
  EXPECT_EQ(cache.get("B").value(), b);
}

}  // namespace
