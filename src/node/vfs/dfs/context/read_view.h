#pragma once
// What one read of a DFS file may see. A file this node writes reads as its
// committed base with the commit in flight and the newer dirty writes laid
// over it; any other file reads as the committed version the handle opened
// (moved forward when this node commits a newer one).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/dfs/namespace.h"
#include "src/node/vfs/dfs/write/dirty_extents.h"

namespace qel::node::gc {
class GcPin;
}

namespace qel::node::vfs::dfs::read_view {

struct ResolvedReadView {
  dirty_extents::DirtyExtentMap dirty;  // the parts inside the read range
  std::optional<dirty_extents::DirtyExtentMap> in_flight;
  qel::dfs::LayoutRoot base_layout;
  std::optional<std::string> base_version_id;
  std::uint64_t visible_length = 0;
  // Keeps the base version's chunks from collection while it is read.
  std::shared_ptr<gc::GcPin> gc_pin;
};

}  // namespace qel::node::vfs::dfs::read_view
