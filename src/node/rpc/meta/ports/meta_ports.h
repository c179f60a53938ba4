#pragma once
// The node's replication, repair and GC ports over its one DfsMeta client:
// placement snapshots (the last one cached), replication task claims and
// reports, corruption reports, and GC references and collection. Each
// operation is one blocking call in the client's frame (refused on a thread
// that drives the runtime); nothing but the placement cache is kept.

#include <memory>
#include <mutex>
#include <string>

#include "lib/clock/clock.h"
#include "src/node/fault/repair.h"
#include "src/node/gc/references.h"
#include "src/node/replication/plan.h"

namespace qel::node::rpc::meta::dfs {
class GrpcDfsMeta;
}

namespace qel::node::rpc::meta::ports {

class MetaPorts final : public qel::node::replication::PlacementProvider,
                        public qel::node::gc::GcControl,
                        public qel::node::fault::repair::ReplicationTaskAuthority {
 public:
  // `node_id` and `session_id` are this node's, as the GC requests carry them.
  MetaPorts(std::shared_ptr<dfs::GrpcDfsMeta> client, std::string node_id, std::string session_id,
            std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  template <class T>
  using Result = qel_error::Result<T>;
  using Status = qel_error::Status;
  using Snapshot = std::shared_ptr<const qel::node::replication::PlacementSnapshot>;

  Result<Snapshot> snapshot() override;
  Result<Snapshot> refresh(std::uint64_t minimum_revision) override;

  Status retain(const std::string& reference_id, const std::string& inode_id,
                const std::optional<std::string>& version_id) override;
  Status retain_fenced(const std::string& reference_id, const std::string& inode_id,
                       const std::optional<std::string>& version_id) override;
  Status release(const std::vector<std::string>& reference_ids) override;
  Result<qel::node::gc::CollectReply> collect(
      std::uint64_t completed_generation, std::vector<qel::dfs::ChunkObject> inventory) override;
  Result<qel::node::gc::CollectReply> collect_batch(
      std::uint64_t completed_generation, std::vector<qel::dfs::ChunkObject> page) override;

  Status report_corrupt_chunk(qel::dfs::ReportChunkCorruption report) override;
  Result<std::optional<qel::dfs::ReplicationClaim>> claim(
      qel::dfs::ClaimReplicationTask request) override;
  Result<qel::dfs::ReplicationTask> report(qel::dfs::ReportReplicationTask report) override;

 private:
  // Whether a write-generation fence came back.
  Result<bool> update_gc(const std::string& reference_id, const std::string& inode_id,
                         const std::optional<std::string>& version_id, bool fenced);

  std::shared_ptr<dfs::GrpcDfsMeta> client_;
  std::string node_id_;
  std::string session_id_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  std::mutex placement_mu_;
  Snapshot placement_;
};

}  // namespace qel::node::rpc::meta::ports
