// Checks the compiled qel.meta.v1 descriptors against the message and
// service tables of the protocol: every message with each field's number,
// name, type and label, no field or message more, and each service's methods
// with their messages in declaration order.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qel/meta/v1/dfs.pb.h"
#include "qel/meta/v1/dfs_meta.pb.h"
#include "qel/meta/v1/meta.pb.h"
#include "qel/meta/v1/owner_roots.pb.h"

namespace {

namespace pb = google::protobuf;

struct FieldRow {
  int number;
  const char* name;
  const char* type;   // scalar type, "enum", "map<string,string>" or a full message name
  const char* label;  // "singular", "optional", "repeated", "map" or "oneof <name>"
};

struct MessageRow {
  const char* name;
  std::vector<FieldRow> fields;
};

struct MethodRow {
  const char* name;
  const char* input;
  const char* output;
  bool server_streaming;
};

struct ServiceRow {
  const char* name;
  std::vector<MethodRow> methods;
};

const std::vector<MessageRow>& message_table() {
  static const std::vector<MessageRow> rows = {
      {"qel.meta.v1.DfsFileVersion",
       {
           {1, "version_id", "string", "singular"},
           {2, "inode_id", "string", "singular"},
           {3, "parent_version_id", "string", "singular"},
           {4, "length", "uint64", "singular"},
           {5, "layout_root_id", "string", "singular"},
           {6, "created_at_unix_ms", "uint64", "singular"},
       }},
      {"qel.meta.v1.DfsLayoutRoot",
       {
           {1, "layout_root_id", "string", "singular"},
           {2, "file_length", "uint64", "singular"},
           {3, "inline_extents", "qel.meta.v1.DfsExtent", "repeated"},
       }},
      {"qel.meta.v1.DfsExtent",
       {
           {1, "file_offset", "uint64", "singular"},
           {2, "length", "uint64", "singular"},
           {3, "chunk_id", "string", "singular"},
           {4, "chunk_offset", "uint64", "singular"},
       }},
      {"qel.meta.v1.DfsChunkObject",
       {
           {1, "chunk_id", "string", "singular"},
           {2, "length", "uint64", "singular"},
           {3, "content_digest", "bytes", "singular"},
           {4, "content_digest_algorithm", "enum", "singular"},
       }},
      {"qel.meta.v1.DfsWriteLease",
       {
           {1, "inode_id", "string", "singular"},
           {2, "owner_node_id", "string", "singular"},
           {3, "owner_session_id", "string", "singular"},
           {4, "lease_epoch", "uint64", "singular"},
           {5, "expires_at_unix_ms", "uint64", "singular"},
       }},
      {"qel.meta.v1.DfsGcFence",
       {
           {3, "write_generation", "bool", "oneof kind"},
       }},
      {"qel.meta.v1.DfsCloneFileRange",
       {
           {1, "version_id", "string", "singular"},
           {2, "source_offset", "uint64", "singular"},
           {3, "destination_offset", "uint64", "singular"},
           {4, "length", "uint64", "singular"},
       }},
      {"qel.meta.v1.DfsCallerContext",
       {
           {1, "uid", "uint32", "singular"},
           {2, "gid", "uint32", "singular"},
           {3, "supplementary_gids", "uint32", "repeated"},
       }},
      {"qel.meta.v1.DfsInodeAttributes",
       {
           {1, "mode", "uint32", "singular"},
           {2, "uid", "uint32", "singular"},
           {3, "gid", "uint32", "singular"},
           {4, "nlink", "uint32", "singular"},
           {5, "atime_unix_ms", "uint64", "singular"},
           {6, "mtime_unix_ms", "uint64", "singular"},
           {7, "ctime_unix_ms", "uint64", "singular"},
       }},
      {"qel.meta.v1.DfsInodeAttributeUpdate",
       {
           {1, "mode", "uint32", "optional"},
           {2, "uid", "uint32", "optional"},
           {3, "gid", "uint32", "optional"},
           {4, "atime_unix_ms", "uint64", "optional"},
           {5, "mtime_unix_ms", "uint64", "optional"},
           {6, "ctime_unix_ms", "uint64", "optional"},
           {7, "timestamps_now", "bool", "singular"},
       }},
      {"qel.meta.v1.DfsSpecialNode",
       {
           {1, "kind", "enum", "singular"},
           {2, "rdev", "uint64", "singular"},
       }},
      {"qel.meta.v1.DfsXattrRecord",
       {
           {1, "name", "bytes", "singular"},
           {2, "value", "bytes", "singular"},
       }},
      {"qel.meta.v1.DfsInodeRecord",
       {
           {1, "namespace_id", "string", "singular"},
           {2, "inode_id", "string", "singular"},
           {3, "kind", "enum", "singular"},
           {4, "attributes", "qel.meta.v1.DfsInodeAttributes", "singular"},
           {5, "head_version_id", "string", "singular"},
           {6, "revision", "uint64", "singular"},
           {7, "symlink_target", "bytes", "singular"},
           {8, "xattrs", "qel.meta.v1.DfsXattrRecord", "repeated"},
           {9, "special_node", "qel.meta.v1.DfsSpecialNode", "singular"},
       }},
      {"qel.meta.v1.DfsDirEntry",
       {
           {1, "name", "bytes", "singular"},
           {2, "inode_id", "string", "singular"},
           {3, "kind", "enum", "singular"},
           {4, "special_node", "qel.meta.v1.DfsSpecialNode", "singular"},
       }},
      {"qel.meta.v1.DfsLookupRequest",
       {
           {1, "namespace_id", "string", "singular"},
           {2, "parent_inode_id", "string", "singular"},
           {3, "name", "bytes", "singular"},
       }},
      {"qel.meta.v1.DfsCreateRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "operation_id", "string", "singular"},
           {3, "namespace_id", "string", "singular"},
           {4, "parent_inode_id", "string", "singular"},
           {5, "name", "bytes", "singular"},
           {6, "attributes", "qel.meta.v1.DfsInodeAttributes", "singular"},
           {7, "owner_session_id", "string", "singular"},
           {8, "lease_seconds", "uint64", "singular"},
       }},
      {"qel.meta.v1.DfsMkdirRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "operation_id", "string", "singular"},
           {3, "namespace_id", "string", "singular"},
           {4, "parent_inode_id", "string", "singular"},
           {5, "name", "bytes", "singular"},
           {6, "attributes", "qel.meta.v1.DfsInodeAttributes", "singular"},
           {7, "caller", "qel.meta.v1.DfsCallerContext", "singular"},
       }},
      {"qel.meta.v1.DfsReadDirRequest",
       {
           {1, "namespace_id", "string", "singular"},
           {2, "parent_inode_id", "string", "singular"},
           {3, "after_name", "bytes", "singular"},
           {4, "limit", "uint32", "singular"},
       }},
      {"qel.meta.v1.DfsUnlinkRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "operation_id", "string", "singular"},
           {3, "namespace_id", "string", "singular"},
           {4, "parent_inode_id", "string", "singular"},
           {5, "name", "bytes", "singular"},
           {6, "caller", "qel.meta.v1.DfsCallerContext", "singular"},
       }},
      {"qel.meta.v1.DfsRmdirRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "operation_id", "string", "singular"},
           {3, "namespace_id", "string", "singular"},
           {4, "parent_inode_id", "string", "singular"},
           {5, "name", "bytes", "singular"},
           {6, "caller", "qel.meta.v1.DfsCallerContext", "singular"},
       }},
      {"qel.meta.v1.DfsRenameRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "operation_id", "string", "singular"},
           {3, "namespace_id", "string", "singular"},
           {4, "old_parent_inode_id", "string", "singular"},
           {5, "old_name", "bytes", "singular"},
           {6, "new_parent_inode_id", "string", "singular"},
           {7, "new_name", "bytes", "singular"},
           {8, "mode", "enum", "singular"},
           {9, "caller", "qel.meta.v1.DfsCallerContext", "singular"},
       }},
      {"qel.meta.v1.DfsLinkRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "operation_id", "string", "singular"},
           {3, "namespace_id", "string", "singular"},
           {4, "existing_inode_id", "string", "singular"},
           {5, "expected_inode_revision", "uint64", "singular"},
           {6, "parent_inode_id", "string", "singular"},
           {7, "name", "bytes", "singular"},
           {8, "caller", "qel.meta.v1.DfsCallerContext", "singular"},
       }},
      {"qel.meta.v1.DfsSymlinkRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "operation_id", "string", "singular"},
           {3, "namespace_id", "string", "singular"},
           {4, "parent_inode_id", "string", "singular"},
           {5, "name", "bytes", "singular"},
           {6, "target", "bytes", "singular"},
           {7, "attributes", "qel.meta.v1.DfsInodeAttributes", "singular"},
           {8, "caller", "qel.meta.v1.DfsCallerContext", "singular"},
       }},
      {"qel.meta.v1.DfsMknodRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "operation_id", "string", "singular"},
           {3, "namespace_id", "string", "singular"},
           {4, "parent_inode_id", "string", "singular"},
           {5, "name", "bytes", "singular"},
           {6, "special_node", "qel.meta.v1.DfsSpecialNode", "singular"},
           {7, "attributes", "qel.meta.v1.DfsInodeAttributes", "singular"},
           {8, "caller", "qel.meta.v1.DfsCallerContext", "singular"},
       }},
      {"qel.meta.v1.DfsReadLinkRequest",
       {
           {1, "namespace_id", "string", "singular"},
           {2, "inode_id", "string", "singular"},
       }},
      {"qel.meta.v1.DfsSetInodeAttributesRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "operation_id", "string", "singular"},
           {3, "caller", "qel.meta.v1.DfsCallerContext", "singular"},
           {4, "inode_id", "string", "singular"},
           {5, "expected_inode_revision", "uint64", "singular"},
           {6, "update", "qel.meta.v1.DfsInodeAttributeUpdate", "singular"},
       }},
      {"qel.meta.v1.DfsGetXattrRequest",
       {
           {1, "caller", "qel.meta.v1.DfsCallerContext", "singular"},
           {2, "inode_id", "string", "singular"},
           {3, "name", "bytes", "singular"},
       }},
      {"qel.meta.v1.DfsListXattrRequest",
       {
           {1, "caller", "qel.meta.v1.DfsCallerContext", "singular"},
           {2, "inode_id", "string", "singular"},
       }},
      {"qel.meta.v1.DfsSetXattrRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "operation_id", "string", "singular"},
           {3, "caller", "qel.meta.v1.DfsCallerContext", "singular"},
           {4, "inode_id", "string", "singular"},
           {5, "expected_inode_revision", "uint64", "singular"},
           {6, "name", "bytes", "singular"},
           {7, "value", "bytes", "singular"},
           {8, "mode", "enum", "singular"},
       }},
      {"qel.meta.v1.DfsRemoveXattrRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "operation_id", "string", "singular"},
           {3, "caller", "qel.meta.v1.DfsCallerContext", "singular"},
           {4, "inode_id", "string", "singular"},
           {5, "expected_inode_revision", "uint64", "singular"},
           {6, "name", "bytes", "singular"},
       }},
      {"qel.meta.v1.DfsBindLazySourceRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "caller_session_id", "string", "singular"},
           {3, "operation_id", "string", "singular"},
           {4, "inode_id", "string", "singular"},
           {5, "expected_inode_revision", "uint64", "singular"},
           {6, "length", "uint64", "singular"},
           {7, "kind", "string", "singular"},
           {8, "binding", "bytes", "singular"},
       }},
      {"qel.meta.v1.GetDfsInodeRequest",
       {
           {1, "inode_id", "string", "singular"},
       }},
      {"qel.meta.v1.GetFileVersionRequest",
       {
           {1, "version_id", "string", "singular"},
       }},
      {"qel.meta.v1.DfsMkdirReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
       }},
      {"qel.meta.v1.DfsUnlinkReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
       }},
      {"qel.meta.v1.DfsRmdirReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
       }},
      {"qel.meta.v1.DfsLinkReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
       }},
      {"qel.meta.v1.DfsSymlinkReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
       }},
      {"qel.meta.v1.DfsMknodReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
       }},
      {"qel.meta.v1.DfsSetInodeAttributesReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
       }},
      {"qel.meta.v1.DfsSetXattrReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
       }},
      {"qel.meta.v1.DfsRemoveXattrReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
       }},
      {"qel.meta.v1.GetDfsInodeReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
       }},
      {"qel.meta.v1.DfsLookupReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
           {2, "found", "bool", "singular"},
       }},
      {"qel.meta.v1.DfsCreateReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
           {2, "write_lease", "qel.meta.v1.DfsWriteLease", "singular"},
       }},
      {"qel.meta.v1.DfsReadDirReply",
       {
           {2, "eof", "bool", "singular"},
           {3, "entries", "qel.meta.v1.DfsDirEntry", "repeated"},
       }},
      {"qel.meta.v1.DfsRenameReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
           {2, "replaced_inode", "qel.meta.v1.DfsInodeRecord", "singular"},
           {3, "replaced", "bool", "singular"},
       }},
      {"qel.meta.v1.DfsReadLinkReply",
       {
           {1, "target", "bytes", "singular"},
       }},
      {"qel.meta.v1.DfsGetXattrReply",
       {
           {1, "value", "bytes", "singular"},
       }},
      {"qel.meta.v1.DfsListXattrReply",
       {
           {1, "names", "bytes", "repeated"},
       }},
      {"qel.meta.v1.GetFileVersionReply",
       {
           {1, "version", "qel.meta.v1.DfsFileVersion", "singular"},
           {2, "layout", "qel.meta.v1.DfsLayoutRoot", "singular"},
       }},
      {"qel.meta.v1.OpenDfsWriteRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "owner_session_id", "string", "singular"},
           {3, "operation_id", "string", "singular"},
           {4, "inode_id", "string", "singular"},
           {5, "lease_seconds", "uint64", "singular"},
       }},
      {"qel.meta.v1.ResolveDfsLockAuthorityRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "owner_session_id", "string", "singular"},
           {3, "operation_id", "string", "singular"},
           {4, "inode_id", "string", "singular"},
           {5, "lease_seconds", "uint64", "singular"},
       }},
      {"qel.meta.v1.ResolveDfsWriteAuthorityRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "owner_session_id", "string", "singular"},
           {3, "operation_id", "string", "singular"},
           {4, "inode_id", "string", "singular"},
           {5, "lease_seconds", "uint64", "singular"},
       }},
      {"qel.meta.v1.OpenDfsWriteReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
           {2, "write_lease", "qel.meta.v1.DfsWriteLease", "singular"},
       }},
      {"qel.meta.v1.ResolveDfsLockAuthorityReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
           {2, "write_lease", "qel.meta.v1.DfsWriteLease", "singular"},
       }},
      {"qel.meta.v1.ResolveDfsWriteAuthorityReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
           {2, "write_lease", "qel.meta.v1.DfsWriteLease", "singular"},
       }},
      {"qel.meta.v1.RenewDfsWriteLeaseRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "owner_session_id", "string", "singular"},
           {3, "operation_id", "string", "singular"},
           {4, "current_lease", "qel.meta.v1.DfsWriteLease", "singular"},
           {5, "lease_seconds", "uint64", "singular"},
       }},
      {"qel.meta.v1.DfsWriteLeaseReply",
       {
           {1, "write_lease", "qel.meta.v1.DfsWriteLease", "singular"},
       }},
      {"qel.meta.v1.SyncDfsInodeMetadataRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "operation_id", "string", "singular"},
           {3, "inode_id", "string", "singular"},
           {4, "write_lease", "qel.meta.v1.DfsWriteLease", "singular"},
           {5, "expected_inode_revision", "uint64", "singular"},
           {6, "expected_head_version_id", "string", "singular"},
           {7, "metadata_delta", "qel.meta.v1.DfsCommitMetadataDelta", "singular"},
       }},
      {"qel.meta.v1.SyncDfsInodeMetadataReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
       }},
      {"qel.meta.v1.CommitFileVersionReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
       }},
      {"qel.meta.v1.CommitFileVersionRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "operation_id", "string", "singular"},
           {3, "inode_id", "string", "singular"},
           {4, "expected_inode_revision", "uint64", "singular"},
           {5, "expected_head_version_id", "string", "singular"},
           {6, "version", "qel.meta.v1.DfsFileVersion", "singular"},
           {7, "layout", "qel.meta.v1.DfsLayoutRoot", "singular"},
           {8, "chunk_receipts", "qel.meta.v1.DfsChunkReceipt", "repeated"},
           {9, "write_lease", "qel.meta.v1.DfsWriteLease", "singular"},
           {10, "metadata_delta", "qel.meta.v1.DfsCommitMetadataDelta", "singular"},
           {11, "clone_source", "qel.meta.v1.DfsCloneFileRange", "singular"},
           {12, "gc_fence", "qel.meta.v1.DfsGcFence", "singular"},
       }},
      {"qel.meta.v1.RestoreDfsFileChunkRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "operation_id", "string", "singular"},
           {3, "file_version_id", "string", "singular"},
           {4, "layout_root_id", "string", "singular"},
           {5, "write_lease", "qel.meta.v1.DfsWriteLease", "singular"},
           {6, "receipt", "qel.meta.v1.DfsChunkReceipt", "singular"},
       }},
      {"qel.meta.v1.RestoreDfsFileChunkReply", {}},
      {"qel.meta.v1.DfsChunkReceipt",
       {
           {1, "operation_id", "string", "singular"},
           {2, "chunk_id", "string", "singular"},
           {3, "chunk_length", "uint64", "singular"},
           {4, "content_digest", "bytes", "singular"},
           {9, "placement_revision", "uint64", "singular"},
           {10, "placement_epoch", "uint64", "singular"},
           {11, "replica_group_id", "string", "singular"},
           {12, "durable_acks", "qel.meta.v1.DfsReplicaAck", "repeated"},
           {13, "content_digest_algorithm", "enum", "singular"},
           {14, "external_commit", "qel.meta.v1.DfsExternalCommitReceipt", "singular"},
       }},
      {"qel.meta.v1.DfsReplicaAck",
       {
           {1, "operation_id", "string", "singular"},
           {2, "chunk_id", "string", "singular"},
           {3, "placement_revision", "uint64", "singular"},
           {4, "placement_epoch", "uint64", "singular"},
           {5, "node_id", "string", "singular"},
           {6, "node_epoch", "uint64", "singular"},
           {7, "device_id", "string", "singular"},
           {8, "device_epoch", "uint64", "singular"},
           {9, "catalog_revision", "uint64", "singular"},
           {10, "persisted_bytes", "uint64", "singular"},
           {11, "verified_digest", "bytes", "singular"},
           {12, "verified_digest_algorithm", "enum", "singular"},
       }},
      {"qel.meta.v1.DfsExternalCommitReceipt",
       {
           {1, "store_id", "string", "singular"},
           {2, "generation", "string", "singular"},
           {3, "object_key", "string", "singular"},
           {4, "persisted_bytes", "uint64", "singular"},
           {5, "verified_digest", "bytes", "singular"},
           {6, "verified_digest_algorithm", "enum", "singular"},
       }},
      {"qel.meta.v1.DfsCommitMetadataDelta",
       {
           {1, "mode", "enum", "singular"},
           {2, "mtime_unix_ms", "uint64", "singular"},
           {3, "ctime_unix_ms", "uint64", "singular"},
           {4, "kill_suidgid", "bool", "singular"},
       }},
      {"qel.meta.v1.GetDfsPlacementSnapshotRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "minimum_revision", "uint64", "singular"},
       }},
      {"qel.meta.v1.GetDfsPlacementSnapshotReply",
       {
           {1, "snapshot", "qel.meta.v1.DfsPlacementSnapshot", "singular"},
       }},
      {"qel.meta.v1.DfsPlacementSnapshot",
       {
           {1, "revision", "uint64", "singular"},
           {2, "replication", "qel.meta.v1.DfsReplicationConfig", "singular"},
           {3, "replica_groups", "qel.meta.v1.DfsReplicaGroup", "repeated"},
           {4, "failure", "qel.meta.v1.DfsReplicaFailureConfig", "singular"},
       }},
      {"qel.meta.v1.DfsReplicaGroup",
       {
           {1, "replica_group_id", "string", "singular"},
           {2, "placement_epoch", "uint64", "singular"},
           {3, "targets", "qel.meta.v1.DfsReplicaTarget", "repeated"},
       }},
      {"qel.meta.v1.DfsReplicaTarget",
       {
           {1, "node_id", "string", "singular"},
           {2, "node_epoch", "uint64", "singular"},
           {3, "data_endpoint", "string", "singular"},
           {4, "device", "qel.meta.v1.DfsStorageDevice", "singular"},
       }},
      {"qel.meta.v1.DfsStorageDevice",
       {
           {1, "device_id", "string", "singular"},
           {2, "device_epoch", "uint64", "singular"},
           {3, "catalog_revision", "uint64", "singular"},
           {4, "failure_domain", "string", "singular"},
       }},
      {"qel.meta.v1.DfsReplicationConfig",
       {
           {1, "desired_copies", "uint32", "singular"},
           {2, "sync_required_copies", "uint32", "singular"},
           {3, "min_distinct_nodes", "uint32", "singular"},
           {4, "min_distinct_failure_domains", "uint32", "singular"},
           {5, "local_copy", "enum", "singular"},
       }},
      {"qel.meta.v1.DfsReplicaFailureConfig",
       {
           {1, "policy", "enum", "singular"},
           {2, "min_degraded_copies", "uint32", "singular"},
       }},
      {"qel.meta.v1.ValidateDfsReplicaWriteRequest",
       {
           {1, "requester_node_id", "string", "singular"},
           {2, "requester_node_epoch", "uint64", "singular"},
           {3, "initiator_node_id", "string", "singular"},
           {4, "initiator_node_epoch", "uint64", "singular"},
           {5, "operation_id", "string", "singular"},
           {6, "chunk_id", "string", "singular"},
           {7, "chunk_length", "uint64", "singular"},
           {8, "content_digest", "bytes", "singular"},
           {9, "content_digest_algorithm", "enum", "singular"},
           {10, "placement_revision", "uint64", "singular"},
           {11, "placement_epoch", "uint64", "singular"},
           {12, "replica_group_id", "string", "singular"},
           {13, "target_index", "uint32", "singular"},
           {14, "ordered_targets", "qel.meta.v1.DfsReplicaTarget", "repeated"},
           {15, "repair_claim", "qel.meta.v1.DfsReplicationClaim", "singular"},
       }},
      {"qel.meta.v1.ValidateDfsReplicaWriteReply",
       {
           {1, "grant", "qel.meta.v1.DfsReplicaWriteGrant", "singular"},
       }},
      {"qel.meta.v1.DfsReplicaWriteGrant",
       {
           {1, "requester_node_id", "string", "singular"},
           {2, "requester_node_epoch", "uint64", "singular"},
           {3, "initiator_node_id", "string", "singular"},
           {4, "initiator_node_epoch", "uint64", "singular"},
           {5, "operation_id", "string", "singular"},
           {6, "chunk_id", "string", "singular"},
           {7, "chunk_length", "uint64", "singular"},
           {8, "content_digest", "bytes", "singular"},
           {9, "content_digest_algorithm", "enum", "singular"},
           {10, "placement_revision", "uint64", "singular"},
           {11, "placement_epoch", "uint64", "singular"},
           {12, "replica_group_id", "string", "singular"},
           {13, "target_index", "uint32", "singular"},
           {14, "replication", "qel.meta.v1.DfsReplicationConfig", "singular"},
           {15, "replica_group", "qel.meta.v1.DfsReplicaGroup", "singular"},
           {16, "expires_at_unix_ms", "uint64", "singular"},
           {17, "fence", "uint64", "singular"},
           {18, "token", "string", "singular"},
           {19, "failure", "qel.meta.v1.DfsReplicaFailureConfig", "singular"},
       }},
      {"qel.meta.v1.GetDfsChunkSourcesRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "namespace_id", "string", "singular"},
           {3, "file_version_id", "string", "singular"},
           {4, "layout_root_id", "string", "singular"},
           {5, "chunk_ids", "string", "repeated"},
       }},
      {"qel.meta.v1.GetDfsChunkSourcesReply",
       {
           {1, "revision", "uint64", "singular"},
           {2, "chunks", "qel.meta.v1.DfsChunkSources", "repeated"},
       }},
      {"qel.meta.v1.DfsChunkSources",
       {
           {1, "chunk_id", "string", "singular"},
           {2, "sources", "qel.meta.v1.DfsSourceCandidate", "repeated"},
           {3, "chunk", "qel.meta.v1.DfsChunkObject", "singular"},
           {4, "allowed_ranges", "qel.meta.v1.DfsAuthorizedRead.Range", "repeated"},
       }},
      {"qel.meta.v1.DfsSourceCandidate",
       {
           {1, "copy_id", "string", "singular"},
           {2, "chunk_id", "string", "singular"},
           {3, "role", "enum", "singular"},
           {4, "state", "enum", "singular"},
           {5, "location", "qel.meta.v1.DfsCopyLocation", "singular"},
           {6, "data_endpoint", "string", "optional"},
           {7, "load_hint", "uint32", "singular"},
           {8, "read_grant", "qel.meta.v1.DfsReadGrant", "singular"},
       }},
      {"qel.meta.v1.DfsCopyLocation",
       {
           {1, "node", "qel.meta.v1.DfsCopyLocation.Node", "oneof location"},
           {2, "external", "qel.meta.v1.DfsCopyLocation.External", "oneof location"},
       }},
      {"qel.meta.v1.DfsCopyLocation.Node",
       {
           {1, "node_id", "string", "singular"},
           {2, "node_epoch", "uint64", "singular"},
           {3, "device_id", "string", "singular"},
           {4, "device_epoch", "uint64", "singular"},
           {5, "catalog_revision", "uint64", "singular"},
       }},
      {"qel.meta.v1.DfsCopyLocation.External",
       {
           {1, "store_id", "string", "singular"},
           {2, "object_key", "string", "singular"},
           {3, "object_revision", "string", "singular"},
       }},
      {"qel.meta.v1.DfsReadGrant",
       {
           {1, "namespace_id", "string", "singular"},
           {2, "file_version_id", "string", "singular"},
           {3, "layout_root_id", "string", "singular"},
           {4, "caller_node_id", "string", "singular"},
           {5, "caller_node_epoch", "uint64", "singular"},
           {6, "expires_at_unix_ms", "uint64", "singular"},
           {7, "fence", "uint64", "singular"},
           {8, "token", "string", "singular"},
       }},
      {"qel.meta.v1.DfsReadValidation",
       {
           {1, "grant", "qel.meta.v1.DfsReadGrant", "singular"},
           {2, "chunk_id", "string", "singular"},
           {3, "copy_id", "string", "singular"},
           {4, "chunk_offset", "uint64", "singular"},
           {5, "length", "uint64", "singular"},
       }},
      {"qel.meta.v1.DfsAuthorizedRead",
       {
           {1, "validation", "qel.meta.v1.DfsReadValidation", "singular"},
           {2, "allowed_ranges", "qel.meta.v1.DfsAuthorizedRead.Range", "repeated"},
           {3, "expires_at_unix_ms", "uint64", "singular"},
       }},
      {"qel.meta.v1.DfsAuthorizedRead.Range",
       {
           {1, "offset", "uint64", "singular"},
           {2, "length", "uint64", "singular"},
       }},
      {"qel.meta.v1.DfsMissingReadSource",
       {
           {1, "chunk_id", "string", "singular"},
           {2, "chunk_offset", "uint64", "singular"},
           {3, "length", "uint64", "singular"},
       }},
      {"qel.meta.v1.DfsExternalAuthorizedRead",
       {
           {1, "authorized", "qel.meta.v1.DfsAuthorizedRead", "singular"},
           {2, "chunk", "qel.meta.v1.DfsChunkObject", "singular"},
           {3, "location", "qel.meta.v1.DfsCopyLocation", "singular"},
       }},
      {"qel.meta.v1.ValidateDfsReadGrantsRequest",
       {
           {1, "receiver_node_id", "string", "singular"},
           {2, "receiver_node_epoch", "uint64", "singular"},
           {3, "peer_node_id", "string", "singular"},
           {4, "validations", "qel.meta.v1.DfsReadValidation", "repeated"},
       }},
      {"qel.meta.v1.ValidateDfsReadGrantsReply",
       {
           {1, "authorizations", "qel.meta.v1.DfsAuthorizedRead", "repeated"},
       }},
      {"qel.meta.v1.ValidateExternalReadGrantsRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "validations", "qel.meta.v1.DfsReadValidation", "repeated"},
       }},
      {"qel.meta.v1.ValidateExternalReadGrantsReply",
       {
           {1, "authorizations", "qel.meta.v1.DfsExternalAuthorizedRead", "repeated"},
       }},
      {"qel.meta.v1.AuthorizeCurrentExternalReadRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "inode_id", "string", "singular"},
           {3, "namespace_id", "string", "singular"},
           {4, "expected_head_version_id", "string", "singular"},
           {5, "layout_root_id", "string", "singular"},
           {6, "validations", "qel.meta.v1.DfsReadValidation", "repeated"},
           {7, "missing_sources", "qel.meta.v1.DfsMissingReadSource", "repeated"},
       }},
      {"qel.meta.v1.AuthorizeCurrentExternalReadReply",
       {
           {1, "inode", "qel.meta.v1.DfsInodeRecord", "singular"},
           {2, "head_changed", "bool", "singular"},
           {3, "authorizations", "qel.meta.v1.DfsExternalAuthorizedRead", "repeated"},
       }},
      {"qel.meta.v1.AuthorizeExternalVersionReadRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "inode_id", "string", "singular"},
           {3, "namespace_id", "string", "singular"},
           {4, "file_version_id", "string", "singular"},
           {5, "layout_root_id", "string", "singular"},
           {6, "requests", "qel.meta.v1.DfsMissingReadSource", "repeated"},
       }},
      {"qel.meta.v1.AuthorizeExternalVersionReadReply",
       {
           {1, "authorizations", "qel.meta.v1.DfsExternalAuthorizedRead", "repeated"},
           {2, "remaining_validity_ms", "uint64", "singular"},
       }},
      {"qel.meta.v1.PublishDfsReadCacheRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "caller_session_id", "string", "singular"},
           {3, "caller_node_epoch", "uint64", "singular"},
           {4, "operation_id", "string", "singular"},
           {5, "namespace_id", "string", "singular"},
           {6, "file_version_id", "string", "singular"},
           {7, "layout_root_id", "string", "singular"},
           {8, "receipt", "qel.meta.v1.DfsReplicaAck", "singular"},
       }},
      {"qel.meta.v1.PublishDfsReadCacheReply",
       {
           {1, "copy_id", "string", "singular"},
       }},
      {"qel.meta.v1.RetireDfsReadCacheRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "caller_session_id", "string", "singular"},
           {3, "caller_node_epoch", "uint64", "singular"},
           {4, "operation_id", "string", "singular"},
           {5, "copy_id", "string", "singular"},
           {6, "receipt", "qel.meta.v1.DfsReplicaAck", "singular"},
       }},
      {"qel.meta.v1.RetireDfsReadCacheReply", {}},
      {"qel.meta.v1.UpdateDfsGcReferenceRequest",
       {
           {1, "node_id", "string", "singular"},
           {2, "session_id", "string", "singular"},
           {3, "reference_id", "string", "singular"},
           {4, "inode_id", "string", "singular"},
           {5, "version_id", "string", "singular"},
           {6, "publication", "bool", "singular"},
           {7, "chunks", "qel.meta.v1.DfsChunkObject", "repeated"},
           {9, "admission_deadline_unix_ms", "uint64", "singular"},
           {10, "capture_gc_fence", "bool", "singular"},
       }},
      {"qel.meta.v1.UpdateDfsGcReferenceReply",
       {
           {1, "gc_fence", "qel.meta.v1.DfsGcFence", "singular"},
       }},
      {"qel.meta.v1.ReleaseDfsGcReferencesRequest",
       {
           {1, "node_id", "string", "singular"},
           {2, "session_id", "string", "singular"},
           {3, "reference_ids", "string", "repeated"},
       }},
      {"qel.meta.v1.ReleaseDfsGcReferencesReply", {}},
      {"qel.meta.v1.CollectDfsGarbageRequest",
       {
           {1, "node_id", "string", "singular"},
           {2, "session_id", "string", "singular"},
           {3, "completed_generation", "uint64", "singular"},
           {4, "inventory", "qel.meta.v1.DfsChunkObject", "repeated"},
       }},
      {"qel.meta.v1.CollectDfsGarbageReply",
       {
           {1, "generation", "uint64", "singular"},
           {2, "chunk_ids", "string", "repeated"},
           {3, "pending_for_node", "bool", "singular"},
           {4, "list_external_inventory", "bool", "singular"},
       }},
      {"qel.meta.v1.ClaimDfsReplicationTaskRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "caller_session_id", "string", "singular"},
           {3, "caller_node_epoch", "uint64", "singular"},
           {4, "operation_id", "string", "singular"},
           {5, "lease_seconds", "uint64", "singular"},
       }},
      {"qel.meta.v1.ClaimDfsReplicationTaskReply",
       {
           {1, "claimed", "bool", "singular"},
           {2, "claim", "qel.meta.v1.DfsReplicationClaim", "singular"},
       }},
      {"qel.meta.v1.ReportDfsReplicationTaskRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "caller_session_id", "string", "singular"},
           {3, "caller_node_epoch", "uint64", "singular"},
           {4, "operation_id", "string", "singular"},
           {5, "claim", "qel.meta.v1.DfsReplicationClaim", "singular"},
           {6, "durable_acks", "qel.meta.v1.DfsReplicaAck", "repeated"},
           {7, "error", "string", "optional"},
           {8, "source_invalid", "bool", "singular"},
       }},
      {"qel.meta.v1.ReportDfsReplicationTaskReply",
       {
           {1, "task", "qel.meta.v1.DfsReplicationTask", "singular"},
       }},
      {"qel.meta.v1.ReportDfsChunkCorruptionRequest",
       {
           {1, "caller_id", "string", "singular"},
           {2, "caller_session_id", "string", "singular"},
           {3, "caller_node_epoch", "uint64", "singular"},
           {4, "operation_id", "string", "singular"},
           {5, "chunk_id", "string", "singular"},
           {6, "device_id", "string", "singular"},
           {7, "device_epoch", "uint64", "singular"},
           {8, "catalog_revision", "uint64", "singular"},
       }},
      {"qel.meta.v1.ReportDfsChunkCorruptionReply", {}},
      {"qel.meta.v1.DfsReplicationTask",
       {
           {1, "task_id", "string", "singular"},
           {2, "chunk_id", "string", "singular"},
           {3, "placement_epoch", "uint64", "singular"},
           {4, "desired_copies", "uint32", "singular"},
           {5, "existing_copy_ids", "string", "repeated"},
           {6, "state", "enum", "singular"},
           {7, "attempt", "uint32", "singular"},
           {8, "next_retry_unix_ms", "uint64", "singular"},
           {9, "last_error", "string", "optional"},
           {10, "claim", "qel.meta.v1.DfsReplicationClaim", "singular"},
       }},
      {"qel.meta.v1.DfsReplicationClaim",
       {
           {1, "task_id", "string", "singular"},
           {2, "operation_id", "string", "singular"},
           {3, "worker_node_id", "string", "singular"},
           {4, "worker_node_epoch", "uint64", "singular"},
           {5, "worker_session_id", "string", "singular"},
           {6, "expires_at_unix_ms", "uint64", "singular"},
           {7, "fence", "uint64", "singular"},
           {8, "chunk", "qel.meta.v1.DfsChunkObject", "singular"},
           {9, "source_copy_id", "string", "singular"},
           {10, "placement_revision", "uint64", "singular"},
           {11, "replica_group", "qel.meta.v1.DfsReplicaGroup", "singular"},
           {12, "replication", "qel.meta.v1.DfsReplicationConfig", "singular"},
       }},
      {"qel.meta.v1.PingRequest",
       {
           {1, "node_id", "string", "singular"},
       }},
      {"qel.meta.v1.PingReply",
       {
           {1, "message", "string", "singular"},
           {2, "instance", "string", "singular"},
       }},
      {"qel.meta.v1.RegisterNodeRequest",
       {
           {1, "request_id", "string", "singular"},
           {2, "node", "qel.meta.v1.NodeDescriptor", "singular"},
           {3, "lease_seconds", "uint64", "singular"},
           {4, "protocol_version", "uint32", "singular"},
       }},
      {"qel.meta.v1.RegisterNodeReply",
       {
           {1, "node_id", "string", "singular"},
           {2, "lease_epoch", "uint64", "singular"},
           {3, "expires_at_unix_ms", "uint64", "singular"},
           {4, "meta_backend_persistence", "enum", "singular"},
           {5, "meta_backend_healthy", "bool", "singular"},
           {6, "meta_persistence_ready", "bool", "singular"},
           {7, "meta_persistence_detail", "string", "singular"},
           {8, "lease_remaining_ms", "uint64", "singular"},
       }},
      {"qel.meta.v1.LookupNodeRequest",
       {
           {1, "request_id", "string", "singular"},
           {2, "node_id", "string", "singular"},
       }},
      {"qel.meta.v1.LookupNodeReply",
       {
           {1, "node", "qel.meta.v1.NodeDescriptor", "singular"},
           {2, "lease_epoch", "uint64", "singular"},
           {3, "expires_at_unix_ms", "uint64", "singular"},
           {4, "found", "bool", "singular"},
       }},
      {"qel.meta.v1.NodeDescriptor",
       {
           {1, "node_id", "string", "singular"},
           {2, "endpoint", "qel.meta.v1.NodeEndpoint", "singular"},
           {3, "labels", "map<string,string>", "map"},
           {4, "capabilities", "string", "repeated"},
           {5, "session_id", "string", "singular"},
           {6, "storage_devices", "qel.meta.v1.DfsStorageDevice", "repeated"},
       }},
      {"qel.meta.v1.NodeEndpoint",
       {
           {1, "grpc_addr", "string", "singular"},
           {2, "data_addr", "string", "singular"},
           {3, "rest_addr", "string", "singular"},
           {4, "nfs_addr", "string", "singular"},
       }},
      {"qel.meta.v1.RootAccess",
       {
           {1, "root_id", "string", "singular"},
           {2, "root_epoch", "uint64", "singular"},
           {3, "home_node_id", "string", "singular"},
           {4, "holder_node_id", "string", "singular"},
           {5, "session_id", "string", "singular"},
           {6, "access_generation", "uint64", "singular"},
           {8, "rights", "enum", "repeated"},
           {9, "fencing_token", "string", "singular"},
           {10, "home_session_id", "string", "singular"},
       }},
      {"qel.meta.v1.PresentedRootAccess",
       {
           {1, "root_id", "string", "singular"},
           {2, "root_epoch", "uint64", "singular"},
           {3, "home_node_id", "string", "singular"},
           {4, "holder_node_id", "string", "singular"},
           {5, "session_id", "string", "singular"},
           {6, "access_generation", "uint64", "singular"},
           {7, "fencing_token", "string", "singular"},
           {8, "home_session_id", "string", "singular"},
       }},
      {"qel.meta.v1.RootReservation",
       {
           {1, "root_id", "string", "singular"},
           {2, "root_epoch", "uint64", "singular"},
           {3, "home_node_id", "string", "singular"},
           {4, "session_id", "string", "singular"},
           {5, "create_intent_id", "string", "singular"},
           {6, "prepare_token", "string", "singular"},
           {7, "requester_node_id", "string", "singular"},
           {8, "requester_session_id", "string", "singular"},
       }},
      {"qel.meta.v1.RootLocation",
       {
           {1, "root_id", "string", "singular"},
           {2, "root_epoch", "uint64", "singular"},
           {3, "home_node_id", "string", "singular"},
           {5, "home_session_id", "string", "singular"},
           {6, "home_nfs_addr", "string", "singular"},
       }},
      {"qel.meta.v1.RootCommand",
       {
           {1, "command_id", "string", "singular"},
           {2, "command_type", "enum", "singular"},
           {3, "access", "qel.meta.v1.RootAccess", "singular"},
           {4, "revision", "uint64", "singular"},
       }},
      {"qel.meta.v1.RootCommandBatchEvents",
       {
           {1, "start_revision", "uint64", "singular"},
           {2, "next_revision", "uint64", "singular"},
           {3, "commands", "qel.meta.v1.RootCommand", "repeated"},
       }},
      {"qel.meta.v1.RootCommandBatchCompacted",
       {
           {1, "requested_after", "uint64", "singular"},
           {2, "compacted_to", "uint64", "singular"},
           {3, "recovery_cursor", "qel.meta.v1.RootCommandRecoveryCursor", "singular"},
       }},
      {"qel.meta.v1.RootCommandRecoveryCursor",
       {
           {1, "resume_after", "uint64", "singular"},
           {2, "reason", "enum", "singular"},
       }},
      {"qel.meta.v1.RootCommandBatchUnsupported",
       {
           {1, "message", "string", "singular"},
       }},
      {"qel.meta.v1.RootCommandBatchReply",
       {
           {1, "events", "qel.meta.v1.RootCommandBatchEvents", "oneof result"},
           {2, "compacted", "qel.meta.v1.RootCommandBatchCompacted", "oneof result"},
           {3, "unsupported", "qel.meta.v1.RootCommandBatchUnsupported", "oneof result"},
       }},
      {"qel.meta.v1.ReserveRootRequest",
       {
           {1, "request_id", "string", "singular"},
           {2, "root_id", "string", "singular"},
           {3, "preferred_home_node_id", "string", "singular"},
           {4, "session_id", "string", "singular"},
           {5, "rights", "enum", "repeated"},
           {6, "expected_root_epoch", "uint64", "singular"},
           {7, "parent_root_id", "string", "singular"},
           {8, "create_intent_id", "string", "singular"},
           {9, "conflict_policy", "enum", "singular"},
       }},
      {"qel.meta.v1.ReserveRootReply",
       {
           {1, "reservation", "qel.meta.v1.RootReservation", "singular"},
           {2, "already_reserved_by_same_intent", "bool", "singular"},
       }},
      {"qel.meta.v1.ActivateRootRequest",
       {
           {1, "request_id", "string", "singular"},
           {2, "reservation", "qel.meta.v1.RootReservation", "singular"},
           {3, "local_prepare_id", "string", "singular"},
           {4, "parent_fsync_generation", "uint64", "singular"},
           {5, "parent_fsync_complete", "bool", "singular"},
       }},
      {"qel.meta.v1.ActivateRootReply",
       {
           {1, "access", "qel.meta.v1.RootAccess", "singular"},
       }},
      {"qel.meta.v1.AcquireRootReply",
       {
           {1, "access", "qel.meta.v1.RootAccess", "singular"},
       }},
      {"qel.meta.v1.RecoverRootReply",
       {
           {1, "access", "qel.meta.v1.RootAccess", "singular"},
       }},
      {"qel.meta.v1.AbortRootRequest",
       {
           {1, "request_id", "string", "singular"},
           {2, "root_id", "string", "singular"},
           {3, "root_epoch", "uint64", "singular"},
           {4, "session_id", "string", "singular"},
           {5, "create_intent_id", "string", "singular"},
           {6, "reason", "string", "singular"},
           {7, "prepare_token", "string", "singular"},
       }},
      {"qel.meta.v1.DeactivateRootRequest",
       {
           {1, "request_id", "string", "singular"},
           {2, "root_id", "string", "singular"},
           {3, "root_epoch", "uint64", "singular"},
           {4, "home_node_id", "string", "singular"},
           {5, "home_session_id", "string", "singular"},
           {6, "reason", "string", "singular"},
       }},
      {"qel.meta.v1.AbortRootReply", {}},
      {"qel.meta.v1.DeactivateRootReply", {}},
      {"qel.meta.v1.AckRevocationReply", {}},
      {"qel.meta.v1.LookupRootRequest",
       {
           {1, "request_id", "string", "singular"},
           {2, "root_id", "string", "singular"},
       }},
      {"qel.meta.v1.LookupRootReply",
       {
           {1, "location", "qel.meta.v1.RootLocation", "singular"},
           {2, "found", "bool", "singular"},
           {3, "reservation", "qel.meta.v1.RootReservation", "singular"},
       }},
      {"qel.meta.v1.ListOwnerRootsRequest",
       {
           {1, "request_id", "string", "singular"},
           {2, "home_node_id", "string", "singular"},
       }},
      {"qel.meta.v1.ListOwnerRootsReply",
       {
           {1, "active_roots", "qel.meta.v1.RootLocation", "repeated"},
           {2, "pending_reservations", "qel.meta.v1.RootReservation", "repeated"},
           {3, "authority_revision", "uint64", "singular"},
       }},
      {"qel.meta.v1.ListActiveOutletRootsRequest",
       {
           {1, "request_id", "string", "singular"},
           {2, "known_digest", "string", "singular"},
       }},
      {"qel.meta.v1.ListActiveOutletRootsReply",
       {
           {1, "active_roots", "qel.meta.v1.RootLocation", "repeated"},
           {2, "authority_revision", "uint64", "singular"},
           {3, "digest", "string", "singular"},
           {4, "unchanged", "bool", "singular"},
       }},
      {"qel.meta.v1.AcquireRootRequest",
       {
           {1, "request_id", "string", "singular"},
           {2, "root_id", "string", "singular"},
           {3, "requester_node_id", "string", "singular"},
           {4, "session_id", "string", "singular"},
           {5, "rights", "enum", "repeated"},
           {6, "expected_root_epoch", "uint64", "singular"},
           {7, "expected_access_generation", "uint64", "singular"},
       }},
      {"qel.meta.v1.ValidateRootAccessRequest",
       {
           {1, "request_id", "string", "singular"},
           {2, "presented_access", "qel.meta.v1.PresentedRootAccess", "singular"},
           {3, "observed_peer_node_id", "string", "singular"},
           {4, "validator_home_node_id", "string", "singular"},
           {5, "validator_home_session_id", "string", "singular"},
       }},
      {"qel.meta.v1.ValidateRootAccessReply",
       {
           {1, "access", "qel.meta.v1.RootAccess", "singular"},
           {2, "authority_revision", "uint64", "singular"},
       }},
      {"qel.meta.v1.WatchRootCommandsRequest",
       {
           {1, "node_id", "string", "singular"},
           {2, "session_id", "string", "singular"},
           {3, "after_revision", "uint64", "singular"},
       }},
      {"qel.meta.v1.PollRootCommandBatchRequest",
       {
           {1, "node_id", "string", "singular"},
           {2, "session_id", "string", "singular"},
           {3, "after_revision", "uint64", "singular"},
       }},
      {"qel.meta.v1.AckRevocationRequest",
       {
           {1, "request_id", "string", "singular"},
           {2, "command_id", "string", "singular"},
           {3, "node_id", "string", "singular"},
           {4, "session_id", "string", "singular"},
           {5, "root_id", "string", "singular"},
           {6, "root_epoch", "uint64", "singular"},
           {7, "access_generation", "uint64", "singular"},
           {8, "success", "bool", "singular"},
           {9, "message", "string", "singular"},
       }},
      {"qel.meta.v1.RecoverRootRequest",
       {
           {1, "request_id", "string", "singular"},
           {2, "root_id", "string", "singular"},
           {3, "expected_root_epoch", "uint64", "singular"},
           {4, "home_node_id", "string", "singular"},
           {5, "home_session_id", "string", "singular"},
           {6, "local_prepare_id", "string", "singular"},
       }},
  };
  return rows;
}

