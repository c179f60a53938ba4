// The dirty-extent map and the commit planner against a plain byte model:
// random overlapping writes, truncates and extensions, commits that publish
// (the planned layout is materialised from its staged chunks) and commits
// that fail and are merged back beneath newer writes.
#include "src/node/vfs/dfs/write/dirty_extents.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "src/node/vfs/dfs/write/commit_prepare.h"

namespace qel::node::vfs::dfs {
namespace {

using chunk::write_buffer::ChunkBuilder;
using chunk::write_buffer::WriteBufferPool;
using dirty_extents::DirtyExtentMap;
using Bytes = std::vector<std::uint8_t>;

// A committed file: its layout and the bodies of the chunks it names.
struct Committed {
  qel::dfs::LayoutRoot layout;
  // Bodies of earlier commits stay in the map, because a later layout can still hold base extents
  // that name them.
  std::map<std::string, Bytes> chunks;

  // Starts from zeros and copies each extent's slice of its chunk over them, so ranges no extent
  // covers read as holes. The at() lookup throws if the layout names a chunk that was never
  // published.
  Bytes read(std::uint64_t length) const {
    Bytes out(length, 0);
    for (const auto& e : layout.inline_extents) {
      const Bytes& body = chunks.at(e.chunk_id.str());
      EXPECT_LE(e.chunk_offset + e.length, body.size());
      EXPECT_LE(e.file_offset + e.length, length);
      for (std::uint64_t i = 0; i < e.length; ++i)
        out[e.file_offset + i] = body[e.chunk_offset + i];
    }
    return out;
  }
};

struct Writer {
  std::shared_ptr<WriteBufferPool> pool = WriteBufferPool::create(16);
  std::uint64_t capacity;
  explicit Writer(std::uint64_t cap) : capacity(cap) {}

  // Feeds data to the map piece by piece, since one call may take fewer bytes than offered. Every
  // piece carries the same seq, so the whole write has one age against other writes.
  void write(DirtyExtentMap& m, std::uint64_t offset, const Bytes& data, std::uint64_t seq) {
    std::uint64_t done = 0;
    while (done < data.size()) {
      auto sel = m.native_selection(offset + done);
      std::optional<ChunkBuilder> fresh;
      // A new builder is leased only when the map selects no existing one for this position.
      if (!sel) fresh.emplace(*ChunkBuilder::with_native_lease(pool, capacity, std::nullopt));
      auto n =
          m.write_native_prepared(offset + done, std::span<const std::uint8_t>(data).subspan(done),
                                  seq, sel, std::move(fresh), capacity);
      ASSERT_TRUE(n) << n.error().display();
      // A call that accepted nothing would leave done unchanged and the loop would never end.
      ASSERT_GT(*n, 0u);
      done += *n;
    }
  }
};

// Builds what a reader should see: the committed bytes, fitted to the current length, with the
// dirty bytes on top. The overlay runs on a clone because the map is const here.
Bytes visible(const Committed& c, std::uint64_t committed_len, const DirtyExtentMap& dirty,
              std::uint64_t length) {
  Bytes base = c.read(committed_len);
  // Cuts or zero-extends the base only to the final length. After a shrink from 100 to 50 and a
  // growth to 80, base bytes [50, 80) are still the old ones, so the dirty map itself must supply
  // the zeros.
  base.resize(length, 0);
  auto copy = dirty.clone();
  EXPECT_TRUE(copy.overlay_native(0, base));
  return base;
}

TEST(DirtyExtents, MatchAByteModelUnderRandomWritesTruncatesAndCommits) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // The bound is inclusive: pick(9) gives 0 to 9.
    auto pick = [&](std::uint64_t n) {
      return std::uniform_int_distribution<std::uint64_t>(0, n)(rng);
    };
    // Capacities run from 16 to 64 bytes while writes reach 91, so a single write can outgrow a
    // builder.
    Writer w(16 + pick(48));
    Bytes model;  // what the file reads as
    Committed committed;
    committed.layout.id = qel::dfs::LayoutRootId(std::string("empty"));
    std::uint64_t committed_len = 0;
    DirtyExtentMap live;
    std::uint64_t length = 0;
    std::uint64_t seq = 0;
    int commits = 0;
    for (int step = 0; step < 120; ++step) {
      const auto op = pick(9);
      if (op <= 5) {
        // The offset may lie up to 40 bytes past the end. With length 10, a write at 30 leaves
        // [10, 30) as a gap that must read as zeros.
        const std::uint64_t offset = pick(length + 40);
        Bytes data(1 + pick(90));
        // Data bytes are 1 to 255, never 0, so a lost write cannot pass for a hole.
        for (auto& b : data) b = static_cast<std::uint8_t>(1 + pick(254));
        w.write(live, offset, data, ++seq);
        if (model.size() < offset + data.size()) model.resize(offset + data.size(), 0);
        std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
        length = std::max(length, offset + data.size());
      } else if (op == 6) {
        const std::uint64_t size = pick(length + 50);
        ASSERT_TRUE(live.resize(length, size, ++seq));
        model.resize(size, 0);
        length = size;
      } else {
        // Freeze the state as a commit does, then publish or fail it.
        commit_prepare::FrozenCommit f;
        f.dirty = std::move(live);
        live = DirtyExtentMap();
        f.dirty.freeze_builders();
        f.base_layout = committed.layout;
        f.logical_length = length;
        // Ops 7 and 8 publish, 9 fails.
        const bool publish = op != 9;
        if (publish) {
          auto plan = commit_prepare::CommitPlanner::plan_with_integrity(
              f, "gen-" + std::to_string(commits),
              qel::dfs::LayoutRootId("root-" + std::to_string(commits)), false);
          ASSERT_TRUE(plan) << plan.error().display();
          auto unique = commit_prepare::unique_staged_chunks(std::move(plan->chunks));
          ASSERT_TRUE(unique);
          for (const auto& c : *unique) {
            auto b = c.body.bytes();
            EXPECT_EQ(c.object.length, b.size());
            committed.chunks[c.object.id.str()] = Bytes(b.begin(), b.end());
          }
          // Extents must be sorted by file offset and must not overlap; touching is allowed.
          for (std::size_t i = 1; i < plan->layout.inline_extents.size(); ++i) {
            const auto& p = plan->layout.inline_extents[i - 1];
            EXPECT_LE(p.file_offset + p.length, plan->layout.inline_extents[i].file_offset);
          }
          committed.layout = std::move(plan->layout);
          // The base is read at the length its layout was planned for, which later writes and
          // resizes leave alone.
          committed_len = length;
          ++commits;
        } else {
          // Newer writes land first, then the failed commit goes back under.
          const std::uint64_t offset = pick(length + 20);
          Bytes data(1 + pick(30), static_cast<std::uint8_t>(200 + pick(50)));
          w.write(live, offset, data, ++seq);
          if (model.size() < offset + data.size()) model.resize(offset + data.size(), 0);
          std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
          length = std::max(length, offset + data.size());
          // The restored bytes have lower sequence numbers than the write above, so where both
          // cover a byte the newer one must win.
          live.restore_before(std::move(f.dirty));
        }
      }
      const Bytes got = visible(committed, committed_len, live, length);
      // Finds the first mismatch only for the failure message; the comparison below also covers
      // the size.
      std::size_t diff = 0;
      while (diff < got.size() && diff < model.size() && got[diff] == model[diff]) ++diff;
      ASSERT_EQ(got, model) << "step " << step << " op " << op << " first difference at " << diff
                            << " of " << model.size();
    }
  }
}

