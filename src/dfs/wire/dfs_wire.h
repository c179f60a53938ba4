#pragma once
// Conversion between the DFS records and their qel.meta.v1 messages at the
// DfsMeta service boundary. Reading a request checks the shape of every DFS
// value a node sends (digest lengths, digest algorithms, enumeration numbers,
// 16-bit ranges, required nested messages) and yields the record or the
// error; the metadata server's handler turns that error into its status
// (`qel_protocol::meta::error_status`) and answers with it unchanged. Writing
// a reply never fails. Shared by both programs: it depends on no server code.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "qel/meta/v1/dfs.pb.h"
#include "src/dfs/chunk.h"
#include "src/dfs/copy.h"
#include "src/dfs/grant_records.h"
#include "src/dfs/namespace.h"
#include "src/dfs/placement.h"
#include "src/dfs/policy.h"
#include "src/dfs/request.h"
#include "src/dfs/wire/list.h"

namespace qel::meta::rpc::dfs_wire {

namespace v1 = qel::meta::v1;

// A converted record, or the refusal (META_CATALOG_INVALID_REQUEST with its
// fixed text, or the error of a record check).
template <class T>
using Converted = qel_error::Result<T>;

// Records to messages.
v1::DfsInodeRecord wire_dfs_inode(qel::dfs::InodeRecord inode);
v1::DfsReplicationClaim wire_replication_claim(const qel::dfs::ReplicationClaim& claim);
v1::DfsReplicationTask wire_replication_task(const qel::dfs::ReplicationTask& task);
v1::DfsReplicaWriteGrant wire_replica_write_grant(const qel::dfs::ReplicaWriteGrant& grant);
v1::DfsChunkObject wire_chunk_object(const qel::dfs::ChunkObject& chunk);
v1::DfsReplicaGroup wire_replica_group(const qel::dfs::ReplicaGroup& group);
v1::DfsReplicationConfig wire_replication_config(const qel::dfs::ReplicationConfig& config);
void fill_replica_target(v1::DfsReplicaTarget* out, const qel::dfs::ReplicaTarget& target);
std::string wire_digest_bytes(const qel::dfs::ContentDigest& digest);
v1::DfsDigestAlgorithm wire_digest_algorithm(qel::dfs::DigestAlgorithm algorithm);

// Messages to records.
qel::dfs::LayoutRoot domain_dfs_layout(const v1::DfsLayoutRoot& layout);
Converted<qel::dfs::CommitMetadataDelta> domain_dfs_metadata_delta(
    const v1::DfsCommitMetadataDelta& delta);
Converted<qel::dfs::SpecialNode> domain_dfs_special_node(const v1::DfsSpecialNode& node);
Converted<qel::dfs::ChunkObject> domain_chunk_object(const v1::DfsChunkObject& chunk);
Converted<qel::dfs::ReplicaAck> domain_replica_ack(const v1::DfsReplicaAck& ack);
Converted<qel::dfs::ChunkReceipt> domain_chunk_receipt(const v1::DfsChunkReceipt& receipt);
Converted<qel::dfs::ReplicaTarget> domain_replica_target(const v1::DfsReplicaTarget& target);
Converted<qel::dfs::ReplicationClaim> domain_replication_claim(
    const v1::DfsReplicationClaim& claim);
Converted<qel::dfs::ValidateReplicaWriteRequest> domain_validate_replica_write(
    const v1::ValidateDfsReplicaWriteRequest& request);
Converted<qel::dfs::DfsReadValidation> domain_read_validation(
    const v1::DfsReadValidation& validation);

// Conversions that cannot fail, for messages whose required parts the
// caller has checked with its own texts: a missing grant reads as empty.
qel::dfs::DfsReadGrant domain_read_grant(const v1::DfsReadGrant& grant);
qel::dfs::DfsReadValidation read_validation_of(const v1::DfsReadValidation& validation);
qel::dfs::ReplicaTarget replica_target_of(const v1::DfsReplicaTarget& target);
// The claim's own fields around its converted parts.
qel::dfs::ReplicationClaim replication_claim_of(const v1::DfsReplicationClaim& claim,
                                                qel::dfs::ChunkObject chunk,
                                                qel::dfs::ReplicaGroup group,
                                                const qel::dfs::ReplicationConfig& config);

// The refusal texts of a replication config check, in check order, with
// the code they carry: each side of the protocol words its own.
struct ReplicationConfigTexts {
  qel_error::code::ErrorCode code;
  const char* local_copy_required;
  const char* local_copy_invalid;
  const char* out_of_range;
};
Converted<qel::dfs::ReplicationConfig> domain_replication_config(
    const v1::DfsReplicationConfig& config, const ReplicationConfigTexts& texts);

}  // namespace qel::meta::rpc::dfs_wire
