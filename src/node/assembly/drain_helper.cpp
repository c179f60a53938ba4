// A node drain whose one step hangs: started by the drain tests, which send
// SIGTERM and expect the watchdog's exit status 124.

#include <cstdio>
#include <thread>

#include "src/node/assembly/shutdown.h"
#include "src/node/bridge/bridge.h"
#include "src/runtime/executor/executor_asio.h"
#include "src/runtime/shutdown_deadline.h"
#include "src/runtime/signals.h"

int main() {
  using namespace std::chrono_literals;
  // Blocked before the runtime exists, so that threads created later inherit the mask. Each setup
  // failure has its own exit code (20, 21, 22), apart from 124.
  if (!qel::runtime::block_shutdown_signals()) return 20;
  auto deadline = qel::runtime::ShutdownDeadline::for_process(300ms);
  if (!deadline) return 21;
  auto trigger = deadline->trigger();
  auto rt = qel::node::runtime::Runtime::create({});
  if (!rt) return 22;
  namespace sd = qel::node::assembly::shutdown;
  sd::DrainPlan plan;
  // The step sleeps 60 s against a 300 ms deadline, so the drain cannot finish before the watchdog
  // acts.
  plan.add(sd::Phase::DfsStores, {"hangs", []() -> asio::awaitable<qel_error::Status> {
                                    auto r = co_await qel::node::bridge::offload([] {
                                      std::this_thread::sleep_for(60s);
                                      return 0;
                                    });
                                    (void)r;
                                    co_return qel_error::Status{};
                                  }});
  qel::runtime::Services services(rt->handle().executor());
  auto signal = sd::shutdown_signal();
  // Printed after the signal is set up and flushed at once, since stdout to a pipe is buffered and
  // the line would otherwise stay unseen while the drain hangs.
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  auto r = qel::node::bridge::block_on<void>(
      rt->handle(), sd::serve_until_shutdown(std::move(services), std::move(signal),
                                             [trigger] { trigger.arm(); }, plan, {}));
  return r ? 0 : 1;
}