TEST(CommitPlanner, CarvesOnlyTheVisibleBytesOfABodyAndCutsTheBase) {
  Writer w(100);
  DirtyExtentMap m;
  Bytes body(100, 7);
  w.write(m, 0, body, 1);
  // Overwrite the middle with a later write into a new builder elsewhere
  // in the file's history: [10, 90) comes from another body.
  DirtyExtentMap frozen;
  frozen = std::move(m);
  // Freezing before the second write keeps its bytes out of the first body.
  frozen.freeze_builders();
  Writer w2(100);
  w2.write(frozen, 10, Bytes(80, 9), 2);
  frozen.freeze_builders();
  commit_prepare::FrozenCommit f;
  f.dirty = std::move(frozen);
  f.logical_length = 100;
  auto plan = commit_prepare::CommitPlanner::plan_with_integrity(
      f, "g", qel::dfs::LayoutRootId(std::string("r")), false);
  ASSERT_TRUE(plan);
  // [0,10) and [90,100) of the first body, [10,90) of the second.
  ASSERT_EQ(plan->chunks.size(), 3u);
  // Chunks come in file order, and 10 + 80 + 10 covers the 100 bytes without the overwritten
  // middle of the first body.
  EXPECT_EQ(plan->chunks[0].object.length, 10u);
  EXPECT_EQ(plan->chunks[1].object.length, 80u);
  EXPECT_EQ(plan->chunks[2].object.length, 10u);
  ASSERT_EQ(plan->layout.inline_extents.size(), 3u);
  EXPECT_EQ(plan->layout.file_length, 100u);

  // A truncation with no data cuts the base extent crossing the new end.
  commit_prepare::FrozenCommit t;
  // The dirty map stays empty, so the new layout can only come from the base extents.
  t.base_layout = plan->layout;
  t.logical_length = 50;
  auto cut = commit_prepare::CommitPlanner::plan_with_integrity(
      t, "g2", qel::dfs::LayoutRootId(std::string("r2")), false);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->chunks.empty());
  ASSERT_EQ(cut->layout.inline_extents.size(), 2u);
  // At length 50, [0, 10) stays whole, [10, 90) is cut to 50 - 10 = 40 bytes, and [90, 100) is
  // dropped.
  EXPECT_EQ(cut->layout.inline_extents[1].file_offset, 10u);
  EXPECT_EQ(cut->layout.inline_extents[1].length, 40u);
}

}  // namespace
}  // namespace qel::node::vfs::dfs
