// Entry point of qel-node: command line and configuration, allocator
// tuning before any thread exists, the shutdown watchdog, the runtime and
// observability, then the node until it has drained, then the teardown of
// the process-level parts in a fixed order.

#include <cstdio>
#include <optional>
#include <string>

#include "lib/clock/clock.h"
#include "lib/logging/logging.h"
#include "lib/tracing/starter.h"
#include "src/bin/process/process_init.h"
#include "src/bin/qel-node/allocator.h"
#include "src/config/cli.h"
#include "src/config/config.h"
#include "src/node/assembly/node.h"
#include "src/node/assembly/threads.h"
#include "src/node/bridge/bridge.h"
#include "src/node/runtime/runtime.h"
#include "src/runtime/observability.h"
#include "src/runtime/shutdown_deadline.h"
#include "src/runtime/signals.h"

namespace {

int fail(const std::string& rendering) {
  std::fprintf(stderr, "Error: %s\n", rendering.c_str());
  return 1;
}

int run(int argc, char** argv) {
  qel::config::Cli cli = qel::config::parse_or_exit(argc, argv);
  if (cli.build_info) {
    std::printf("%s\n", qel::config::Cli::build_identity().c_str());
    return 0;
  }
  auto config = qel::config::Config::resolve(qel::config::Role::Node, std::move(cli),
                                             *qel::clock::system_clock());
  if (!config) return fail(config.error().debug());
  if (config->print_config) {
    auto text = config->serialize();
    if (!text) return fail(text.error().debug());
    std::fwrite(text->data(), 1, text->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // Every later thread inherits the mask; the signal thread receives them.
  if (auto blocked = qel::runtime::block_shutdown_signals(); !blocked) {
    return fail(blocked.error().debug());
  }
  auto arenas = qel_node::allocator::configure_reclamation();
  if (!arenas) return fail(arenas.error().debug());

  auto deadline = qel::runtime::ShutdownDeadline::for_process(std::chrono::seconds(15));
  if (!deadline) return fail(deadline.error().debug());
  std::optional<qel::runtime::ShutdownTrigger> trigger = deadline->trigger();

  // By the time the runtime shuts down the drain has ended every step: a
  // blocking job still running then (an aborted service's step) is waited
  // for briefly, not until the watchdog ends the process.
  qel::node::runtime::Options runtime_options =
      qel::node::assembly::threads::runtime_options(qel::node::assembly::threads::plan(*config));
  runtime_options.blocking_shutdown_wait = std::chrono::seconds(2);
  auto runtime = qel::node::runtime::Runtime::create(runtime_options);
  if (!runtime) return fail(runtime.error().debug());
  auto observability = qel::runtime::Observability::create();
  if (!observability) return fail(observability.error().display());
  qel_tracing::init::ProcessTracingStarter tracing;
  auto guards = qel::bin::process::initialize(*config, "qel-node", *observability, &tracing);
  if (!guards) return fail(guards.error().display());
  std::optional<qel::runtime::ProcessGuards> process_guards(std::move(*guards));

  qel_node::allocator::report("startup");
  QEL_LOG(qel_logging::Level::Info, "Node allocator initialized before business runtime",
          {"configured_initialized_arenas", *arenas});
  std::optional<qel_node::allocator::Sampler> sampler;
  if (auto s = qel_node::allocator::start_sampler(runtime->handle(), observability->registry())) {
    sampler.emplace(std::move(*s));
  } else {
    QEL_LOG(qel_logging::Level::Warn, "Node allocator sampler unavailable",
            {"error", s.error().display()});
  }

  auto node = qel::node::bridge::block_on<void>(
      runtime->handle(),
      qel::node::assembly::run_with_shutdown(std::move(*config), *trigger, *observability));

  trigger->arm();
  if (sampler) sampler->abort_and_wait();
  runtime->shutdown();
  qel_node::allocator::report("shutdown");
  process_guards.reset();
  std::move(*deadline).complete();
  trigger.reset();
  if (!node) return fail(node.error().debug());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
