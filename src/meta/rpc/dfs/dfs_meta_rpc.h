#pragma once
// The DfsMeta service of the metadata server: each method authenticates the
// calling node, checks the caller id, the required fields and parts of its
// request, converts it to DFS records and runs the DFS service operation,
// answering the reply or the error's status. An operation runs on the gRPC
// thread until it first waits, and on the runtime after that.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/dfs/gc_fence.h"
#include "src/meta/dfs/service.h"
#include "src/meta/rpc/caller.h"
#include "src/meta/rpc/dfs/dfs_meta_service.h"
#include "src/meta/rpc/dfs_meta_server.h"
#include "src/runtime/executor/executor.h"

namespace qel::meta::dfs::gc {
class GcService;
}
namespace qel::meta::dfs::repair {
class RepairService;
}

namespace qel::meta::rpc {

// The node id of the calling peer under mutual TLS, none without it.
[[nodiscard]] qel_error::Result<std::optional<std::string>> authenticated_node(
    const NodeIdentityPolicy& policy, const qel_protocol::meta::Extensions* extensions);
// Both: the authenticated node (none without mutual TLS) must be named by
// `caller_id`.
[[nodiscard]] qel_error::Status checked_caller(const NodeIdentityPolicy& policy,
                                               const qel_protocol::meta::Extensions* extensions,
                                               std::string_view caller_id);
[[nodiscard]] qel_error::Status require_text(std::string_view value, std::string_view field);

// The write-generation fence of a commit: the only kind, with its flag set;
// anything else is "invalid GC fence" (CLIENT_ARGUMENT_INVALID).
[[nodiscard]] qel_error::Result<qel::dfs::gc::GcFence> gc_fence_from_wire(
    const qel::meta::v1::DfsGcFence& fence);

// The GC service of `service`, none without one.
std::shared_ptr<dfs::gc::GcService> make_gc_service(
    const std::shared_ptr<dfs::DfsService>& service);
// The repair service of `service` over the write authority's placement
// builder, counting its patrol in `gc`'s metrics; none without a service.
std::shared_ptr<dfs::repair::RepairService> make_repair_service(
    const std::shared_ptr<dfs::DfsService>& service, const std::shared_ptr<dfs::gc::GcService>& gc);

class DfsMetaRpc final : public qel_protocol::meta::dfs_meta_server::DfsMeta {
 public:
  // `service` is null when the server runs without a metadata store.
  // Operations start on the calling thread and go on on `executor` once
  // they wait; `done` is completed from either.
  DfsMetaRpc(std::shared_ptr<dfs::DfsService> service, NodeIdentityPolicy identity,
             qel::runtime::Executor executor);

  // Called once for every committed file version (the server counts it in
  // its foundation request counter). Set before serving.
  void set_commit_observer(std::function<void()> observer) {
    commit_observer_ = std::move(observer);
  }
  // Called once for every request of a counted operation whose service
  // operation ran ("dfs_get_xattr"), with whether it answered. Set before
  // serving.
  void set_request_observer(std::function<void(std::string_view operation, bool ok)> observer) {
    request_observer_ = std::move(observer);
  }

  // Every method of the table: the spawning operation (dfs_meta_rpc.cpp)
  // and its body, the request checks and the domain call (dfs_meta_rpc.cpp;
  // garbage collection and repair in dfs_meta_rpc_gc.cpp).
#define QEL_DECLARE_SERVED(Method, op, Req, Rep)                             \
  void op(qel_protocol::meta::Request<qel::meta::v1::Req> request,           \
          qel_protocol::meta::Done<qel::meta::v1::Rep> done) override;       \
  asio::awaitable<qel_protocol::meta::Outcome<qel::meta::v1::Rep>> run_##op( \
      qel_protocol::meta::Request<qel::meta::v1::Req> request);
  QEL_DFS_META_METHODS(QEL_DECLARE_SERVED)
#undef QEL_DECLARE_SERVED

  // The GC service over the DFS service (null without a store); the server
  // start-up registers its metrics.
  const std::shared_ptr<dfs::gc::GcService>& gc() const { return gc_; }

 private:
  std::shared_ptr<dfs::DfsService> service_;
  std::shared_ptr<dfs::gc::GcService> gc_ = make_gc_service(service_);
  std::shared_ptr<dfs::repair::RepairService> repair_ = make_repair_service(service_, gc_);
  NodeIdentityPolicy identity_;
  qel::runtime::Executor executor_;
  std::function<void()> commit_observer_;
  std::function<void(std::string_view, bool)> request_observer_;
};

}  // namespace qel::meta::rpc
