/*
 * Turns a frozen inode state into the layout to publish and the chunks it needs. The planner clips
 * the dirty extents to the file length, cuts their ranges out of the base extents, then gives each
 * range with data a new extent pointing into an uploaded chunk or a staged slice of its frozen
 * body. Ranges without data are cut out too but get no extent, so they stay holes. merge_extents
 * puts old and new pieces in file order at the end. Dropping repeated staged chunk ids is a
 * separate pass over a plain list.
 */
#include "src/node/vfs/dfs/write/commit_prepare.h"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>

#include "src/node/vfs/dfs/core/util.h"

namespace qel::node::vfs::dfs::commit_prepare {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A dirty extent clipped to the file length; with neither bytes nor upload it stands for zeros. No
// builder index is carried over, so builders must be frozen before planning, or their ranges would
// come out as holes.
struct Segment {
  std::optional<chunk::write_buffer::SharedChunkBytes> bytes;
  std::shared_ptr<write_upload::PipelineUpload> upload;
  std::uint64_t body_offset = 0;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
};

// One view of one body: its first byte and its length.
using ViewKey = std::pair<const std::uint8_t*, std::uint64_t>;
using Interval = std::pair<std::uint64_t, std::uint64_t>;

}  // namespace

std::vector<qel::dfs::Extent> merge_extents(std::vector<qel::dfs::Extent> extents) {
  std::stable_sort(extents.begin(), extents.end(),
                   [](const auto& a, const auto& b) { return a.file_offset < b.file_offset; });
  std::vector<qel::dfs::Extent> out;
  for (auto& e : extents) {
    if (!out.empty()) {
      auto& p = out.back();
      // All three must hold: the ranges touch in the file, name the same chunk and touch inside
      // that chunk. File 0 to 4 at chunk offset 0 and file 4 to 8 at chunk offset 4 fold into one
      // extent of length 8; at chunk offset 6 the second would stay apart.
      if (p.file_offset + p.length == e.file_offset && p.chunk_id == e.chunk_id &&
          p.chunk_offset + p.length == e.chunk_offset) {
        p.length += e.length;
        continue;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

qel_error::Result<Plan> CommitPlanner::plan_with_integrity(const FrozenCommit& frozen,
                                                           const std::string& write_generation,
                                                           const qel::dfs::LayoutRootId& root,
                                                           bool crc32c) {
  const std::uint64_t length = frozen.logical_length;
  std::vector<Segment> segments;
  for (const auto& [offset, ex] : frozen.dirty.extents()) {
    if (offset >= length || ex.len == 0) continue;
    // With a length of 10, an extent at 8 of 5 bytes keeps 2. The check above keeps the
    // subtraction from wrapping.
    segments.push_back(
        {ex.bytes, ex.upload, ex.body_offset, offset, std::min(ex.len, length - offset)});
  }
  std::vector<qel::dfs::Extent> pieces;
  for (const auto& e : frozen.base_layout.inline_extents) {
    if (e.file_offset >= length) continue;
    auto c = e;
    c.length = std::min(e.length, length - e.file_offset);
    if (c.length == 0) continue;
    pieces.push_back(std::move(c));
  }
  // Zero segments cut as well, since they must hide the base data beneath. A base piece 0 to 100
  // cut by 30 to 50 leaves 0 to 30 and 50 to 100, the latter 50 bytes further into its chunk. A
  // piece wholly inside the segment takes neither branch below and vanishes.
  for (const auto& seg : segments) {
    if (seg.len > kMax - seg.offset) {
      return std::unexpected(util::invalid("subtracted extent range overflow"));
    }
    const std::uint64_t s = seg.offset;
    const std::uint64_t e = seg.offset + seg.len;
    std::vector<qel::dfs::Extent> next;
    for (auto& p : pieces) {
      if (p.length > kMax - p.file_offset) {
        return std::unexpected(util::invalid("base extent range overflow"));
      }
      const std::uint64_t pe = p.file_offset + p.length;
      if (pe <= s || p.file_offset >= e) {
        next.push_back(std::move(p));
        continue;
      }
      if (p.file_offset < s) {
        auto left = p;
        left.length = s - p.file_offset;
        next.push_back(std::move(left));
      }
      if (pe > e) {
        const std::uint64_t shift = e - p.file_offset;
        if (shift > kMax - p.chunk_offset) {
          return std::unexpected(util::invalid("base extent chunk offset overflow"));
        }
        auto right = p;
        right.file_offset = e;
        right.length = pe - e;
        right.chunk_offset = p.chunk_offset + shift;
        next.push_back(std::move(right));
      }
    }
    pieces = std::move(next);
  }
  // Visible intervals of every view.
  std::map<ViewKey, std::vector<Interval>> ranges;
  for (const auto& seg : segments) {
    if (!seg.bytes) continue;
    if (seg.len > kMax - seg.body_offset || seg.body_offset + seg.len > seg.bytes->size()) {
      return std::unexpected(util::invalid("native source range exceeds immutable body"));
    }
    ranges[{seg.bytes->data(), seg.bytes->size()}].push_back(
        {seg.body_offset, seg.body_offset + seg.len});
  }
  for (auto& [_, list] : ranges) {
    std::sort(list.begin(), list.end());
    std::vector<Interval> merged;
    for (const auto& r : list) {
      // Touching intervals join like overlapping ones: 0 to 10, 10 to 20 and 30 to 40 become 0 to
      // 20 and 30 to 40. The gap holds bytes no extent shows, so they are not staged. The maximum
      // matters when an interval lies inside the one before it.
      if (!merged.empty() && r.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    list = std::move(merged);
  }
  Plan plan;
  std::map<std::tuple<const std::uint8_t*, std::uint64_t, std::uint64_t, std::uint64_t>,
           std::size_t>
      made;
  std::vector<qel::dfs::Extent> fresh;
  for (const auto& seg : segments) {
    if (seg.upload) {
      const auto& object = seg.upload->object();
      if (seg.len > kMax - seg.body_offset || seg.body_offset + seg.len > object.length) {
        return std::unexpected(util::invalid("native source range exceeds its sealed chunk"));
      }
      // Several extents may show one upload; comparing pointers lists it once, in order of first
      // use.
      if (std::find(plan.uploads.begin(), plan.uploads.end(), seg.upload) == plan.uploads.end()) {
        plan.uploads.push_back(seg.upload);
      }
      fresh.push_back({seg.offset, seg.len, object.id, seg.body_offset});
      continue;
    }
    if (!seg.bytes) continue;
    const ViewKey key{seg.bytes->data(), seg.bytes->size()};
    const auto& list = ranges[key];
    const std::uint64_t rs = seg.body_offset;
    const std::uint64_t re = seg.body_offset + seg.len;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Interval& i) { return i.first <= rs && i.second >= re; });
    if (it == list.end()) {
      return std::unexpected(util::invalid("native source has no final visible interval"));
    }
    const auto made_key = std::tuple{key.first, key.second, it->first, it->second};
    auto found = made.find(made_key);
    std::size_t index = 0;
    // The first segment in an interval stages the slice and later ones reuse its index, so an
    // interval yields one chunk.
    if (found == made.end()) {
      auto body = seg.bytes->slice(it->first, it->second);
      if (!body) return std::unexpected(std::move(body).error());
      if (crc32c) {
        auto staged = StagedChunk::from_shared_crc32c(write_generation, std::move(*body));
        if (!staged) return std::unexpected(std::move(staged).error());
        plan.chunks.push_back(std::move(*staged));
      } else {
        plan.chunks.push_back(
            StagedChunk::from_shared_generational(write_generation, std::move(*body)));
      }
      index = plan.chunks.size() - 1;
      made.emplace(made_key, index);
    } else {
      index = found->second;
    }
    // The staged chunk begins at the interval, not at the body: with interval 100 to 300 and a
    // segment at body offset 150, the chunk offset is 50.
    fresh.push_back({seg.offset, seg.len, plan.chunks[index].object.id, rs - it->first});
  }
  pieces.insert(pieces.end(), std::make_move_iterator(fresh.begin()),
                std::make_move_iterator(fresh.end()));
  plan.layout.id = root;
  plan.layout.file_length = length;
  plan.layout.inline_extents = merge_extents(std::move(pieces));
  return plan;
}

qel_error::Result<std::vector<StagedChunk>> unique_staged_chunks(std::vector<StagedChunk> chunks) {
  std::unordered_map<std::string, qel::dfs::ChunkObject> seen;
  std::vector<StagedChunk> out;
  for (auto& c : chunks) {
    // The metadata is copied into the map for a new id, so moving the chunk out afterwards leaves
    // something to compare repeats with.
    auto [it, fresh] = seen.try_emplace(c.object.id.str(), c.object);
    if (fresh) {
      out.push_back(std::move(c));
      continue;
    }
    const auto& o = it->second;
    if (o.length != c.object.length || o.content_digest != c.object.content_digest ||
        o.encoding != c.object.encoding) {
      return std::unexpected(
          util::invalid("content-addressed staged chunk id has inconsistent chunk metadata"));
    }
  }
  return out;
}

}  // namespace qel::node::vfs::dfs::commit_prepare
