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

// Every thread pool of qel-meta and its size, in one place (no setting
// sizes them); each is a ThreadPool named "qel-<role>-<index>".
//
// Besides the pools, the server runs these dedicated threads, one each:
// "qel-shutdown-signals" (the signal wait), "qel-log-writer" and
// "qel-log-retention", "qel-trace-batch" (span export), the store's
// "qel-meta-commit" (log commits), "qel-meta-reply" (commit replies),
// "qel-meta-ckpt" (the checkpoint loop) with one "qel-meta-ckpt-t" per
// checkpoint, "qel-meta-reaper" (read views), "qel-meta-rest" (the REST
// endpoints), and the transport's handshake threads, which serve a TLS
// connection as "qel-tls-pump".
inline constexpr std::size_t kBlockingThreads = 8;
inline constexpr std::size_t kAdmissionThreads = 16;
// Used when the processor count is unknown.
inline constexpr std::size_t kRuntimeThreadsUnknownCpus = 4;

struct MetaThreads {
  // The runtime, never blocked ("qel-meta-rt-<i>"): one per CPU.
  std::size_t runtime = kRuntimeThreadsUnknownCpus;
  // File work and shutdown calls that wait ("qel-meta-blk-<i>").
  std::size_t blocking = kBlockingThreads;
  // The threads store writes start on ("qel-meta-adm-<i>").
  std::size_t admission = kAdmissionThreads;
};

// The plan on a machine of `cpus` processors (0: unknown).
inline MetaThreads thread_plan(unsigned cpus) {
  MetaThreads t;
  if (cpus != 0) t.runtime = cpus;
  return t;
}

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
