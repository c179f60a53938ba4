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
#include "src/dfs/namespace.h"
#include "src/dfs/placement.h"
#include "src/dfs/policy.h"
#include "src/dfs/request.h"

namespace qel::dfs {

// Records that exist only at this boundary and have no store form.

struct ValidateReplicaWriteRequest {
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

struct ReplicaWriteGrant {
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
  ReplicationConfig replication;
  ReplicaGroup replica_group;
  std::uint64_t expires_at_unix_ms = 0;
  std::uint64_t fence = 0;
  std::string token;
  ReplicaFailureConfig failure;
  friend bool operator==(const ReplicaWriteGrant&, const ReplicaWriteGrant&) = default;
};

}  // namespace qel::dfs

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

// Converts a list element by element; the first failing element's error is
// the result.
template <class Out, class List, class Fn>
Converted<std::vector<Out>> domain_list(const List& list, Fn&& convert) {
  std::vector<Out> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  for (const auto& item : list) {
    auto converted = convert(item);
    if (!converted) return std::unexpected(std::move(converted).error());
    out.push_back(std::move(*converted));
  }
  return out;
}

}  // namespace qel::meta::rpc::dfs_wire
