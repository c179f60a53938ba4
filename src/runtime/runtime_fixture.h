#pragma once
// Test support: a small multi-threaded runtime, standard-error capture and
// the names of the process's threads.

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qel::runtime::testing {

class TestRuntime {
 public:
  explicit TestRuntime(int threads = 3);
  ~TestRuntime();

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `a` on the runtime and waits for its value (rethrows its exception).
  template <typename T>
  T block_on(asio::awaitable<T> a) {
    std::promise<T> done;
    auto future = done.get_future();
    asio::co_spawn(io_, std::move(a), [&done](std::exception_ptr e, T value) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(value));
      }
    });
    return future.get();
  }
  void block_on(asio::awaitable<void> a);

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Sends what the process writes to standard error into a temporary file.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  // Restores standard error and returns what was written meanwhile.
  std::string finish();

 private:
  int saved_ = -1;
  int file_ = -1;
};

// Names of the process's threads (as the kernel keeps them, 15 bytes).
std::vector<std::string> thread_names();
int count_threads_named(const std::string& name);
// The count of threads named `name` once it equals `expected`, waiting up to
// a second: a joined thread can stay listed by the kernel for a moment.
int settled_threads_named(const std::string& name, int expected);

}  // namespace qel::runtime::testing
