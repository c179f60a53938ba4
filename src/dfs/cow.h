// Copy-on-write range clone: the layout of a new version whose range
// [D, D + L) points at the source version's chunks for [S, S + L).
#pragma once

#include <vector>

#include "lib/error/error.h"
#include "src/dfs/namespace.h"
#include "src/dfs/request.h"

namespace qel::dfs::cow {

// Appends the part [start, end) of extent, placed at new_offset. Fails with
// "invalid COW clone range" when the chunk offset overflows.
qel_error::Status push_slice(std::vector<Extent>& out, const Extent& extent, std::uint64_t start,
                             std::uint64_t end, std::uint64_t new_offset);

// The expected layout after the clone, or "invalid COW clone range"
// (META_CATALOG_INVALID_REQUEST). The target is the destination's layout
// before the clone (an empty layout when it has no version).
qel_error::Result<LayoutRoot> clone_file_layout(const LayoutRoot& target, const LayoutRoot& source,
                                                const CloneSource& range, LayoutRootId new_id);

}  // namespace qel::dfs::cow
