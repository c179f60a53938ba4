/*
 * Builds the table of DfsChunks methods, pairing each path with its handler, and wires the
 * handlers to one configuration. The streaming, RDMA and suspect review handlers each get a shared
 * state object, filled in completely before any handler receives it. All three use the same peer
 * authentication, and both replica write paths use the same authorizer. The helpers at the end
 * supply the counters and the authorizer that such a configuration needs.
 */
#include "src/node/rpc/data/dfs_replica_methods.h"

#include "src/node/fault/suspect.h"
#include "src/node/rpc/data/dfs_suspect.h"

namespace qel::node::rpc::data::dfs_replica_methods {

namespace {
// Applies only when the configuration brings no take_read_slot of its own.
constexpr std::size_t kReadSlots = 8;

// Adapts the receive path's counter interface to the node's metrics, fixing the "replica" label so
// that callers pass only an outcome or a byte count.
class PayloadCounters final : public dfs_replica::ReplicaCounters {
 public:
  explicit PayloadCounters(qel::node::metrics::DfsPayloadMetrics m) : m_(std::move(m)) {}
  void admission(std::string_view outcome) override {
    m_.admissions.with_labels({"replica", outcome}).inc(1);
  }
  void received(std::uint64_t bytes) override { m_.record("grpc", "recv", "replica", bytes); }

 private:
  qel::node::metrics::DfsPayloadMetrics m_;
};
std::string path(const char* method) {
  return std::string("/qel.node.data.v1.DfsChunks/") + method;
}
}  // namespace

std::vector<Method> replica_methods(ReplicaMethodsConfig c, qel::node::runtime::Handle runtime) {
  auto receiver = std::make_shared<dfs_replica::ReplicaReceiver>();
  receiver->store = c.store;
  receiver->authenticate = c.authenticate;
  receiver->authorizer = c.replica_authorizer;
  receiver->plane = c.replica_plane;
  // The pool is created here, so the limit of 8 holds per call of replica_methods; a second call
  // would get its own 8 permits.
  receiver->slots = dfs_slots::Slots::create(dfs_replica::kReplicaSlots, c.clock);
  receiver->admission_wait = c.replica_admission_wait;
  receiver->counters = c.counters;
  receiver->clock = c.clock;

  auto rdma = std::make_shared<dfs_rdma::RdmaMethods>();
  rdma->authenticate = c.authenticate;
  rdma->replica_authorizer = c.replica_authorizer;
  rdma->read_authority = c.read_authority;
  rdma->take_read_slot = c.take_read_slot;
  if (!rdma->take_read_slot) {
    auto own = dfs_slots::Slots::create(kReadSlots, c.clock);
    // Capturing the pointer by value keeps the pool alive as long as the function.
    rdma->take_read_slot = [own] { return own->try_take(); };
  }
  rdma->close_session = c.close_session;

  auto reviews = std::make_shared<dfs_suspect::SuspectReviews>();
  reviews->store = c.store;
  reviews->authenticate = c.authenticate;
  reviews->gate = std::make_shared<qel::node::fault::suspect::SuspectReviewGate>(c.clock);

  std::vector<Method> out;
  out.push_back({path("PutReplicaStream"), dfs_replica::put_replica_stream(receiver, runtime)});
  out.push_back({path("PutReplicaRdma"), dfs_rdma::put_replica_rdma(rdma)});
  out.push_back({path("ConfirmReplica"), dfs_rdma::confirm_replica()});
  out.push_back({path("NegotiateRdma"), dfs_rdma::negotiate_rdma(rdma, runtime)});
  out.push_back({path("CloseRdma"), dfs_rdma::close_rdma(rdma)});
  out.push_back({path("ReadRangesRdma"), dfs_rdma::read_ranges_rdma(rdma)});
  out.push_back({path("ReviewSuspectChunk"), dfs_suspect::review_suspect_chunk(reviews, runtime)});
  return out;
}

std::shared_ptr<dfs_replica::ReplicaCounters> replica_counters(
    qel::node::metrics::DfsPayloadMetrics metrics) {
  return std::make_shared<PayloadCounters>(std::move(metrics));
}

std::shared_ptr<dfs_replica_authz::DfsReplicaAuthorizer> make_replica_authorizer(
    std::string node_id, std::shared_ptr<qel::node::rpc::meta::dfs::GrpcDfsMeta> meta,
    std::uint64_t node_epoch) {
  // Without a metadata client there is nothing to validate a write against, so the node gets an
  // authorizer that refuses them all instead of one holding a null client.
  if (!meta) return std::make_shared<dfs_replica_authz::DenyDfsReplicaAuthorizer>();
  return std::make_shared<dfs_replica_authz::MetaReplicaAuthorizer>(std::move(node_id),
                                                                    std::move(meta), node_epoch);
}

}  // namespace qel::node::rpc::data::dfs_replica_methods