const std::vector<ServiceRow>& service_table() {
  static const std::vector<ServiceRow> rows = {
      {"qel.meta.v1.Meta",
       {
           {"Ping", "qel.meta.v1.PingRequest", "qel.meta.v1.PingReply", false},
           {"RegisterNode", "qel.meta.v1.RegisterNodeRequest", "qel.meta.v1.RegisterNodeReply",
            false},
           {"LookupNode", "qel.meta.v1.LookupNodeRequest", "qel.meta.v1.LookupNodeReply", false},
       }},
      {"qel.meta.v1.OwnerRoots",
       {
           {"ReserveRoot", "qel.meta.v1.ReserveRootRequest", "qel.meta.v1.ReserveRootReply", false},
           {"ActivateRoot", "qel.meta.v1.ActivateRootRequest", "qel.meta.v1.ActivateRootReply",
            false},
           {"AbortRoot", "qel.meta.v1.AbortRootRequest", "qel.meta.v1.AbortRootReply", false},
           {"DeactivateRoot", "qel.meta.v1.DeactivateRootRequest",
            "qel.meta.v1.DeactivateRootReply", false},
           {"LookupRoot", "qel.meta.v1.LookupRootRequest", "qel.meta.v1.LookupRootReply", false},
           {"ListOwnerRoots", "qel.meta.v1.ListOwnerRootsRequest",
            "qel.meta.v1.ListOwnerRootsReply", false},
           {"ListActiveOutletRoots", "qel.meta.v1.ListActiveOutletRootsRequest",
            "qel.meta.v1.ListActiveOutletRootsReply", false},
           {"AcquireRoot", "qel.meta.v1.AcquireRootRequest", "qel.meta.v1.AcquireRootReply", false},
           {"ValidateRootAccess", "qel.meta.v1.ValidateRootAccessRequest",
            "qel.meta.v1.ValidateRootAccessReply", false},
           {"WatchRootCommands", "qel.meta.v1.WatchRootCommandsRequest", "qel.meta.v1.RootCommand",
            true},
           {"PollRootCommandBatch", "qel.meta.v1.PollRootCommandBatchRequest",
            "qel.meta.v1.RootCommandBatchReply", false},
           {"AckRevocation", "qel.meta.v1.AckRevocationRequest", "qel.meta.v1.AckRevocationReply",
            false},
           {"RecoverRoot", "qel.meta.v1.RecoverRootRequest", "qel.meta.v1.RecoverRootReply", false},
       }},
      {"qel.meta.v1.DfsMeta",
       {
           {"UpdateGcReference", "qel.meta.v1.UpdateDfsGcReferenceRequest",
            "qel.meta.v1.UpdateDfsGcReferenceReply", false},
           {"ReleaseGcReferences", "qel.meta.v1.ReleaseDfsGcReferencesRequest",
            "qel.meta.v1.ReleaseDfsGcReferencesReply", false},
           {"CollectGarbage", "qel.meta.v1.CollectDfsGarbageRequest",
            "qel.meta.v1.CollectDfsGarbageReply", false},
           {"Lookup", "qel.meta.v1.DfsLookupRequest", "qel.meta.v1.DfsLookupReply", false},
           {"Create", "qel.meta.v1.DfsCreateRequest", "qel.meta.v1.DfsCreateReply", false},
           {"Mkdir", "qel.meta.v1.DfsMkdirRequest", "qel.meta.v1.DfsMkdirReply", false},
           {"ReadDir", "qel.meta.v1.DfsReadDirRequest", "qel.meta.v1.DfsReadDirReply", false},
           {"Unlink", "qel.meta.v1.DfsUnlinkRequest", "qel.meta.v1.DfsUnlinkReply", false},
           {"Rmdir", "qel.meta.v1.DfsRmdirRequest", "qel.meta.v1.DfsRmdirReply", false},
           {"Rename", "qel.meta.v1.DfsRenameRequest", "qel.meta.v1.DfsRenameReply", false},
           {"Link", "qel.meta.v1.DfsLinkRequest", "qel.meta.v1.DfsLinkReply", false},
           {"Symlink", "qel.meta.v1.DfsSymlinkRequest", "qel.meta.v1.DfsSymlinkReply", false},
           {"Mknod", "qel.meta.v1.DfsMknodRequest", "qel.meta.v1.DfsMknodReply", false},
           {"ReadLink", "qel.meta.v1.DfsReadLinkRequest", "qel.meta.v1.DfsReadLinkReply", false},
           {"SetInodeAttributes", "qel.meta.v1.DfsSetInodeAttributesRequest",
            "qel.meta.v1.DfsSetInodeAttributesReply", false},
           {"GetXattr", "qel.meta.v1.DfsGetXattrRequest", "qel.meta.v1.DfsGetXattrReply", false},
           {"ListXattr", "qel.meta.v1.DfsListXattrRequest", "qel.meta.v1.DfsListXattrReply", false},
           {"PublishReadCache", "qel.meta.v1.PublishDfsReadCacheRequest",
            "qel.meta.v1.PublishDfsReadCacheReply", false},
           {"RetireReadCache", "qel.meta.v1.RetireDfsReadCacheRequest",
            "qel.meta.v1.RetireDfsReadCacheReply", false},
           {"RestoreFileChunk", "qel.meta.v1.RestoreDfsFileChunkRequest",
            "qel.meta.v1.RestoreDfsFileChunkReply", false},
           {"BindLazySource", "qel.meta.v1.DfsBindLazySourceRequest",
            "qel.meta.v1.DfsSetXattrReply", false},
           {"SetXattr", "qel.meta.v1.DfsSetXattrRequest", "qel.meta.v1.DfsSetXattrReply", false},
           {"RemoveXattr", "qel.meta.v1.DfsRemoveXattrRequest", "qel.meta.v1.DfsRemoveXattrReply",
            false},
           {"OpenWrite", "qel.meta.v1.OpenDfsWriteRequest", "qel.meta.v1.OpenDfsWriteReply", false},
           {"ResolveLockAuthority", "qel.meta.v1.ResolveDfsLockAuthorityRequest",
            "qel.meta.v1.ResolveDfsLockAuthorityReply", false},
           {"ResolveWriteAuthority", "qel.meta.v1.ResolveDfsWriteAuthorityRequest",
            "qel.meta.v1.ResolveDfsWriteAuthorityReply", false},
           {"RenewWriteLease", "qel.meta.v1.RenewDfsWriteLeaseRequest",
            "qel.meta.v1.DfsWriteLeaseReply", false},
           {"GetInode", "qel.meta.v1.GetDfsInodeRequest", "qel.meta.v1.GetDfsInodeReply", false},
           {"GetFileVersion", "qel.meta.v1.GetFileVersionRequest",
            "qel.meta.v1.GetFileVersionReply", false},
           {"GetPlacementSnapshot", "qel.meta.v1.GetDfsPlacementSnapshotRequest",
            "qel.meta.v1.GetDfsPlacementSnapshotReply", false},
           {"ValidateReplicaWrite", "qel.meta.v1.ValidateDfsReplicaWriteRequest",
            "qel.meta.v1.ValidateDfsReplicaWriteReply", false},
           {"ClaimReplicationTask", "qel.meta.v1.ClaimDfsReplicationTaskRequest",
            "qel.meta.v1.ClaimDfsReplicationTaskReply", false},
           {"ReportReplicationTask", "qel.meta.v1.ReportDfsReplicationTaskRequest",
            "qel.meta.v1.ReportDfsReplicationTaskReply", false},
           {"ReportChunkCorruption", "qel.meta.v1.ReportDfsChunkCorruptionRequest",
            "qel.meta.v1.ReportDfsChunkCorruptionReply", false},
           {"GetChunkSources", "qel.meta.v1.GetDfsChunkSourcesRequest",
            "qel.meta.v1.GetDfsChunkSourcesReply", false},
           {"ValidateReadGrants", "qel.meta.v1.ValidateDfsReadGrantsRequest",
            "qel.meta.v1.ValidateDfsReadGrantsReply", false},
           {"ValidateExternalReadGrants", "qel.meta.v1.ValidateExternalReadGrantsRequest",
            "qel.meta.v1.ValidateExternalReadGrantsReply", false},
           {"AuthorizeCurrentExternalRead", "qel.meta.v1.AuthorizeCurrentExternalReadRequest",
            "qel.meta.v1.AuthorizeCurrentExternalReadReply", false},
           {"AuthorizeExternalVersionRead", "qel.meta.v1.AuthorizeExternalVersionReadRequest",
            "qel.meta.v1.AuthorizeExternalVersionReadReply", false},
           {"SyncInodeMetadata", "qel.meta.v1.SyncDfsInodeMetadataRequest",
            "qel.meta.v1.SyncDfsInodeMetadataReply", false},
           {"CommitFileVersion", "qel.meta.v1.CommitFileVersionRequest",
            "qel.meta.v1.CommitFileVersionReply", false},
       }},
  };
  return rows;
}

