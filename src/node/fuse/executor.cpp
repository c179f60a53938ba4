#include "src/node/fuse/executor.h"

#include <pthread.h>

#include <string>
#include <utility>

namespace qel::node::fuse {

ThreadExecutor::ThreadExecutor(std::size_t threads, std::shared_ptr<const qel::clock::Clock> clock)
    : clock_(std::move(clock)) {
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { loop(); });
    std::string name = "qel-exec-" + std::to_string(i);
    pthread_setname_np(threads_.back().native_handle(), name.substr(0, 15).c_str());
  }
}

ThreadExecutor::~ThreadExecutor() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadExecutor::post(std::function<void()> fn) {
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
