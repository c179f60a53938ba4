#pragma once
// Replication of sealed chunks: the plan that turns a placement snapshot (or
// a receiver's replica-write grant) into the ordered targets of one chunk,
// the operation one chain member sees, and the writer side of the chain.
// The placement and the transport to peers are reached through the two
// ports below.
//
// Plans and operations are plain values owned by one call. Everything here
// is synchronous: callers on the runtime run it on the blocking pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/copy.h"
#include "src/dfs/grant_records.h"
#include "src/dfs/placement.h"
#include "src/dfs/policy.h"
#include "src/node/chunk/staged.h"

namespace qel::node::chunk {
class LocalChunkStore;
}

namespace qel::node::replication {

template <class T>
using Result = qel_error::Result<T>;
using Status = qel_error::Status;
using qel::node::chunk::staged::StagedChunk;

// Where new chunks may be replicated, as of `revision`, with the copy
// requirements the metadata server fixed for the file system.
struct PlacementSnapshot {
  std::uint64_t revision = 0;
  qel::dfs::ReplicationConfig replication;
  qel::dfs::ReplicaFailureConfig failure;
  std::vector<qel::dfs::ReplicaGroup> groups;
};

// The current placement. Both operations block on the metadata server when
// they fetch; any thread may call them.
class PlacementProvider {
 public:
  virtual ~PlacementProvider() = default;
  // The current snapshot (may be cached, however old).
  [[nodiscard]] virtual Result<std::shared_ptr<const PlacementSnapshot>> snapshot() = 0;
  // A snapshot of at least `minimum_revision`, made the current one.
  [[nodiscard]] virtual Result<std::shared_ptr<const PlacementSnapshot>> refresh(
      std::uint64_t minimum_revision) = 0;
};

struct ReplicaPeerOp;

// The transport to peers. Blocking; any number of calls at once.
class ReplicaDataPlane {
 public:
  enum class Mode : std::uint8_t { Grpc, Rdma };
  virtual ~ReplicaDataPlane() = default;
  virtual Mode mode() const = 0;
  // Checks the operation's shape and readies its receiver; nothing is sent.
  [[nodiscard]] virtual Status prepare_peer(const ReplicaPeerOp& op) = 0;
  // Sends the chunk to the operation's receiver, which persists it and
  // forwards it along the synchronous tail; the acknowledgements of the
  // receiver and its tail, in target order, checked with validate_peer_acks.
  [[nodiscard]] virtual Result<std::vector<qel::dfs::ReplicaAck>> put_peer_replica(
      const ReplicaPeerOp& op, const StagedChunk& chunk) = 0;
};

struct ReplicationPlan {
  std::optional<std::uint16_t> degraded_minimum;
  std::uint16_t sync_required_copies = 0;
  std::uint16_t min_distinct_nodes = 0;
  std::uint16_t min_distinct_failure_domains = 0;
  bool local_required = false;
  std::string chunk_id;
  std::string replica_group_id;
  std::vector<qel::dfs::ReplicaTarget> targets;
  std::uint64_t placement_revision = 0;
  std::uint64_t placement_epoch = 0;
  qel::dfs::LocalCopyPolicy local_copy = qel::dfs::LocalCopyPolicy::Required;
  qel::dfs::ReplicationConfig replication;

  friend bool operator==(const ReplicationPlan&, const ReplicationPlan&) = default;
  // Equal in every field but the chunk id.
  bool same_but_chunk(const ReplicationPlan& other) const;

  // The group chosen by hashing the chunk id over the snapshot's groups.
  static Result<ReplicationPlan> derive(const StagedChunk& chunk,
                                        const PlacementSnapshot& snapshot);
  static Result<ReplicationPlan> from_group(const StagedChunk& chunk,
                                            const PlacementSnapshot& snapshot,
                                            const qel::dfs::ReplicaGroup& group);
  // Built from plain parts (a grant or a claim).
  static ReplicationPlan from_parts(std::string chunk_id, const qel::dfs::ReplicaGroup& group,
                                    std::uint64_t placement_revision,
                                    const qel::dfs::ReplicationConfig& replication,
                                    const qel::dfs::ReplicaFailureConfig& failure);

