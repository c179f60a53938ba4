/*
 * Runs a coroutine that sweeps the registries at a fixed pace until shutdown is signalled. It
 * takes its arguments by value, so its frame keeps the registries and the clock alive after the
 * starter returns.
 */
#include "src/node/rpc/control/sweeper.h"

namespace qel::node::rpc::control {

qel::runtime::Services::Task run_session_sweeper(std::vector<RdmaSessionRegistry> registries,
                                                 std::chrono::nanoseconds interval,
                                                 std::shared_ptr<const qel::clock::Clock> clock,
                                                 qel::runtime::ShutdownReceiver flag) {
  auto next = clock->steady_now();
  for (;;) {
    for (const auto& registry : registries) registry.cleanup_expired();
    // Advances from the previous due time, not from now, so the length of a sweep doesn't shift
    // the schedule.
    next += interval;
    if (co_await qel::runtime::sleep_until_or_shutdown(next, *clock, flag)) {
      co_return qel_error::Status{};
    }
  }
}

void start_session_sweeper(std::vector<RdmaSessionRegistry> registries,
                           qel::runtime::Services& services) {
  auto flag = services.subscribe();
  services.spawn(run_session_sweeper(std::move(registries), kSweepInterval,
                                     qel::clock::system_clock(), std::move(flag)));
}

}  // namespace qel::node::rpc::control
