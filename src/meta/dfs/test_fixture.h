#pragma once
// A DFS service over a real store on the memory log, with a manual clock and
// a small thread pool that runs the operations, for the service's tests and
// benchmarks.

#include <asio/awaitable.hpp>
#include <future>
#include <memory>

#include "lib/clock/clock.h"
#include "src/meta/dfs/service.h"
#include "src/meta/store/engine/store.h"
#include "src/meta/store/engine/test_support.h"
#include "src/runtime/executor/pool.h"

namespace qel::meta::dfs::testing {

class ServiceFixture {
 public:
  ServiceFixture() {
    store_ = store::engine::Store::open_log_with_options(fx_.memory(1 << 22, 1 << 24, 1ull << 40),
                                                         std::nullopt,
                                                         store::engine::testing::big_limits())
                 .value();
    clock_ = std::make_shared<clock::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)));
    service_ = std::make_shared<DfsService>(store_, clock_);
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return pool_.run(std::move(a));
  }
  template <class T>
  std::future<T> start(asio::awaitable<T> a) {
    return pool_.start(std::move(a));
  }

  DfsService& svc() { return *service_; }
  std::shared_ptr<DfsService> service() { return service_; }
  std::shared_ptr<store::engine::Store> store() { return store_; }
  clock::ManualClock& clock() { return *clock_; }
  std::shared_ptr<clock::ManualClock> clock_ptr() { return clock_; }
  asio::thread_pool& pool() { return pool_.pool(); }

  // Replaces the service with one over `store` (a wrapper of this store).
  void use_store(std::shared_ptr<store::MetaStore> s) {
    service_ = std::make_shared<DfsService>(std::move(s), clock_);
  }

 private:
  // Destroyed in reverse: the service, then the store, whose commit loop
  // posts completions into the pool, and the pool last.
  qel::runtime::AwaitPool pool_{4};
  store::engine::testing::StoreFixture fx_;
  std::shared_ptr<store::engine::Store> store_;
  std::shared_ptr<clock::ManualClock> clock_;
  std::shared_ptr<DfsService> service_;
};

}  // namespace qel::meta::dfs::testing
