// Records of the DFS authority that exist only between the metadata
// service and its wire boundary: replica-write requests and grants, and the
// presented reads of read-grant validation. They have no store form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/dfs/chunk.h"
#include "src/dfs/placement.h"
#include "src/dfs/policy.h"
#include "src/dfs/types.h"

namespace qel::dfs {

// Records that exist only at this boundary and have no store form.

// What a replica-write request names and its grant repeats: who asks, for
// which operation, which chunk and which target of which placement.
struct ReplicaWriteTarget {
  std::string requester_node_id;
  std::uint64_t requester_node_epoch = 0;
  std::string initiator_node_id;
  std::uint64_t initiator_node_epoch = 0;
  OperationId operation_id;
  ChunkId chunk_id;
  std::uint64_t chunk_length = 0;
  ContentDigest content_digest;
  std::uint64_t placement_revision = 0;
  std::uint64_t placement_epoch = 0;
  std::string replica_group_id;
  std::uint32_t target_index = 0;
  friend bool operator==(const ReplicaWriteTarget&, const ReplicaWriteTarget&) = default;
};

struct ValidateReplicaWriteRequest : ReplicaWriteTarget {
  std::vector<ReplicaTarget> ordered_targets;
  std::optional<ReplicationClaim> repair_claim;
  friend bool operator==(const ValidateReplicaWriteRequest&,
                         const ValidateReplicaWriteRequest&) = default;
};

struct DfsReadValidation {
  DfsReadGrant grant;
  ChunkId chunk_id;
  CopyId copy_id;
  std::uint64_t chunk_offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const DfsReadValidation&, const DfsReadValidation&) = default;
};

struct ReplicaWriteGrant : ReplicaWriteTarget {
  ReplicationConfig replication;
  ReplicaGroup replica_group;
  std::uint64_t expires_at_unix_ms = 0;
  std::uint64_t fence = 0;
  std::string token;
  ReplicaFailureConfig failure;
  friend bool operator==(const ReplicaWriteGrant&, const ReplicaWriteGrant&) = default;
};

}  // namespace qel::dfs