  // How many leading targets must acknowledge synchronously.
  Result<std::uint16_t> sync_target_count() const;
  // Distinct nodes, and the writer first when the local copy is required;
  // the synchronous count.
  Result<std::uint16_t> validate_initiator(const std::string& writer_node_id) const;
};

// The plans that equal one another apart from the chunk id.
struct ReplicationPlanGroup {
  ReplicationPlan plan;
  std::vector<std::size_t> indices;
};
std::vector<ReplicationPlanGroup> group_plans(const std::vector<ReplicationPlan>& plans);

// The replication config rules every snapshot, grant and claim must meet.
bool valid_replication_config(const qel::dfs::ReplicationConfig& config);

// A NODE_STORAGE_INVALID refusal with `message`.
std::unexpected<qel_error::Error> storage_invalid(std::string message);

// One chain member's view of a replica write.
struct ReplicaPeerOp {
  std::string chunk_id;
  std::string replica_group_id;
  std::string initiator_node_id;
  std::vector<qel::dfs::ReplicaTarget> ordered_targets;
  qel::dfs::ReplicaTarget receiver;
  std::vector<qel::dfs::ReplicaTarget> sync_tail;
  std::optional<qel::dfs::ReplicationClaim> repair_claim;
  std::uint64_t placement_revision = 0;
  std::uint64_t placement_epoch = 0;
  std::uint64_t initiator_node_epoch = 0;
  std::uint16_t sync_count = 0;
  std::uint16_t target_index = 0;

  friend bool operator==(const ReplicaPeerOp&, const ReplicaPeerOp&) = default;

  // The receiver's operation from its metadata-server grant.
  static Result<ReplicaPeerOp> from_grant(const qel::dfs::ReplicaWriteGrant& grant);
  [[nodiscard]] Status validate_shape() const;
  // `sender` is the node id the transport authenticated.
  [[nodiscard]] Status validate_sender(const std::string& sender) const;
  // The operation for the next synchronous member; none after the last.
  Result<std::optional<ReplicaPeerOp>> next_hop() const;
};

// Acknowledgements gathered for one chunk, and whether the write degraded.
struct Forwarded {
  std::vector<qel::dfs::ReplicaAck> acks;
  bool degraded = false;
};

// The writer side of a chain. Holds shared handles only; usable from many
// threads at once.
class ReplicaChain {
 public:
  ReplicaChain(std::string node_id, std::shared_ptr<qel::node::chunk::LocalChunkStore> store,
               std::shared_ptr<ReplicaDataPlane> data_plane, std::uint64_t node_epoch);

  // The operation for the first remote hop (readied), or none when every
  // synchronous copy is local.
  Result<std::optional<ReplicaPeerOp>> prepare(
      const ReplicationPlan& plan, const std::optional<qel::dfs::ReplicationClaim>& claim) const;
  Result<Forwarded> forward(const ReplicationPlan& plan, const std::optional<ReplicaPeerOp>& op,
                            const StagedChunk& chunk,
                            const std::optional<qel::dfs::ReplicaAck>& local_ack,
                            bool already_degraded) const;
  // A repair copy: persisted here first when this node leads the plan, then
  // forwarded.
  Result<std::vector<qel::dfs::ReplicaAck>> put_repair(
      const ReplicationPlan& plan, const StagedChunk& chunk,
      const qel::dfs::ReplicationClaim& claim) const;

  const std::string& node_id() const { return node_id_; }
  std::uint64_t node_epoch() const { return node_epoch_; }
  const std::shared_ptr<qel::node::chunk::LocalChunkStore>& store() const { return store_; }

 private:
  std::string node_id_;
  std::shared_ptr<qel::node::chunk::LocalChunkStore> store_;
  std::shared_ptr<ReplicaDataPlane> data_plane_;
  std::uint64_t node_epoch_ = 0;
};

}  // namespace qel::node::replication
