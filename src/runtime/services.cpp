#include "src/runtime/services.h"

#include <signal.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include "lib/logging/logging.h"
#include "src/runtime/signals.h"
#include "src/runtime/watch.h"

namespace qel::runtime {

namespace detail {

// How one task ended.
struct TaskEnd {
  enum class How { Ok, Failed, Abnormal, Cancelled };
  How how = How::Ok;
  qel_error::Error error;
};

// What is needed to abort a running task: its strand (the cancellation
// signal may only be emitted there) and the signal.
struct TaskHandle {
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::cancellation_signal> signal;
  std::shared_ptr<std::atomic<bool>> aborted;

  void abort() const {
    aborted->store(true);
    asio::post(strand, [signal = signal] { signal->emit(asio::cancellation_type::terminal); });
  }
};

class TaskSet final : public WatchState {
 public:
  // All guarded by mu.
  std::map<std::uint64_t, TaskHandle> running;
  std::deque<TaskEnd> finished;
  std::optional<TaskHandle> shutdown_op;
  std::optional<TaskEnd> shutdown_end;
  std::uint64_t next_id = 0;
};

}  // namespace detail

namespace {

using detail::TaskEnd;
using detail::TaskHandle;
using detail::TaskSet;
using qel_error::Error;

Error unexpected_exit() {
  return Error::from_io_category(qel_error::IoCategory::Other, "service exited unexpectedly");
}

TaskEnd abnormal_end(std::string what) {
  return {TaskEnd::How::Abnormal, Error::coded(qel_error::code::RUNTIME_INTERNAL,
                                               "service task ended abnormally: " + what)};
}

TaskEnd cancelled_end() {
  return {TaskEnd::How::Cancelled,
          Error::coded(qel_error::code::RUNTIME_INTERNAL, "service task was cancelled")};
}

// Runs one task to its end and reports how it ended; nothing escapes.
asio::awaitable<TaskEnd> supervise(Services::Task task,
                                   std::shared_ptr<std::atomic<bool>> aborted) {
  TaskEnd end;
  try {
    qel_error::Result<void> result = co_await std::move(task);
    if (!result) end = {TaskEnd::How::Failed, std::move(result).error()};
  } catch (const std::exception& e) {
    end = aborted->load() ? cancelled_end() : abnormal_end(e.what());
  } catch (...) {
    end = aborted->load() ? cancelled_end() : abnormal_end("unknown exception");
  }
  co_return end;
}

// Spawns `task` on a strand of its own. `on_end` runs on that strand, with
// the set's lock held, when the task has ended.
template <typename OnEnd>
TaskHandle launch(const std::shared_ptr<TaskSet>& set, const asio::any_io_executor& executor,
                  Services::Task task, OnEnd on_end) {
  TaskHandle handle{asio::make_strand(executor), std::make_shared<asio::cancellation_signal>(),
                    std::make_shared<std::atomic<bool>>(false)};
  asio::co_spawn(handle.strand, supervise(std::move(task), handle.aborted),
                 asio::bind_cancellation_slot(
                     handle.signal->slot(),
                     [set, strand = handle.strand, signal = handle.signal,
                      on_end = std::move(on_end)](std::exception_ptr failure, TaskEnd end) mutable {
                       if (failure) end = abnormal_end("exception outside the task");
                       {
                         std::lock_guard lock(set->mu);
                         on_end(*set, std::move(end));
                         set->notify_locked();
                       }
                       // The signal must outlive the task's frames, which are released
                       // after this handler; drop it on a later turn of the strand.
                       asio::post(strand, [signal = std::move(signal)] {});
                     }));
  return handle;
}

std::chrono::steady_clock::time_point deadline_after(const qel::clock::Clock& clock,
                                                     std::chrono::nanoseconds d) {
  using std::chrono::steady_clock;
  const steady_clock::time_point now = clock.steady_now();
  if (d >= steady_clock::time_point::max() - now) return steady_clock::time_point::max();
  return now + std::chrono::duration_cast<steady_clock::duration>(d);
}

// Waits for the next change of the set (a task ending) or until `deadline`,
// but never longer than 10 ms at a time, so that `clock` is read again.
asio::awaitable<void> wait_end_or_slice(const std::shared_ptr<TaskSet>& set, std::uint64_t seen,
                                        const qel::clock::Clock& clock,
                                        std::chrono::steady_clock::time_point deadline) {
  constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(10);
  const auto now = clock.steady_now();
  const auto left = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
  auto waiting =
      detail::wait_change_or_slice(set, seen, std::min<std::chrono::nanoseconds>(left, kSlice));
  co_await std::move(waiting);
}

}  // namespace

Services::Services(asio::any_io_executor executor)
    : executor_(std::move(executor)), tasks_(std::make_shared<TaskSet>()) {}

Services::Services(Services&&) noexcept = default;

Services& Services::operator=(Services&& other) noexcept {
  if (this != &other) {
    Services dropped(std::move(*this));
    executor_ = std::move(other.executor_);
    flag_ = std::move(other.flag_);
    tasks_ = std::move(other.tasks_);
  }
  return *this;
}

Services::~Services() {
  if (!tasks_) return;
  std::lock_guard lock(tasks_->mu);
  for (const auto& [id, handle] : tasks_->running) handle.abort();
  if (tasks_->shutdown_op && !tasks_->shutdown_end) tasks_->shutdown_op->abort();
}

void Services::spawn(Task task) {
  // Registered under the lock, so the end handler (which runs on the task's
  // new strand, never inline here) always finds the entry.
  std::lock_guard lock(tasks_->mu);
  const std::uint64_t id = ++tasks_->next_id;
  TaskHandle handle = launch(tasks_, executor_, std::move(task), [id](TaskSet& set, TaskEnd end) {
    set.running.erase(id);
    set.finished.push_back(std::move(end));
  });
  tasks_->running.emplace(id, std::move(handle));
}

ShutdownReceiver Services::subscribe() const { return flag_.subscribe(); }

asio::awaitable<qel_error::Result<void>> Services::run_with_shutdown(Services set, Task shutdown,
                                                                     ShutdownStep step,
                                                                     ShutdownTimings timings) {
  TaskSet* const state = set.tasks_.get();  // kept alive by `set`
  qel_error::Result<void> result;

  // The shutdown operation runs as a task of its own, so that a service
  // ending first never waits on it.
  {
    std::lock_guard lock(state->mu);
    state->shutdown_op = launch(set.tasks_, set.executor_, std::move(shutdown),
                                [](TaskSet& s, TaskEnd end) { s.shutdown_end = std::move(end); });
  }

  // Wait for the first of: the shutdown operation ends, or a task ends.
  std::optional<Error> cause;
  for (;;) {
    std::uint64_t seen = 0;
    bool decided = false;
    {
      std::lock_guard lock(state->mu);
      if (!state->finished.empty()) {
        TaskEnd end = std::move(state->finished.front());
        state->finished.pop_front();
        cause = end.how == TaskEnd::How::Ok ? unexpected_exit() : std::move(end.error);
        decided = true;
      } else if (state->shutdown_end) {
        if (state->shutdown_end->how != TaskEnd::How::Ok) cause = state->shutdown_end->error;
        decided = true;
      } else if (state->running.empty()) {
        cause = unexpected_exit();
        decided = true;
      }
      if (decided && !state->shutdown_end) state->shutdown_op->abort();
      seen = state->version_locked();
    }
    if (decided) break;
    co_await state->wait_change(seen);
  }

  // The caller's step, then the flag.
  if (step) step();
  set.flag_.set(true);

  // Every remaining task, within the grace; the last error seen wins.
  const qel::clock::Clock& clock = *timings.clock;
  const auto grace_end = deadline_after(clock, timings.grace);
  std::optional<Error> join_error;
  bool forced = false;
  for (;;) {
    bool all_ended = false;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(state->mu);
      seen = state->version_locked();
      while (!state->finished.empty()) {
        TaskEnd end = std::move(state->finished.front());
        state->finished.pop_front();
        if (end.how != TaskEnd::How::Ok) join_error = std::move(end.error);
      }
      all_ended = state->running.empty();
      if (!all_ended && clock.steady_now() >= grace_end) {
        forced = true;
        for (const auto& [id, handle] : state->running) handle.abort();
      }
    }
    if (all_ended || forced) break;
    co_await wait_end_or_slice(set.tasks_, seen, clock, grace_end);
  }