std::string type_of(const pb::FieldDescriptor* f) {
  if (f->is_map()) {
    const auto* entry = f->message_type();
    return "map<" + std::string(entry->field(0)->type_name()) + "," +
           std::string(entry->field(1)->type_name()) + ">";
  }
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return f->message_type()->full_name();
    case pb::FieldDescriptor::TYPE_ENUM:
      return "enum";
    default:
      return f->type_name();
  }
}

std::string label_of(const pb::FieldDescriptor* f) {
  if (f->is_map()) return "map";
  if (f->is_repeated()) return "repeated";
  if (const auto* oneof = f->real_containing_oneof()) return "oneof " + oneof->name();
  if (f->has_optional_keyword()) return "optional";
  return "singular";
}

// The service-only file has no message to touch; referring to its descriptor
// table links its object in, which registers it with the generated pool.
const void* volatile dfs_meta_file = &descriptor_table_qel_2fmeta_2fv1_2fdfs_5fmeta_2eproto;

const pb::DescriptorPool* pool() {
  // Touch each generated file so that the generated pool has built it.
  qel::meta::v1::DfsFileVersion::descriptor();
  qel::meta::v1::PingRequest::descriptor();
  qel::meta::v1::RootAccess::descriptor();
  return pb::DescriptorPool::generated_pool();
}

