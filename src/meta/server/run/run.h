#pragma once
// The metadata server's start-up, serving and stop: node identity policy,
// store, DFS policies, the shared state, the gRPC and REST listeners as
// supervised services, then the wait for SIGTERM or SIGINT and the drain.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/runtime/executor/executor.h"
#include "src/runtime/observability.h"

namespace qel::config {
struct Config;
}

namespace qel::meta {

// A pool of named threads running one io_context until stopped.
class ThreadPool {
 public:
  // `role` names the threads "qel-<role>-<index>".
  static qel_error::Result<std::unique_ptr<ThreadPool>> start(std::string role,
                                                              std::size_t threads);
  ~ThreadPool();
  qel::runtime::Executor executor() const;
  // Lets queued work finish (at most 2 s), stops what still waits, joins.
  void stop();

  struct Impl;

 private:
  explicit ThreadPool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Where the server runs: the runtime (never blocked), the blocking pool for
// file work and shutdown calls that wait, and the admission threads that
// store writes start on.
struct RunContext {
  qel::runtime::Executor runtime;
  qel::runtime::Executor blocking;
  qel::runtime::Executor admission;
  std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock();
  std::chrono::nanoseconds drain = std::chrono::seconds(10);
  std::chrono::nanoseconds abort_wait = std::chrono::seconds(2);
};

// Runs the server until SIGTERM or SIGINT (success after a clean drain) or
// until a step fails (its error).
asio::awaitable<qel_error::Status> run(qel::config::Config config,
                                       qel::runtime::Observability& observability,
                                       RunContext context);

}  // namespace qel::meta
