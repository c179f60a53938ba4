#include "src/node/vfs/dfs/write/write_state_async.h"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace qel::node::vfs::dfs::write_state {

asio::awaitable<AsyncTurn::Permit> acquire_async(std::shared_ptr<AsyncTurn> turn) {
  auto executor = co_await asio::this_coro::executor;
  // Kept in a named local: a capturing lambda inside the co_await
  // expression itself is destroyed twice by GCC 12.
  auto initiation = [turn, executor](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    turn->acquire([shared, executor](AsyncTurn::Permit permit) {
      // Resumed on the task's executor, not on the thread that passed the
      // turn on.
      asio::post(executor,
                 [shared, permit = std::move(permit)]() mutable { (*shared)(std::move(permit)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(AsyncTurn::Permit)>(
      initiation, asio::use_awaitable);
}

}  // namespace qel::node::vfs::dfs::write_state
