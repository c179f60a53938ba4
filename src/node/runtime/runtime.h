#pragma once
// The node's asynchronous runtime: one Asio io_context run by a pool of
// worker threads ("qel-rt-<i>"), an elastic blocking pool ("qel-blocking")
// for steps that block, and block-in-place, which lets a worker run a
// blocking step while a spare thread keeps running the other tasks.
//
// Each thread knows the runtime it belongs to (its current runtime) and
// whether it drives it: a worker running tasks, or any thread inside a
// block-on. The sync-to-async bridge (src/node/bridge) reads this to refuse
// a block-on that would deadlock.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/error/error.h"
#include "src/runtime/executor/executor.h"

namespace qel::node::runtime {

// Multi-threaded: worker threads run the tasks. Current-thread: no worker;
// the thread inside a block-on runs the io_context for as long as it waits.
enum class Kind { MultiThread, CurrentThread };

struct Options {
  Kind kind = Kind::MultiThread;
  // Worker threads of a multi-threaded runtime; 0 takes one per CPU.
  std::size_t workers = 0;
  // Idle blocking-pool threads end after this long without work.
  std::chrono::milliseconds blocking_idle{10000};
  // Upper bound of blocking-pool threads; jobs beyond it wait in the queue.
  std::size_t max_blocking = 512;
  // How long shutdown waits for blocking jobs still running; absent: until
  // the last one ends. A job still running then finishes on its own thread
  // (which keeps the runtime's state alive); it can no longer reach the
  // runtime's tasks.
  std::optional<std::chrono::milliseconds> blocking_shutdown_wait{};
};

class Core;

// A shared reference to a running runtime. It does not keep the runtime
// running: once the owner has shut it down, work given to it is refused.
class Handle {
 public:
  // The io_context's executor (src/runtime/executor/executor_asio.h converts it).
  qel::runtime::Executor executor() const;
  Kind kind() const;
  bool stopped() const;
  // Hands `job` to the blocking pool. Fails when the runtime is shut down
  // or no pool thread exists and none can be started; `job` is then
  // destroyed unrun.
  [[nodiscard]] qel_error::Status spawn_blocking(std::move_only_function<void()> job) const;

  const std::shared_ptr<Core>& core() const { return core_; }
  bool operator==(const Handle& other) const { return core_ == other.core_; }

 private:
  friend class Runtime;
  friend std::optional<Handle> current();
  explicit Handle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

class Runtime {
 public:
  // Starts the worker threads (none for the current-thread kind). Fails
  // with the operating-system error when a thread cannot start.
  static qel_error::Result<Runtime> create(Options options = {});

  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down.
  ~Runtime();

  Handle handle() const;
  // Stops the io_context, joins the workers, waits for the blocking-pool
  // threads (each finishes its current job; at most
  // `blocking_shutdown_wait` when set) and destroys the tasks that did not
  // finish. Idempotent. Never call it from a thread of this runtime.
  void shutdown();

 private:
  explicit Runtime(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The runtime whose context the calling thread is in: its workers, its
// blocking-pool threads and any thread inside its block-on have one.
std::optional<Handle> current();
// The calling thread is a worker running tasks, or inside a block-on.
bool drives_current();
// The calling thread is a worker of a multi-threaded runtime, running
// tasks (not inside block-in-place).
bool on_worker();

namespace detail {

// Marks the calling thread as inside a block-on of `core` for its lifetime.
class BlockOnScope {
 public:
  explicit BlockOnScope(const std::shared_ptr<Core>& core);
  ~BlockOnScope();
  BlockOnScope(const BlockOnScope&) = delete;
  BlockOnScope& operator=(const BlockOnScope&) = delete;

 private:
  Core* saved_core_;
  int saved_role_;
};

// Block-in-place bookkeeping: on a worker, asks a spare thread to run the
// io_context until the scope ends and leaves the worker role meanwhile.
class InPlaceScope {
 public:
  InPlaceScope();
  ~InPlaceScope();
  InPlaceScope(const InPlaceScope&) = delete;
  InPlaceScope& operator=(const InPlaceScope&) = delete;

 private:
  struct Token;
  std::shared_ptr<Token> token_;
  int saved_role_;
};

// Runs the io_context of a current-thread runtime on the calling thread
// until `done` returns true (one thread at a time drives it; the others
// wait in slices of 10 ms).
void drive_until(const std::shared_ptr<Core>& core, const std::function<bool()>& done,
                 const std::function<void(std::chrono::milliseconds)>& wait);

qel::runtime::Executor executor_of(const Core& core);

}  // namespace detail

// Runs `step` on this thread. On a worker of a multi-threaded runtime a
// spare thread takes over the worker's other tasks meanwhile.
template <typename F>
decltype(auto) block_in_place(F&& step) {
  detail::InPlaceScope scope;
  return std::forward<F>(step)();
}

}  // namespace qel::node::runtime
