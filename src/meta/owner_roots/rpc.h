#pragma once
// The qel.meta.v1.OwnerRoots handler: identifies the calling node by its
// certificate, checks the request's required fields and the node ids it
// speaks for, calls the owner roots authority and turns the result into the
// reply. Every operation runs on the given executor and completes its
// one-shot callback from there; a gRPC thread never waits on the store.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lib/clock/clock.h"
#include "src/meta/owner_roots/authority.h"
#include "src/meta/owner_roots/watch_budget.h"
#include "src/meta/rpc/owner_roots_server.h"
#include "src/runtime/executor/executor.h"

namespace qel::meta::owner_roots {

// Whether callers are bound to node ids, and the node of each trusted
// certificate (its exact DER bytes). Read-only after start-up.
struct CallerPolicy {
  bool bind_callers = false;
  std::map<std::string, std::string, std::less<>> trusted_nodes;
};

// A node's current registered session while its lease has not expired.
class NodeLookup {
 public:
  virtual ~NodeLookup() = default;
  virtual Task<std::optional<NodeSession>> lookup_node(std::string node_id) = 0;
};

// NodeLookup over the metadata store.
std::shared_ptr<NodeLookup> store_node_lookup(std::shared_ptr<store::MetaStore> store,
                                              std::shared_ptr<const clock::Clock> clock);

struct OwnerRootsRpcOptions {
  std::shared_ptr<OwnerRootAuthority> authority;
  CallerPolicy callers;
  // The standard budget on `executor` when absent.
  std::shared_ptr<watch::Budget> watch_budget;
  // Absent when the server runs without a store.
  std::shared_ptr<NodeLookup> nodes;
  // The system clock when absent.
  std::shared_ptr<const clock::Clock> clock;
  qel::runtime::Executor executor;
};

namespace v1_rpc = qel_protocol::meta;

class OwnerRootsRpc final : public qel_protocol::meta::owner_roots_server::OwnerRoots,
                            public std::enable_shared_from_this<OwnerRootsRpc> {
 public:
  static std::shared_ptr<OwnerRootsRpc> create(OwnerRootsRpcOptions options);

#define QEL_DECLARE_OWNER_ROOTS_OPERATION(Method, op, Req, Rep)                               \
  void op(v1_rpc::Request<qel::meta::v1::Req> request, v1_rpc::Done<qel::meta::v1::Rep> done) \
      override;
  QEL_OWNER_ROOTS_UNARY_METHODS(QEL_DECLARE_OWNER_ROOTS_OPERATION)
#undef QEL_DECLARE_OWNER_ROOTS_OPERATION
  void watch_root_commands(v1_rpc::Request<qel::meta::v1::WatchRootCommandsRequest> request,
                           v1_rpc::owner_roots_server::StreamDone done) override;

  struct Impl;

 private:
  explicit OwnerRootsRpc(OwnerRootsRpcOptions options);
  OwnerRootsRpcOptions options_;
};

}  // namespace qel::meta::owner_roots
