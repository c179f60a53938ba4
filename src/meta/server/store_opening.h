#pragma once
// Opening of the metadata store named by the configuration: the log backend
// (local directory, memory, Redis, etcd), its limits and policies, recovery
// and the engine's start. No store is opened when the server serves neither
// OwnerFs nor DFS.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/runtime/executor/executor.h"

namespace qel::config {
struct Config;
}

namespace qel::meta::store {
class MetaStore;
namespace engine {
class Store;
}
}  // namespace qel::meta::store

namespace qel::meta::server {

// Where opening runs: `runtime` is the asynchronous runtime (key-value logs
// run on its strands), `blocking` the pool for file work and for the
// engine's blocking recovery.
struct StoreExecutors {
  qel::runtime::Executor runtime;
  qel::runtime::Executor blocking;
  std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock();
};

// The opened engine (for its metrics) and the store every service uses.
struct OpenedStore {
  std::shared_ptr<store::engine::Store> engine;
};

// Fixed limits of the opened store.
inline constexpr std::uint64_t kCheckpointCeiling = 2147483648ull;
inline constexpr std::uint64_t kEtcdCheckpointLimit = 536870912ull;

// Opens the configured store, or none without OwnerFs and DFS. Asynchronous;
// the blocking parts run on `executors.blocking`.
asio::awaitable<qel_error::Result<std::optional<OpenedStore>>> open_configured_store(
    const qel::config::Config& config, StoreExecutors executors);

}  // namespace qel::meta::server
