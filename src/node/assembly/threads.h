#pragma once
// Every thread pool of qel-node and its size, in one place: from the
// configuration where a setting exists, else a constant here. The
// components take these sizes from the assembly; their own defaults serve
// tests only. Every thread is started through lib/thread and named
// "qel-<role>[-<index>]".
//
// Besides the pools, the node runs these dedicated threads, one each:
// "qel-shutdown-signals" (the signal wait), "qel-shutdown-deadline" (the
// exit watchdog), "qel-log-writer" and "qel-log-retention",
// "qel-trace-batch" (span export), "qel-front-write" (admitted FUSE writes),
// "qel-read-reply" (FUSE read replies), "qel-sidecar-ins" (Bao sidecar
// installs), "qel-usrbio-backend" and "qel-usrbio-owners" (the local I/O
// hub), one "qel-usrbio-ring-<n>" per attached ring, "qel-node-rest" (the
// REST endpoints), and the peer transport's handshake threads, which serve
// a TLS connection as "qel-tls-pump". A read split across sources starts up to
// `dfs_read_parallelism - 1` short-lived "qel-read-fan-<i>" threads.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

#include "src/config/config.h"
#include "src/node/runtime/runtime.h"

namespace qel::node::assembly::threads {

// The blocking pool grows on demand up to this many threads ("qel-blocking")
// and a thread idle this long ends.
inline constexpr std::size_t kBlockingMax = 512;
inline constexpr std::chrono::milliseconds kBlockingIdle{10000};
// Threads of the local API for handler steps that wait ("qel-local-blk-<i>").
inline constexpr std::size_t kLocalApiBlocking = 4;
// The shared read pool of the local I/O rings ("qel-usrbio-read-<i>"): one
// per CPU up to this many, none on a single CPU.
inline constexpr std::size_t kUsrbioReadMax = 4;

struct NodeThreads {
  // The asynchronous runtime's workers ("qel-rt-<i>"): one per CPU.
  std::size_t runtime_workers = 1;
  std::size_t blocking_max = kBlockingMax;
  std::chrono::milliseconds blocking_idle = kBlockingIdle;
  // FUSE receive threads ("qel-fuse-rx-<i>"): the setting `fuse_threads`.
  std::size_t fuse_receivers = 1;
  // FUSE dispatch workers ("qel-fuse-<i>"): the setting `fuse_workers`.
  std::size_t fuse_workers = 1;
  std::size_t local_api_blocking = kLocalApiBlocking;
  std::size_t usrbio_reads = 0;
};

// The size of the rings' read pool on `cpus` processors.
inline std::size_t usrbio_reads(unsigned cpus) {
  return cpus <= 1 ? 0 : std::min<std::size_t>(cpus, kUsrbioReadMax);
}

// The plan for `config` on a machine of `cpus` processors (0: unknown,
// taken as one).
inline NodeThreads plan(const qel::config::Config& config,
                        unsigned cpus = std::thread::hardware_concurrency()) {
  const std::size_t n = std::max(1u, cpus);
  NodeThreads t;
  t.runtime_workers = n;
  t.fuse_receivers = config.fuse_threads;
  t.fuse_workers = config.fuse_workers;
  t.usrbio_reads = usrbio_reads(cpus);
  return t;
}

// The runtime's options of the plan.
inline qel::node::runtime::Options runtime_options(const NodeThreads& t) {
  qel::node::runtime::Options o;
  o.kind = qel::node::runtime::Kind::MultiThread;
  o.workers = t.runtime_workers;
  o.blocking_idle = t.blocking_idle;
  o.max_blocking = t.blocking_max;
  return o;
}

}  // namespace qel::node::assembly::threads
