#pragma once
// The node's guard on DFS replies: converts the qel.meta.v1 DFS messages the
// metadata server sends into DFS records, testing every required field,
// every enumeration value and every identity that must agree. A violation
// is CLIENT_PROTOCOL_VIOLATION with a fixed text and nothing partial is
// returned. The few records the node sends back convert without failing.
// Pure functions: no state, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/chunk.h"
#include "src/dfs/copy.h"
#include "src/dfs/grant_records.h"
#include "src/dfs/namespace.h"
#include "src/dfs/placement.h"
#include "src/dfs/policy.h"
#include "src/dfs/wire/list.h"

namespace qel::meta::v1 {
class DfsInodeRecord;
class DfsSpecialNode;
class DfsDirEntry;
class DfsChunkObject;
class DfsReplicaTarget;
class DfsReplicaGroup;
class DfsReplicationConfig;
class DfsReplicationClaim;
class DfsSourceCandidate;
class DfsChunkSources;
class DfsExternalAuthorizedRead;
class DfsReplicaAck;
class DfsChunkReceipt;
class DfsReplicaFailureConfig;
}  // namespace qel::meta::v1

namespace qel::node::rpc::meta::dfs_wire {

namespace v1 = qel::meta::v1;

// One byte range of a chunk a grant allows.
struct ReadRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ReadRange&, const ReadRange&) = default;
};

// One readable copy of a chunk, with the grant that reads it.
struct SourceCandidate {
  qel::dfs::CopyId copy_id;
  qel::dfs::ChunkId chunk_id;
  qel::dfs::CopyRole role = qel::dfs::CopyRole::DurableReplica;
  qel::dfs::CopyState state = qel::dfs::CopyState::Ready;
  qel::dfs::CopyLocation location;
  std::optional<std::string> data_endpoint;  // present for node copies only
  std::uint32_t load_hint = 0;
  qel::dfs::DfsReadGrant read_grant;
  friend bool operator==(const SourceCandidate&, const SourceCandidate&) = default;
};

// The readable copies of one chunk.
struct ChunkSources {
  qel::dfs::ChunkId chunk_id;
  std::optional<qel::dfs::ChunkObject> chunk;
  std::vector<SourceCandidate> sources;
  std::vector<ReadRange> allowed_ranges;  // empty unless `chunk` is present
  friend bool operator==(const ChunkSources&, const ChunkSources&) = default;
};

// A read of an externally stored chunk the metadata server authorised.
struct ExternalAuthorizedRead {
  qel::dfs::ChunkObject chunk;
  qel::dfs::CopyLocation::External location;
  qel::dfs::DfsReadValidation validation;
  std::vector<ReadRange> allowed_ranges;
  std::uint64_t expires_at_unix_ms = 0;
  friend bool operator==(const ExternalAuthorizedRead&, const ExternalAuthorizedRead&) = default;
};

template <class T>
using Converted = qel_error::Result<T>;

// A digest of a reply: exactly 32 bytes (`short_text` names the refusal)
// and a known algorithm number.
Converted<qel::dfs::ContentDigest> domain_content_digest(const std::string& bytes, int algorithm,
                                                         const char* short_text);

// The replica-failure terms of a grant or snapshot (null: the field is
// absent): required, a known policy, 1 to 65535 degraded copies.
[[nodiscard]] qel_error::Result<qel::dfs::ReplicaFailureConfig> replica_failure(
    const v1::DfsReplicaFailureConfig* failure);

// Replies to records. `special` may be null (the field is absent).
Converted<qel::dfs::InodeKind> domain_dfs_inode_kind(int kind, const v1::DfsSpecialNode* special);
Converted<qel::dfs::InodeRecord> domain_dfs_inode(const v1::DfsInodeRecord& inode);
Converted<qel::dfs::DirEntryRecord> domain_dfs_dir_entry(const v1::DfsDirEntry& entry);
Converted<qel::dfs::ChunkObject> domain_chunk_object(const v1::DfsChunkObject& chunk);
Converted<qel::dfs::ReplicaTarget> domain_replica_target(const v1::DfsReplicaTarget& target);
Converted<qel::dfs::ReplicaGroup> domain_replica_group(const v1::DfsReplicaGroup& group);
Converted<qel::dfs::ReplicationConfig> domain_replication_config(
    const v1::DfsReplicationConfig& config);
Converted<qel::dfs::ReplicationClaim> domain_replication_claim(
    const v1::DfsReplicationClaim& claim);
Converted<SourceCandidate> domain_dfs_source_candidate(const v1::DfsSourceCandidate& candidate);
Converted<ChunkSources> domain_dfs_chunk_sources(const v1::DfsChunkSources& sources);
Converted<ExternalAuthorizedRead> domain_external_authorized_read(
    const v1::DfsExternalAuthorizedRead& read);

// Records to requests; these cannot fail.
v1::DfsReplicaAck wire_replica_ack(const qel::dfs::ReplicaAck& ack);
v1::DfsChunkReceipt wire_chunk_receipt(const qel::dfs::ChunkReceipt& receipt);
v1::DfsReplicationClaim wire_replication_claim(const qel::dfs::ReplicationClaim& claim);

// Converts a reply list element by element; the first failure is the result.
using qel::meta::rpc::dfs_wire::domain_list;

}  // namespace qel::node::rpc::meta::dfs_wire
