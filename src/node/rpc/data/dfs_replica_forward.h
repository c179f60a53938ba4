#pragma once
// The receiving side's forward to the next member of a replica chain: one
// PutReplicaStream call over the node's mutual-TLS transport to the
// member's data endpoint, the header for its position and the same bytes
// in 64 KiB frames, and the member's acknowledgements back. Channels are
// kept per endpoint.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/transport/security_manager.h"
#include "src/node/replication/plan.h"

namespace qel::node::rpc::data::dfs_replica_forward {

class GrpcForwardPlane final : public qel::node::replication::ReplicaDataPlane {
 public:
  // `transfer_timeout` bounds one whole forward (dial, stream, reply).
  GrpcForwardPlane(qel_transport::grpc::security::SecurityManager security,
                   std::chrono::nanoseconds transfer_timeout,
                   std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  Mode mode() const override { return Mode::Grpc; }
  qel_error::Status prepare_peer(const qel::node::replication::ReplicaPeerOp& op) override;
  // Blocks for the whole call: blocking-pool threads only.
  qel_error::Result<std::vector<qel::dfs::ReplicaAck>> put_peer_replica(
      const qel::node::replication::ReplicaPeerOp& op,
      const qel::node::chunk::staged::StagedChunk& chunk) override;

 private:
  qel_error::Result<std::shared_ptr<qel_transport::grpc::security::Channel>> channel_for(
      const std::string& endpoint);

  const qel_transport::grpc::security::SecurityManager security_;
  const std::chrono::nanoseconds transfer_timeout_;
  const std::shared_ptr<const qel::clock::Clock> clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<qel_transport::grpc::security::Channel>> channels_;
};

}  // namespace qel::node::rpc::data::dfs_replica_forward
