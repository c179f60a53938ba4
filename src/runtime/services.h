#pragma once
// The supervised service set: long-running services are spawned into one set
// that owns a shutdown flag. `run_with_shutdown` waits until shutdown is
// requested or a service ends by itself, raises the flag, gives the services
// a grace period and aborts the rest.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/runtime/shutdown_flag.h"

namespace qel::runtime {

namespace detail {
class TaskSet;
}

// How long the services get once the flag is raised, how long aborted tasks
// are then waited for, and the clock both are measured on (never null).
// Constructors of its own, not an aggregate: GCC 12 releases a member
// initializer's temporary (the clock) once more than it took it when an
// aggregate is built inside a co_await expression, as a defaulted `= {}`
// argument of an awaited call is.
struct ShutdownTimings {
  ShutdownTimings() {}
  ShutdownTimings(std::chrono::nanoseconds g, std::chrono::nanoseconds a)
      : grace(g), abort_wait(a) {}
  std::chrono::nanoseconds grace = std::chrono::seconds(10);
  std::chrono::nanoseconds abort_wait = std::chrono::seconds(2);
  std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock();
};

class Services {
 public:
  // A service: runs until it fails or sees the shutdown flag.
  using Task = asio::awaitable<qel_error::Result<void>>;
  // The caller's step, run once when shutdown begins, before the flag.
  using ShutdownStep = std::function<void()>;

  // An empty set whose tasks run on `executor`; the flag starts false.
  explicit Services(asio::any_io_executor executor);
  Services(Services&&) noexcept;
  Services& operator=(Services&&) noexcept;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
  // Aborts the tasks still in the set and drops the flag's sending side.
  ~Services();

  // Starts `task` and adds it to the set. Each task runs on a strand of its
  // own; an exception escaping it counts as the task ending abnormally.
  void spawn(Task task);

  // A receiver of the shutdown flag; wait on it with `cancelled`.
  ShutdownReceiver subscribe() const;

  // Consumes the set. Waits for the first of: `shutdown` completing, or a
  // task ending. Then runs `step`, raises the flag and waits up to the grace
  // for every task (the last error seen wins); past the grace the rest are
  // aborted and the result is "service shutdown exceeded deadline; tasks
  // aborted". Otherwise the result is the join error, else the cause (a task
  // ending by itself gives "service exited unexpectedly"), else success.
  static asio::awaitable<qel_error::Result<void>> run_with_shutdown(Services set, Task shutdown,
                                                                    ShutdownStep step = {},
                                                                    ShutdownTimings timings = {});

  // run_with_shutdown whose shutdown is the first SIGTERM, with no step.
  // Fails when the SIGTERM listener cannot be registered.
  static asio::awaitable<qel_error::Result<void>> run(Services set, ShutdownTimings timings = {});

 private:
  asio::any_io_executor executor_;
  ShutdownSender flag_;
  std::shared_ptr<detail::TaskSet> tasks_;
};

}  // namespace qel::runtime
