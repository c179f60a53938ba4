#pragma once
// The narrow handle of an asynchronous runtime that a mount needs: run a task
// soon, or at an instant of the monotonic clock. Tasks must not block. The
// node adapts its runtime to it; ThreadExecutor serves tests and benches.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/clock/clock.h"

namespace qel::node::fuse {

class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::function<void()> fn) = 0;
  virtual void post_at(std::chrono::steady_clock::time_point when, std::function<void()> fn) = 0;
  // Runs a task that may block (a synchronous backend call) where it holds
  // no task thread up; false when it cannot be run (`fn` is dropped unrun).
  // Default: posted, for executors whose threads may block.
  virtual bool post_blocking(std::function<void()> fn) {
    post(std::move(fn));
    return true;
  }
  // Whether the calling thread runs this executor's tasks (and so must not
  // block). Default: no thread of the caller's is one.
  virtual bool runs_tasks_here() const { return false; }
};

// A few threads with a timer queue. Tasks still queued at destruction run.
// Throws std::system_error when a thread cannot start.
class ThreadExecutor final : public Executor {
 public:
  // Due times are compared with `clock`'s monotonic reading.
  explicit ThreadExecutor(std::size_t threads, std::shared_ptr<const qel::clock::Clock> clock =
                                                   qel::clock::system_clock());
  ~ThreadExecutor() override;
  void post(std::function<void()> fn) override;
  void post_at(std::chrono::steady_clock::time_point when, std::function<void()> fn) override;

 private:
  void loop();
  void stop_and_join();
  std::shared_ptr<const qel::clock::Clock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qel::node::fuse