TEST(MetaSchema, EveryMessageMatchesItsTable) {
  for (const auto& row : message_table()) {
    SCOPED_TRACE(row.name);
    const pb::Descriptor* d = pool()->FindMessageTypeByName(row.name);
    ASSERT_NE(d, nullptr) << "message missing";
    EXPECT_EQ(d->field_count(), static_cast<int>(row.fields.size()));
    for (const auto& want : row.fields) {
      SCOPED_TRACE(want.name);
      const pb::FieldDescriptor* f = d->FindFieldByNumber(want.number);
      ASSERT_NE(f, nullptr) << "no field " << want.number;
      EXPECT_EQ(f->name(), want.name);
      EXPECT_EQ(type_of(f), want.type);
      EXPECT_EQ(label_of(f), want.label);
      if (f->is_repeated() && f->is_packable()) {
        EXPECT_TRUE(f->is_packed()) << "repeated scalars are written packed";
      }
    }
  }
}

// Collects every message declared in the package, nested ones included.
void collect(const pb::Descriptor* d, std::set<std::string>* out) {
  if (d->options().map_entry()) return;
  out->insert(d->full_name());
  for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i), out);
}

TEST(MetaSchema, PackageHoldsNoMessageOutsideTheTables) {
  std::set<std::string> declared;
  for (const char* file : {"qel/meta/v1/dfs.proto", "qel/meta/v1/meta.proto",
                           "qel/meta/v1/owner_roots.proto", "qel/meta/v1/dfs_meta.proto"}) {
    const pb::FileDescriptor* fd = pool()->FindFileByName(file);
    ASSERT_NE(fd, nullptr) << file;
    EXPECT_EQ(fd->package(), "qel.meta.v1");
    EXPECT_EQ(fd->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    for (int i = 0; i < fd->message_type_count(); ++i) collect(fd->message_type(i), &declared);
  }
  std::set<std::string> tabled;
  for (const auto& row : message_table()) {
    EXPECT_TRUE(tabled.insert(row.name).second) << "table lists " << row.name << " twice";
  }
  EXPECT_EQ(declared, tabled);
}

TEST(MetaSchema, EnumerationsHaveZeroUnsetAndOnePrefix) {
  for (const auto& row : message_table()) {
    const pb::Descriptor* d = pool()->FindMessageTypeByName(row.name);
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      if (f->type() != pb::FieldDescriptor::TYPE_ENUM) continue;
      SCOPED_TRACE(f->full_name());
      const pb::EnumDescriptor* e = f->enum_type();
      const pb::EnumValueDescriptor* unset = e->FindValueByNumber(0);
      ASSERT_NE(unset, nullptr);
      const std::string suffix = "UNSPECIFIED";
      ASSERT_TRUE(unset->name().ends_with(suffix)) << unset->name();
      const std::string prefix = unset->name().substr(0, unset->name().size() - suffix.size());
      for (int v = 0; v < e->value_count(); ++v) {
        EXPECT_TRUE(e->value(v)->name().starts_with(prefix)) << e->value(v)->name();
        EXPECT_GE(e->value(v)->number(), 0);
      }
    }
  }
}

TEST(MetaSchema, ServicesDeclareTheirMethodsInOrder) {
  for (const auto& row : service_table()) {
    SCOPED_TRACE(row.name);
    const pb::ServiceDescriptor* s = pool()->FindServiceByName(row.name);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->method_count(), static_cast<int>(row.methods.size()));
    for (int i = 0; i < s->method_count(); ++i) {
      const pb::MethodDescriptor* m = s->method(i);
      const MethodRow& want = row.methods[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(m->name(), want.name);
      EXPECT_EQ(m->input_type()->full_name(), want.input);
      EXPECT_EQ(m->output_type()->full_name(), want.output);
      EXPECT_FALSE(m->client_streaming());
      EXPECT_EQ(m->server_streaming(), want.server_streaming);
    }
  }
  EXPECT_EQ(pool()->FindServiceByName("qel.meta.v1.Meta")->method_count(), 3);
  EXPECT_EQ(pool()->FindServiceByName("qel.meta.v1.OwnerRoots")->method_count(), 13);
  EXPECT_EQ(pool()->FindServiceByName("qel.meta.v1.DfsMeta")->method_count(), 41);
}

}  // namespace
