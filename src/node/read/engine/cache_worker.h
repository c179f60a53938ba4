// The reconcile worker of read-cache copies, a service of the node's
// service set: one pass at once and then one per period (missed ticks are
// not made up), queued copies installed between passes. Shutdown wins over a
// due pass, a due pass over the queue. Store and metadata work runs on the
// blocking pool, one step at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "lib/error/error.h"
#include "src/runtime/shutdown_flag.h"

namespace qel::node::read::engine {

class DfsReadEngine;

// Ends when the shutdown flag is raised; an engine without read-cache
// copies ends at once. `engine` is a task copy held for the worker's life.
asio::awaitable<qel_error::Result<void>> run_read_cache_worker(
    std::shared_ptr<const DfsReadEngine> engine, qel::runtime::ShutdownReceiver shutdown,
    std::chrono::milliseconds period = std::chrono::seconds(1));

}  // namespace qel::node::read::engine
