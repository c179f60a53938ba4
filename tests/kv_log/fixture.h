#pragma once
// What the key-value log test files share: the runtime, the servers of the
// program (started on first use, stopped at exit) and log settings on them.

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <string>

#include "src/meta/store/etcd_log/etcd_log.h"
#include "tests/kv_log/servers.h"

namespace qel::meta::store::kv_log::testing {

asio::thread_pool& pool();

template <typename T>
T run(asio::awaitable<T> a) {
  return asio::co_spawn(pool(), std::move(a), asio::use_future).get();
}

RedisServer& redis();
EtcdServer& etcd();
std::string unique_prefix();
etcd_log::EtcdLogSettings etcd_settings(const std::string& prefix);

}  // namespace qel::meta::store::kv_log::testing
