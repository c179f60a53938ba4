#pragma once
// The shared state of the running metadata server and its Meta service:
// built once at start-up, read-only afterwards and shared by the gRPC
// adapters and the REST router. `Meta::ping`, `Meta::register_node` and
// `Meta::lookup_node` do the work of the Meta service; `MetaRpc` is its
// thin adapter (caller check, request checks, reply).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "lib/metrics/metrics.h"
#include "src/meta/dfs/service.h"
#include "src/meta/rpc/meta_server.h"
#include "src/meta/server/identity.h"
#include "src/meta/store/model/records.h"
#include "src/meta/store/model/request_key.h"
#include "src/runtime/executor/executor.h"

namespace qel::meta::store {
class MetaStore;
}
namespace qel::meta::owner_roots {
class OwnerRootAuthority;
}

namespace qel::meta::server {

template <class T>
using Task = asio::awaitable<qel_error::Result<T>>;

// The Node-Meta protocol version this server speaks.
inline constexpr std::uint32_t kNodeMetaProtocol = 7;

class Meta {
 public:
  std::string instance_id;
  // Absent when no store was opened.
  std::shared_ptr<store::MetaStore> store;
  std::shared_ptr<dfs::DfsService> dfs;
  std::shared_ptr<owner_roots::OwnerRootAuthority> owner_roots;
  NodeIdentity identity;
  qel_metrics::Registry registry;
  // qel_requests_total{component, operation, result}.
  qel_metrics::CounterFamily requests_total;
  std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock();
  // The current GC generation age gauge (0 without a DFS service).
  std::function<std::int64_t()> gc_generation_age;

  // "pong from <instance>", or "node_id exceeds 128 bytes" for a caller
  // text above 128 bytes; counts the call either way.
  qel_error::Result<std::string> ping(std::string_view caller) const;
  // The registered (or replayed) session.
  Task<store::model::NodeSession> register_node(store::model::RequestKey key,
                                                store::model::NodeSessionLease session) const;
  // The node's live session, or nothing when absent or expired.
  Task<std::optional<store::model::NodeSession>> lookup_node(std::string node_id) const;
};

// The Meta service adapter. Every call runs on `executor` and completes
// its callback from there.
class MetaRpc final : public qel_protocol::meta::meta_server::Meta,
                      public std::enable_shared_from_this<MetaRpc> {
 public:
  MetaRpc(std::shared_ptr<const server::Meta> meta, qel::runtime::Executor executor)
      : meta_(std::move(meta)), executor_(std::move(executor)) {}

#define QEL_DECLARE_META_OPERATION(Method, op, Req, Rep)                     \
  void op(qel_protocol::meta::Request<qel::meta::v1::Req> request,           \
          qel_protocol::meta::Done<qel::meta::v1::Rep> done) override;       \
  asio::awaitable<qel_protocol::meta::Outcome<qel::meta::v1::Rep>> run_##op( \
      qel_protocol::meta::Request<qel::meta::v1::Req> request);
  QEL_META_METHODS(QEL_DECLARE_META_OPERATION)
#undef QEL_DECLARE_META_OPERATION

 private:
  std::shared_ptr<const server::Meta> meta_;
  qel::runtime::Executor executor_;
};

}  // namespace qel::meta::server
