#pragma once
// The node's background fault-handling loops as services of the service
// set: the reaper (GC passes every 5 seconds and flush-only passes when many
// releases wait), the repair loop and the scrub. Each runs its steps on the
// blocking pool of the current node runtime, logs a failed step and tries
// again at its next turn, and ends on the shutdown flag.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/runtime/shutdown_flag.h"

namespace qel::runtime {
class Services;
}
namespace qel::node::gc {
class Collector;
}

namespace qel::node::fault {

namespace repair {
class ReplicationWorker;
}
namespace scrub {
class ScrubService;
}

struct ReaperTiming {
  std::chrono::nanoseconds tick = std::chrono::seconds(5);
  std::chrono::nanoseconds after_productive = std::chrono::seconds(1);
};

// The reaper loop; with no collector, ticks run empty passes.
asio::awaitable<qel_error::Status> reaper_loop(std::shared_ptr<qel::node::gc::Collector> collector,
                                               qel::runtime::ShutdownReceiver shutdown,
                                               std::shared_ptr<const qel::clock::Clock> clock,
                                               ReaperTiming timing);
void start_reaper(std::shared_ptr<qel::node::gc::Collector> collector,
                  qel::runtime::Services& services,
                  std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock(),
                  ReaperTiming timing = {});

// The repair loop: a step 1 s after start, then 1 s after an idle or failed
// step and 1 ms after a reported task.
asio::awaitable<qel_error::Status> repair_loop(std::shared_ptr<repair::ReplicationWorker> worker,
                                               qel::runtime::ShutdownReceiver shutdown,
                                               std::shared_ptr<const qel::clock::Clock> clock);
void start_repair(std::shared_ptr<repair::ReplicationWorker> worker,
                  qel::runtime::Services& services,
                  std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

// Nothing when the scrub's rate is 0.
void start_scrub(std::shared_ptr<scrub::ScrubService> service, qel::runtime::Services& services,
                 std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

}  // namespace qel::node::fault
