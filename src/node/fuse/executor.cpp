/*
 * Runs posted tasks on a fixed set of threads from one queue ordered by due time. Each worker
 * takes the earliest task under `mu_`, runs it with the lock dropped, and sleeps on `cv_` until
 * the next one is due or a post wakes it.
 */
#include "src/node/fuse/executor.h"

#include <string>
#include <system_error>
#include <utility>

#include "lib/thread/thread.h"

namespace qel::node::fuse {

ThreadExecutor::ThreadExecutor(std::size_t threads, std::shared_ptr<const qel::clock::Clock> clock)
    : clock_(std::move(clock)) {
  for (std::size_t i = 0; i < threads; ++i) {
    auto started = qel_thread::start("qel-exec-" + std::to_string(i), [this] { loop(); });
    if (!started) {
      // An executor of tests and benches: one short of its threads is a
      // broken machine; the started ones are stopped before the throw.
      stop_and_join();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              started.error().message());
    }
    threads_.push_back(std::move(*started));
  }
}

ThreadExecutor::~ThreadExecutor() { stop_and_join(); }

void ThreadExecutor::stop_and_join() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void ThreadExecutor::post(std::function<void()> fn) {
  // The smallest time point is due at once and sorts ahead of timed tasks; equal keys keep their
  // posting order.
  post_at(std::chrono::steady_clock::time_point::min(), std::move(fn));
}

void ThreadExecutor::post_at(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    tasks_.emplace(when, std::move(fn));
  }
  cv_.notify_one();
}

void ThreadExecutor::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stop_) return;
      cv_.wait(lock);
      continue;
    }
    auto it = tasks_.begin();
    auto now = clock_->steady_now();
    // After a stop, due times are ignored: a task set an hour ahead runs now rather than holding
    // up the join.
    if (it->first > now && !stop_) {
      auto when = it->first;  // the node may go while this thread waits
      cv_.wait_until(lock, when);
      continue;
    }
    auto fn = std::move(it->second);
    tasks_.erase(it);
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace qel::node::fuse
