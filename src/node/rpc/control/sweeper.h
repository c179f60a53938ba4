#pragma once
// The RDMA session sweeper: every 5 s (the first sweep at once) drops the
// expired sessions of the node's registries, in the order given. One service
// of the service set; it ends with success on shutdown.

#include <chrono>
#include <memory>
#include <vector>

#include "lib/clock/clock.h"
#include "src/node/rpc/control/rdma_registry.h"
#include "src/runtime/services.h"
#include "src/runtime/shutdown_flag.h"

namespace qel::node::rpc::control {

inline constexpr std::chrono::seconds kSweepInterval{5};

qel::runtime::Services::Task run_session_sweeper(std::vector<RdmaSessionRegistry> registries,
                                                 std::chrono::nanoseconds interval,
                                                 std::shared_ptr<const qel::clock::Clock> clock,
                                                 qel::runtime::ShutdownReceiver flag);
void start_session_sweeper(std::vector<RdmaSessionRegistry> registries,
                           qel::runtime::Services& services);

}  // namespace qel::node::rpc::control
