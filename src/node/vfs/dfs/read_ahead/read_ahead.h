#pragma once
// Reads of read-only direct-I/O handles through their read-ahead
// controller: 1 MiB reads on 1 MiB boundaries by one reader count as
// sequential and make the controller fetch windows ahead of them; every
// read takes what the windows already hold and reads the gaps on demand.
// Included only by the asynchronous read entry (it pulls in Asio).

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/node/read/prefetch/direct_prefetch.h"
#include "src/node/vfs/dfs/core/version_cache.h"
#include "src/node/vfs/types.h"

namespace qel::node::read::engine {
class DfsReadEngine;
}

namespace qel::node::vfs::dfs::read_ahead {

namespace direct_prefetch = qel::node::read::direct_prefetch;
using Instant = std::chrono::steady_clock::time_point;
using types::SharedBytes;

// Reads windows of `version` through `engine` (batches with `lookahead`
// chunk ids for source lookup), its background jobs on `executor`. Every
// window read must lie inside the version.
std::shared_ptr<direct_prefetch::WindowReader> window_reader(
    std::shared_ptr<const qel::node::read::engine::DfsReadEngine> engine,
    version_cache::SharedVersion version, std::uint64_t lookahead, qel::runtime::Executor executor);

// [offset, offset + n) of a file of `file_length` bytes, n already clamped
// to the file: from the controller's windows where they hold it, the rest
// read on demand through `reader`. A read of at most 1 MiB that crosses a
// 1 MiB boundary is assembled under the node's assembly gate, with
// read-ahead paused meanwhile; its pieces are joined in a reply of the
// engine's pool. `scope` stays alive while the read (and any window it
// schedules) runs; `engine` must outlive the read.
asio::awaitable<qel_error::Result<SharedBytes>> read(
    std::shared_ptr<direct_prefetch::Controller> controller,
    std::shared_ptr<direct_prefetch::WindowReader> reader,
    std::shared_ptr<direct_prefetch::Budget> budget,
    const qel::node::read::engine::DfsReadEngine& engine, std::uint64_t file_length,
    std::uint64_t offset, std::uint64_t n, Instant deadline, std::shared_ptr<void> scope,
    std::shared_ptr<const qel::clock::Clock> clock);

}  // namespace qel::node::vfs::dfs::read_ahead
