#pragma once
// Start-up of the local API socket at `uds_path`: at most one node serves a
// path (the lock beside it), a socket left by a dead process is removed
// without ever removing a live one, and the new socket is owner-only. The
// returned server runs until shut down.

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "lib/error/error.h"
#include "src/node/api/local/server.h"
#include "src/node/api/local/socket.h"
#include "src/runtime/executor/executor.h"

namespace qel::node::assembly::local_api {

// The serving task as the health watcher sees it: finished or not; abort
// cancels it (a later shutdown then reports the cancellation).
class LocalApiTask {
 public:
  struct State;
  explicit LocalApiTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool is_finished() const;
  void abort() const;

 private:
  std::shared_ptr<State> state_;
};

class LocalApiServer {
 public:
  using State = LocalApiTask::State;
  explicit LocalApiServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  LocalApiServer(LocalApiServer&&) noexcept = default;
  LocalApiServer& operator=(LocalApiServer&&) noexcept = default;
  // Stops the serving task and removes the socket if it is still ours.
  ~LocalApiServer();

  // Stops the task, waits for it (at most `limit`), removes the socket if
  // it is still the one bound here and closes the lock.
  asio::awaitable<qel_error::Status> shutdown(std::chrono::nanoseconds limit);
  // Sends the stop signal (once); returns at once.
  void signal_shutdown();
  LocalApiTask abort_handle() const;
  const std::string& path() const;
  // The usrbio hub (absent without a DFS backend); its descriptor bridge
  // goes to the DFS mount.
  std::shared_ptr<qel::node::api::usrbio::UsrbioHub> hub() const;

 private:
  std::shared_ptr<State> state_;
};

// Succeeds when `path` is free for binding: nothing there, or a stale
// socket (connection refused) removed while its identity was unchanged.
qel_error::Status reclaim_stale_local_api_socket(const std::string& path);

// The whole start: parent directories, lock, stale-socket reclaim, bind,
// mode 0600, then the serving task on `executor` with DfsLocalData and,
// given a probe store, the diagnostic LocalData service. The socket is bound and
// secured inside a fresh directory that only this process can enter and
// then moved to `path`, so no other user can connect before its mode is
// set. Blocking (file-system work); run it on the blocking pool.
qel_error::Result<LocalApiServer> serve_local_api_blocking(
    const std::string& path, qel::runtime::Executor executor,
    qel::node::api::local::LocalApiOptions options = {},
    std::shared_ptr<const qel::node::diagnostics::DiagnosticStorage> probe_store = {});

}  // namespace qel::node::assembly::local_api
