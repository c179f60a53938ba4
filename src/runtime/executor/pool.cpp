/*
 * Bridges blocking callers and coroutines by spawning awaitables on an owned Asio thread pool.
 */
#include "src/runtime/executor/pool.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "src/runtime/executor/executor_asio.h"

namespace qel::runtime {

AwaitPool::AwaitPool(std::size_t threads) : pool_(std::make_unique<asio::thread_pool>(threads)) {}

AwaitPool::~AwaitPool() = default;

void AwaitPool::run_void(asio::awaitable<void> a) {
  // Blocking in get() keeps the caller's frame alive while store_into writes through its pointer.
  // Calling this from the pool's only thread would deadlock.
  asio::co_spawn(*pool_, std::move(a), asio::use_future).get();
}

void AwaitPool::start_void(asio::awaitable<void> a) {
  // The awaitable given here catches its own exceptions.
  asio::co_spawn(*pool_, std::move(a), asio::detached);
}

Executor AwaitPool::executor() const { return wrap(pool_->get_executor()); }

}  // namespace qel::runtime
