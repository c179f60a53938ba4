#pragma once
// What the node's background tick drives of the DFS backend.

#include <chrono>
#include <memory>

#include "src/node/background/background.h"

namespace qel::node::vfs::dfs {
class DistributedFs;
}

namespace qel::node::assembly::dfs_mount {

// The tick's inputs over `dfs`: writeback passes every `writeback_period`
// and, with a write path, on its pressure notification; the housekeeping
// jobs, of which this node has nothing due yet.
qel::node::background::DfsBackgroundTickInputs background_tick_inputs(
    std::shared_ptr<qel::node::vfs::dfs::DistributedFs> dfs,
    std::chrono::milliseconds writeback_period,
    qel::node::background::WritebackPassMetrics metrics);

}  // namespace qel::node::assembly::dfs_mount
