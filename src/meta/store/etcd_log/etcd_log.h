#pragma once
// The metadata log on an etcd v3 cluster.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/journal/meta_log.h"

namespace qel::meta::store::etcd_log {

inline constexpr std::uint64_t kEtcdCheckpointLimit = 536870912;

struct EtcdLogSettings {
  // `meta_etcd_endpoints`, in their configured order.
  std::vector<std::string> endpoints;
  std::string prefix;
  // `meta_etcd_max_request_bytes`.
  std::uint64_t max_request = 0;
  std::uint64_t record_max = 0;
  std::uint64_t batch_max = 0;
  std::uint64_t wal_max = 0;
  // Deadline of every service call of the log; the default is the product's.
  std::chrono::steady_clock::duration call_deadline = std::chrono::seconds(30);
};

// Checks the request size, builds the clients, warns when the cluster's
// quota is too small or unknown ("meta.log.etcd_quota_low",
// "meta.log.etcd_quota_unknown") and opens the log. Runs on `executor`
// (the runtime).
asio::awaitable<qel_error::Result<std::shared_ptr<journal::MetaLog>>> open_etcd(
    asio::any_io_executor executor, EtcdLogSettings settings);

}  // namespace qel::meta::store::etcd_log
