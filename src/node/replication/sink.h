#pragma once
// The node's chunk sink for DFS without an external store: every sealed
// chunk of an upload is made durable on the nodes the placement names
// (locally first when this node leads the group, then along the replica
// chain), and one receipt per chunk is returned.
//
// put_chunks blocks its (blocking-pool) thread for the whole fan-out; the
// sink itself is stateless and shared.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/node/chunk/staged.h"
#include "src/node/replication/plan.h"

namespace qel::node::replication {

class DfsChunkSink final : public qel::node::chunk::staged::ChunkSink {
 public:
  DfsChunkSink(std::string node_id, std::uint64_t node_epoch,
               std::shared_ptr<qel::node::chunk::LocalChunkStore> store,
               std::shared_ptr<PlacementProvider> placement,
               std::shared_ptr<ReplicaDataPlane> data_plane);

  Result<std::vector<qel::node::chunk::staged::StoredChunk>> put_chunks(
      std::vector<StagedChunk> chunks) override;
  // The reservation of one unpublished write descriptor (base 0).
  Result<std::uint64_t> descriptor_reservation_bytes(std::string_view write_generation) override;
  Result<std::size_t> read_uploaded_at(const qel::dfs::ChunkReceipt& receipt, std::uint64_t offset,
                                       std::span<std::uint8_t> out) override;
  // The local store's file system, when the placement keeps one copy of
  // every chunk on exactly this node's device; refused otherwise.
  Result<qel::node::chunk::staged::StorageCapacity> capacity() override;

  // 8 × the largest group cost + 8192, a group costing base + 408 + its id
  // size plus, per target, base + 312 + its node and device id sizes.
  static Result<std::uint64_t> reservation_bytes(const PlacementSnapshot& snapshot,
                                                 std::uint64_t base);

 private:
  using Stored = qel::node::chunk::staged::StoredChunk;
  Result<std::vector<Stored>> put_local_r1(const std::vector<StagedChunk>& chunks,
                                           const PlacementSnapshot& snapshot);
  Result<std::vector<Stored>> put_replicated(const std::vector<StagedChunk>& chunks,
                                             std::uint64_t cached_revision);
  Result<Stored> replace_failed(const StagedChunk& chunk, const ReplicationPlan& failed,
                                const PlacementSnapshot& snapshot, qel_error::Error first_error);
  Stored receipt_of(const StagedChunk& chunk, const ReplicationPlan& plan,
                    std::vector<qel::dfs::ReplicaAck> acks) const;

  std::string node_id_;
  std::uint64_t node_epoch_ = 0;
  std::shared_ptr<qel::node::chunk::LocalChunkStore> store_;
  std::shared_ptr<PlacementProvider> placement_;
  ReplicaChain chain_;
};

}  // namespace qel::node::replication
