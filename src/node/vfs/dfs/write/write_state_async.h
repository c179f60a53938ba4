#pragma once
// Taking an inode's asynchronous turn from a coroutine: the task waits
// without holding a thread and resumes on its own executor.

#include <asio/awaitable.hpp>
#include <memory>

#include "src/node/vfs/dfs/write/write_state.h"

namespace qel::node::vfs::dfs::write_state {

// The turn, once it is this task's. The turn is never abandoned: a task
// that is destroyed before it resumes passes the turn on.
asio::awaitable<AsyncTurn::Permit> acquire_async(std::shared_ptr<AsyncTurn> turn);

}  // namespace qel::node::vfs::dfs::write_state
