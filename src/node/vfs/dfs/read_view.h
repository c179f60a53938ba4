#pragma once
// What one read of a DFS file may see. A file this node writes reads as its
// committed base with the commit in flight and the newer dirty writes laid
// over it; any other file reads as the committed version the handle opened
// (moved forward when this node commits a newer one).

#include <cstdint>
#include <optional>
#include <string>

#include "src/dfs/namespace.h"
#include "src/node/vfs/dfs/dirty_extents.h"

namespace qel::node::vfs::dfs::read_view {

struct ResolvedReadView {
  dirty_extents::DirtyExtentMap dirty;  // the parts inside the read range
  std::optional<dirty_extents::DirtyExtentMap> in_flight;
  qel::dfs::LayoutRoot base_layout;
  std::optional<std::string> base_version_id;
  std::uint64_t visible_length = 0;
};

}  // namespace qel::node::vfs::dfs::read_view
