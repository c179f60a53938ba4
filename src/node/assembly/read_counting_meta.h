#pragma once
// The DFS metadata port with the read RPCs counted: get_inode and
// get_file_version add one to the read RPC counter of their method before
// they are sent, failures included. Everything else passes through.

#include <memory>

#include "src/node/metrics/read_work_metrics.h"
#include "src/node/vfs/dfs/meta_port/meta_port.h"

namespace qel::node::assembly {

std::shared_ptr<qel::node::vfs::dfs::meta_port::DfsMeta> count_read_rpcs(
    std::shared_ptr<qel::node::vfs::dfs::meta_port::DfsMeta> inner,
    qel::node::metrics::ReadWorkMetrics metrics);

}  // namespace qel::node::assembly
