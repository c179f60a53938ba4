#pragma once
// What the key-value log test files share: the runtime, the servers of the
// program (started on first use, stopped at exit) and log settings on them.

#include <asio/awaitable.hpp>
#include <string>

#include "src/meta/store/etcd_log/etcd_log.h"
#include "src/runtime/executor/pool.h"
#include "tests/kv_log/servers.h"

namespace qel::meta::store::kv_log::testing {

// The runtime of the tests, and its Asio pool for executors.
qel::runtime::AwaitPool& await_pool();
asio::thread_pool& pool();

template <typename T>
T run(asio::awaitable<T> a) {
  return await_pool().run(std::move(a));
}

RedisServer& redis();
EtcdServer& etcd();
std::string unique_prefix();
etcd_log::EtcdLogSettings etcd_settings(const std::string& prefix);

}  // namespace qel::meta::store::kv_log::testing
