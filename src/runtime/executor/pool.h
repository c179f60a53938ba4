#pragma once
// A small thread pool that runs awaitables to their end for synchronous
// callers (tests, benchmarks): the caller's thread waits, the pool's threads
// run the work. The spawning lives in the .cpp, so that includers see only
// the awaitable type.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "src/runtime/executor/executor.h"

namespace asio {
class thread_pool;
}

namespace qel::runtime {

class AwaitPool {
 public:
  explicit AwaitPool(std::size_t threads);
  // Stops the pool and joins its threads; work not yet ended is destroyed.
  ~AwaitPool();
  AwaitPool(const AwaitPool&) = delete;
  AwaitPool& operator=(const AwaitPool&) = delete;

  // Runs `a` on the pool and waits for its value (rethrows its exception).
  template <class T>
  T run(asio::awaitable<T> a) {
    std::optional<T> out;
    run_void(store_into(std::move(a), &out));
    return std::move(*out);
  }
  void run(asio::awaitable<void> a) { run_void(std::move(a)); }

  // Starts `a` on the pool; the future gives its value or its exception.
  template <class T>
  std::future<T> start(asio::awaitable<T> a) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    start_void(fulfil(std::move(a), std::move(promise)));
    return future;
  }

  Executor executor() const;
  asio::thread_pool& pool() { return *pool_; }

 private:
  template <class T>
  static asio::awaitable<void> store_into(asio::awaitable<T> a, std::optional<T>* out) {
    out->emplace(co_await std::move(a));
  }
  template <class T>
  static asio::awaitable<void> fulfil(asio::awaitable<T> a, std::shared_ptr<std::promise<T>> p) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(a);
        p->set_value();
      } else {
        p->set_value(co_await std::move(a));
      }
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  }
  void run_void(asio::awaitable<void> a);
  void start_void(asio::awaitable<void> a);

  std::unique_ptr<asio::thread_pool> pool_;
};

}  // namespace qel::runtime
