// Entry point of qel-meta: blocks the shutdown signals before any thread
// exists, parses the command line, resolves the configuration, starts
// observability and the runtime, and runs the server to its end.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <string>
#include <thread>

#include "lib/clock/clock.h"
#include "lib/tracing/starter.h"
#include "src/bin/process/process_init.h"
#include "src/config/cli.h"
#include "src/config/config.h"
#include "src/meta/server/run/run.h"
#include "src/runtime/executor/executor_asio.h"
#include "src/runtime/signals.h"

namespace {

// Writes straight to stderr, since errors can occur before logging has started, and returns the
// exit status so that callers can write `return fail(...)`.
int fail(const std::string& debug) {
  std::fprintf(stderr, "Error: %s\n", debug.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A thread inherits the signal mask of its creator, so one started before this call would keep
  // the shutdown signals unblocked.
  if (auto blocked = qel::runtime::block_shutdown_signals(); !blocked) {
    return fail(blocked.error().debug());
  }
  qel::config::Cli cli = qel::config::parse_or_exit(argc, argv);
  if (cli.build_info) {
    std::printf("%s\n", qel::config::Cli::build_identity().c_str());
    return 0;
  }
  auto config = qel::config::Config::resolve(qel::config::Role::Meta, std::move(cli),
                                             *qel::clock::system_clock());
  if (!config) return fail(config.error().debug());
  if (config->print_config) {
    auto text = config->serialize();
    if (!text) return fail(text.error().debug());
    std::fwrite(text->data(), 1, text->size(), stdout);
    // `fwrite` may only have filled the buffer; the flush shows whether the text could be written,
    // so its result decides the exit status.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  auto observability = qel::runtime::Observability::create();
  if (!observability) return fail(observability.error().display());
  qel_tracing::init::ProcessTracingStarter tracing;
  // `guards` is declared outside the block below, so it outlives the thread pools and the server
  // run.
  auto guards = qel::bin::process::initialize(*config, "qel-meta", *observability, &tracing);
  if (!guards) return fail(guards.error().display());

  qel_error::Status result;
  {
    const auto plan = qel::meta::thread_plan(std::thread::hardware_concurrency());
    auto runtime = qel::meta::ThreadPool::start("meta-rt", plan.runtime);
    auto blocking = qel::meta::ThreadPool::start("meta-blk", plan.blocking);
    auto admission = qel::meta::ThreadPool::start("meta-adm", plan.admission);
    if (!runtime || !blocking || !admission) {
      std::fprintf(stderr, "Failed building the Runtime\n");
      return 1;
    }
    qel::meta::RunContext context{(*runtime)->executor(), (*blocking)->executor(),
                                  (*admission)->executor()};
    // The server runs on the runtime pool while this thread waits for the future, which also
    // carries over an exception thrown in the coroutine. `*config` has been moved from after this
    // statement.
    auto done = asio::co_spawn(qel::runtime::unwrap(context.runtime),
                               qel::meta::run(std::move(*config), *observability, context),
                               asio::use_future);
    try {
      result = done.get();
    } catch (const std::exception& e) {
      // Turning the exception into a status lets the pools below still be stopped and sends the
      // failure through the same exit path as an ordinary error.
      result = qel_error::fail(qel_error::code::IO_UNAVAILABLE,
                               std::string("metadata server ended abnormally: ") + e.what());
    }
    (*runtime)->stop();
    (*admission)->stop();
    (*blocking)->stop();
  }
  if (!result) return fail(result.error().debug());
  return 0;
}
