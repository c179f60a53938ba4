#pragma once
// A bounded multi-producer queue that can be closed. Producers wait while it
// is full; once closed, pushes are refused and the consumer drains what is
// left before it sees the end.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace qel::meta::store::sync {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits for room. When the queue is closed the item is left in `item`
  // untouched and false is returned.
  [[nodiscard]] bool push(T& item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  enum class PopStatus { Item, TimedOut, Closed };

  // Waits until an item arrives, the deadline passes, or the queue is
  // closed and empty.
  [[nodiscard]] PopStatus pop_until(std::chrono::steady_clock::time_point deadline,
                                    std::optional<T>& out) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!items_.empty()) {
        out.emplace(std::move(items_.front()));
        items_.pop_front();
        not_full_.notify_one();
        return PopStatus::Item;
      }
      if (closed_) return PopStatus::Closed;
      if (not_empty_.wait_until(lock, deadline) == std::cv_status::timeout && items_.empty() &&
          !closed_) {
        return PopStatus::TimedOut;
      }
    }
  }

  // Moves up to `max` queued items to the end of `out` under one lock;
  // returns how many.
  std::size_t pop_ready(std::size_t max, std::deque<T>& out) {
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      while (n < max && !items_.empty()) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
        ++n;
      }
    }
    if (n > 0) not_full_.notify_all();
    return n;
  }

  // Waits at most `d` for an item, or until the queue is closed and empty.
  [[nodiscard]] PopStatus pop_for(std::chrono::nanoseconds d, std::optional<T>& out) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, d, [&] { return closed_ || !items_.empty(); });
    if (!items_.empty()) {
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      not_full_.notify_one();
      return PopStatus::Item;
    }
    return closed_ ? PopStatus::Closed : PopStatus::TimedOut;
  }

  [[nodiscard]] std::optional<T> try_pop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return out;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  // Closes and hands back every item still queued.
  std::deque<T> close_and_drain() {
    std::deque<T> rest;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      rest.swap(items_);
    }
    not_full_.notify_all();
    not_empty_.notify_all();
    return rest;
  }

  [[nodiscard]] bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace qel::meta::store::sync
