#pragma once
// The node's shutdown: announce readiness, wait for SIGTERM, SIGINT or a
// service ending by itself, close admission and arm the watchdog (the
// hook), stop the services, then drain the components in a fixed order.
// Every drain step runs even after an earlier failure; the first error is
// the node's result.
//
// Components add their drain steps to the phase they belong to; the phases
// run in the order of `Phase`, steps within a phase in the order added.

#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/runtime/services.h"

namespace qel::node::assembly::shutdown {

enum class Phase {
  Connectors,           // connector modules, in reverse registration order
  OwnerFsMountManager,  // detach mounted workspaces
  FuseMounts,           // DFS mount, then OwnerFs mount
  Dfs,                  // lazy fills, then the DFS drain operations
  DfsStores,            // chunk store, object fetcher, peer cache, external store, buffers
  LocalApi,             // local API server, within 10 s
};

struct DrainStep {
  std::string name;
  std::function<asio::awaitable<qel_error::Status>()> run;
};

// What the assembled node hands to the drain.
class DrainPlan {
 public:
  void add(Phase phase, DrainStep step);
  // Actions of close_admission, run in the order added.
  void on_close_admission(std::function<void()> action);
  void close_admission() const;
  // The steps in drain order.
  std::vector<const DrainStep*> ordered() const;

 private:
  std::vector<std::pair<Phase, DrainStep>> steps_;
  std::vector<std::function<void()>> admission_;
};

// The first error kept through the drain.
class FirstError {
 public:
  explicit FirstError(qel_error::Status initial);
  void remember(const qel_error::Error& e);
  const std::optional<qel_error::Error>& error() const { return error_; }

 private:
  std::optional<qel_error::Error> error_;
};

// The fields of "node.ready".
struct ReadyInfo {
  bool dfs = false;
  bool ownerfs = false;
  std::string uds;
  std::string rest;
  std::string grpc;
};

// Writes "build.info" and "node.ready", waits for `shutdown` (or a service
// ending; when the signals could not be listened for, the services are
// aborted and the drain starts at once with that error), runs `hook` (close admission, arm the
// watchdog), stops the services and drains `plan`. Returns only after the whole drain.
asio::awaitable<qel_error::Status> serve_until_shutdown(
    qel::runtime::Services services, qel_error::Result<qel::runtime::Services::Task> shutdown,
    std::function<void()> hook, DrainPlan plan, ReadyInfo ready,
    qel::runtime::ShutdownTimings timings = {});

// The SIGTERM/SIGINT wait for serve_until_shutdown; fails when the signals
// cannot be listened for.
qel_error::Result<qel::runtime::Services::Task> shutdown_signal();

}  // namespace qel::node::assembly::shutdown
