#pragma once
// The asynchronous load of committed versions, apart from the backend's
// header so that its includers need no Asio.

#include <asio/awaitable.hpp>
#include <chrono>

#include "src/node/vfs/dfs/read/read.h"

namespace qel::node::vfs::dfs::read_path {

struct AsyncVersions {
  // The committed version `record`'s head names, as
  // `Component::readonly_version_for_inode` gives it: one load per
  // version at a time (waiters re-check the cache), by a task that admits
  // the version even when its waiter gave up. Every wait ends by
  // `deadline`; `fs` must outlive the coroutine.
  static asio::awaitable<Result<version_cache::SharedVersion>> readonly_version(
      context::DfsContext& fs, qel::dfs::InodeRecord record,
      std::chrono::steady_clock::time_point deadline);
};

}  // namespace qel::node::vfs::dfs::read_path
