#pragma once
// Replica placement: the candidate replica groups of live storage nodes
// under the replication configuration and replica failure policy, and the
// pure checks and tokens of replica-write grants.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
// Read before this namespace exists (see errors.h).
#include "src/dfs/grant_records.h"
#include "src/dfs/placement.h"
#include "src/dfs/policy.h"
#include "src/meta/dfs/api/authority_records.h"
#include "src/meta/dfs/context/context.h"
#include "src/meta/store/engine/meta_store.h"
#include "src/meta/store/model/records.h"

namespace qel::meta::dfs::placement {

// Placement snapshots for writers and the replica-write grants that a
// receiving node has validated.
class ReplicaPlacement {
 public:
  // `ctx` outlives this object.
  explicit ReplicaPlacement(context::DfsContext& ctx) : ctx_(ctx) {}

  Task<PlacementSnapshot> placement_snapshot(std::string caller_id);
  Task<qel::dfs::ReplicaWriteGrant> validate_replica_write(
      qel::dfs::ValidateReplicaWriteRequest request);

 private:
  Task<qel::dfs::ReplicaWriteGrant> validate_repair_replica_write(
      qel::dfs::ValidateReplicaWriteRequest request);

  context::DfsContext& ctx_;
};

// FNV-1a 64-bit with the standard offset basis and prime.
class Fnv1a {
 public:
  void bytes(std::string_view b) {
    for (unsigned char c : b) byte(c);
  }
  void byte(std::uint8_t b) {
    h_ ^= b;
    h_ *= 0x100000001b3ull;
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ull;
};

// "0123...": the value as 16 lower-case hex digits, zero-padded.
[[nodiscard]] std::string hex16(std::uint64_t v);

// One greedy chain; none when it misses a minimum.
[[nodiscard]] std::optional<qel::dfs::ReplicaGroup> build_replica_group(
    const qel::dfs::ReplicationConfig& config, std::uint16_t copies, std::uint16_t nodes,
    std::uint16_t domains, const qel::dfs::ReplicaTarget* first,
    const std::vector<qel::dfs::ReplicaTarget>& candidates, std::size_t size, std::size_t start);

// The candidate groups for a writer on `caller_node_id` among `live`
// sessions (already filtered to live ones): sorted by id, distinct.
[[nodiscard]] qel_error::Result<std::vector<qel::dfs::ReplicaGroup>> build_replica_groups(
    std::string_view caller_node_id, const qel::dfs::ReplicationConfig& config,
    const qel::dfs::ReplicaFailureConfig& failure,
    const std::vector<store::model::NodeSession>& live);

// Same chain, with the requested catalog revisions as floors.
[[nodiscard]] bool replica_targets_match_requested_floor(
    const std::vector<qel::dfs::ReplicaTarget>& requested,
    const std::vector<qel::dfs::ReplicaTarget>& current);

// "dfs-replica-write:" and 16 hex digits of the grant hash.
[[nodiscard]] std::string replica_write_token(const qel::dfs::ValidateReplicaWriteRequest& request,
                                              std::uint64_t fence, std::uint64_t expiry);

}  // namespace qel::meta::dfs::placement
