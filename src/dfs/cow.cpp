/*
 * Builds the extent list of a cloned file in one pass over the target and one over the source.
 * Target extents lose whatever falls inside the destination range, source extents are clipped to
 * the source range and shifted, and both go through push_slice, which keeps the chunk offset in
 * step with the cut. A final sort merges the two runs by file offset.
 */
#include "src/dfs/cow.h"

#include <algorithm>

namespace qel::dfs::cow {

namespace {

qel_error::Status invalid_range() {
  return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST, "invalid COW clone range");
}

bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

}  // namespace

qel_error::Status push_slice(std::vector<Extent>& out, const Extent& extent, std::uint64_t start,
                             std::uint64_t end, std::uint64_t new_offset) {
  if (start >= end) return {};
  std::uint64_t chunk_offset = 0;
  // The subtraction needs start at or after the extent's own offset. An extent at file offset 0
  // with chunk offset 10, cut from 10, yields chunk offset 20.
  if (!add(start - extent.file_offset, extent.chunk_offset, chunk_offset)) return invalid_range();
  out.push_back(Extent{new_offset, end - start, extent.chunk_id, chunk_offset});
  return {};
}

qel_error::Result<LayoutRoot> clone_file_layout(const LayoutRoot& target, const LayoutRoot& source,
                                                const CloneSource& range, LayoutRootId new_id) {
  const std::uint64_t s = range.source_offset;
  const std::uint64_t d = range.destination_offset;
  const std::uint64_t l = range.length;
  std::uint64_t source_end = 0;
  std::uint64_t dest_end = 0;
  if (!add(s, l, source_end) || !add(d, l, dest_end) || l == 0 || source_end > source.file_length) {
    return std::unexpected(invalid_range().error());
  }

  std::vector<Extent> extents;
  for (const Extent& e : target.inline_extents) {
    std::uint64_t h = 0;
    if (!add(e.file_offset, e.length, h)) return std::unexpected(invalid_range().error());
    const std::uint64_t g = e.file_offset;
    // An extent that ends before d is kept whole, because min picks h.
    if (g < d) QEL_CHECK(push_slice(extents, e, g, std::min(d, h), g));
    // One extent can leave pieces on both sides: [0, 100) cloned over at [40, 60) keeps [0, 40)
    // and [60, 100).
    if (dest_end < h) {
      const std::uint64_t start = std::max(g, dest_end);
      QEL_CHECK(push_slice(extents, e, start, h, start));
    }
  }
  for (const Extent& e : source.inline_extents) {
    std::uint64_t g = 0;
    if (!add(e.file_offset, e.length, g)) return std::unexpected(invalid_range().error());
    const std::uint64_t r1 = std::max(e.file_offset, s);
    const std::uint64_t g1 = std::min(g, source_end);
    if (r1 < g1) {
      std::uint64_t new_offset = 0;
      if (!add(r1 - s, d, new_offset)) return std::unexpected(invalid_range().error());
      QEL_CHECK(push_slice(extents, e, r1, g1, new_offset));
    }
  }
  // Right-hand target pieces were pushed before the source slices that precede them in the file.
  std::stable_sort(extents.begin(), extents.end(),
                   [](const Extent& a, const Extent& b) { return a.file_offset < b.file_offset; });
  return LayoutRoot{std::move(new_id), std::max(target.file_length, dest_end), std::move(extents)};
}

}  // namespace qel::dfs::cow