  if (forced) {
    // Past the grace: the aborted tasks get a bounded wait, results ignored.
    const auto abort_end = deadline_after(clock, timings.abort_wait);
    for (;;) {
      bool all_ended = false;
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(state->mu);
        seen = state->version_locked();
        state->finished.clear();
        all_ended = state->running.empty();
      }
      if (all_ended || clock.steady_now() >= abort_end) break;
      co_await wait_end_or_slice(set.tasks_, seen, clock, abort_end);
    }
    QEL_LOG(qel_logging::Level::Error, "process.shutdown_forced");
    result = std::unexpected(Error::from_io_category(
        qel_error::IoCategory::TimedOut, "service shutdown exceeded deadline; tasks aborted"));
  } else if (join_error) {
    // A failure while stopping outweighs the cause.
    result = std::unexpected(std::move(*join_error));
  } else {
    QEL_LOG(qel_logging::Level::Info, "services.stopped");
    if (cause) result = std::unexpected(std::move(*cause));
  }
  co_return result;
}

namespace {

asio::awaitable<qel_error::Result<void>> first_signal(SignalListener listener) {
  co_await listener.wait();
  co_return qel_error::Result<void>{};
}

}  // namespace

asio::awaitable<qel_error::Result<void>> Services::run(Services set, ShutdownTimings timings) {
  qel_error::Result<void> result;
  auto listener = SignalListener::listen({SIGTERM});
  if (listener) {
    result =
        co_await run_with_shutdown(std::move(set), first_signal(std::move(*listener)), {}, timings);
  } else {
    result = std::unexpected(std::move(listener).error());
  }
  co_return result;
}

}  // namespace qel::runtime
