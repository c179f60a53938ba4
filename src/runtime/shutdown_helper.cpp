// Exercises the shutdown watchdog and the service set in a process of its
// own, so that tests can check its exit status.
//
//   overrun MS          arm a MS deadline and never complete (expect 124)
//   signals MS          listen for signals with a MS deadline, never complete
//   complete MS HOLD    listen with a MS deadline, complete after HOLD ms, exit 7
//   serve               run a service set until SIGTERM (exit 0 on success)

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "src/runtime/observability.h"
#include "src/runtime/services.h"
#include "src/runtime/shutdown_deadline.h"
#include "src/runtime/signals.h"

namespace {

using namespace std::chrono;
using qel::runtime::ShutdownDeadline;

void ready() {
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

int serve() {
  auto observability = qel::runtime::Observability::create();
  if (!observability) return 20;
  qel::runtime::InitSettings settings;
  settings.instance_id = "helper";
  auto guards = qel::runtime::initialize(settings, "qel-meta", *observability);
  if (!guards) return 21;

  asio::io_context io;
  qel::runtime::Services set(io.get_executor());
  set.spawn([](qel::runtime::ShutdownReceiver rx) -> asio::awaitable<qel_error::Result<void>> {
    co_await qel::runtime::cancelled(std::move(rx));
    co_return qel_error::Result<void>{};
  }(set.subscribe()));
  std::promise<qel_error::Result<void>> result;
  asio::co_spawn(io, qel::runtime::Services::run(std::move(set)),
                 [&](std::exception_ptr e, qel_error::Result<void> r) {
                   if (e) r = std::unexpected(qel_error::Error());
                   result.set_value(std::move(r));
                 });
  ready();
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
  auto r = result.get_future().get();
  for (auto& w : workers) w.join();
  return r ? 0 : 22;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qel::runtime::block_shutdown_signals()) return 10;
  if (argc < 2) return 11;
  const std::string mode = argv[1];
  const auto ms = [&](int i) { return milliseconds(argc > i ? std::atoll(argv[i]) : 0); };

  if (mode == "serve") return serve();

  auto deadline = ShutdownDeadline::for_process(ms(2));
  if (!deadline) return 12;
  if (mode == "overrun") {
    deadline->trigger().arm();
    std::this_thread::sleep_for(seconds(10));
    return 3;
  }
  if (mode == "signals") {
    ready();
    std::this_thread::sleep_for(seconds(30));
    return 3;
  }
  if (mode == "complete") {
    ready();
    std::this_thread::sleep_for(ms(3));
    std::move(*deadline).complete();
    return 7;
  }
  return 11;
}
