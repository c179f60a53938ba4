// Request records of the mutating DFS operations. They exist only to be
// hashed: the request digest (plain BLAKE3 of the compact JSON form) tells a
// genuine retry under an operation identity from a different request that
// reuses it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/blake3/blake3.h"
#include "lib/error/error.h"
#include "src/dfs/codec.h"
#include "src/dfs/copy.h"
#include "src/dfs/gc_fence.h"
#include "src/dfs/namespace.h"
#include "src/dfs/placement.h"
#include "src/dfs/policy.h"
#include "src/dfs/types.h"

namespace qel::dfs {

// POSIX identity of the process on whose behalf a node acts.
struct CallerContext {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> supplementary_gids;  // order is part of the digest

  // Passes each field to the visitor v as a key and a member. Self is a template parameter so that
  // one list serves both const and mutable records. The visiting order is the JSON member order
  // and the digest covers that text, so renaming a key, moving a line or adding a field that is
  // written changes the digest of otherwise equal requests. The other records below follow the
  // same pattern.
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("uid", s.uid);
    v("gid", s.gid);
    // An empty list is written as [] rather than dropped, and {1, 2} hashes differently from {2,
    // 1}.
    v("supplementary_gids", s.supplementary_gids);
  }
  friend bool operator==(const CallerContext&, const CallerContext&) = default;
};

// Written to JSON by name and not by number, so the strings in variant_names enter the rename
// digest.
enum class RenameMode : std::uint8_t { NoReplace = 0, Replace = 1 };
// Entry i names the enumerator with value i: Replace is 1 and so takes the second string. A new
// enumerator needs its name at the matching position and a larger array size.
constexpr std::array<std::string_view, 2> variant_names(RenameMode) {
  return {"NoReplace", "Replace"};
}

// The wire form numbers these one higher (DataOnly 1, Full 2), because 0 there means that no mode
// was given.
enum class CommitMetadataMode : std::uint8_t { DataOnly = 0, Full = 1 };
// Same index rule as for RenameMode: DataOnly is entry 0 and Full is entry 1.
constexpr std::array<std::string_view, 2> variant_names(CommitMetadataMode) {
  return {"DataOnly", "Full"};
}

// Nested in CommitFileVersion. A default delta still appears there in full: mode DataOnly, both
// times null and kill_suidgid false.
struct CommitMetadataDelta {
  CommitMetadataMode mode = CommitMetadataMode::DataOnly;
  // Absent is written as null. The wire conversion turns a time of 0 into absent, so a sent 0 and
  // an unset time give the same digest.
  std::optional<std::uint64_t> mtime_unix_ms;
  std::optional<std::uint64_t> ctime_unix_ms;
  bool kill_suidgid = false;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("mode", s.mode);
    v("mtime_unix_ms", s.mtime_unix_ms);
    v("ctime_unix_ms", s.ctime_unix_ms);
    v("kill_suidgid", s.kill_suidgid);
  }
  friend bool operator==(const CommitMetadataDelta&, const CommitMetadataDelta&) = default;
};

// Copy-on-write source range of a commit.
struct CloneSource {
  std::string version;  // the source file version id
  // These three numbers enter the commit digest as given, so the same clone shifted by one byte
  // counts as a different request.
  std::uint64_t source_offset = 0;
  std::uint64_t destination_offset = 0;
  std::uint64_t length = 0;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("version", s.version);
    v("source_offset", s.source_offset);
    v("destination_offset", s.destination_offset);
    v("length", s.length);
  }
  friend bool operator==(const CloneSource&, const CloneSource&) = default;
};

// Holds two ids of the same type, the existing inode and the parent. In a braced list only their
// position tells them apart, so swapping them still compiles.
struct LinkRequest {
  std::string caller_id;
  OperationId operation_id;
  NamespaceId namespace_id;
  InodeId existing_inode_id;
  // Part of the digest, so a retry must repeat the revision it first sent; a refreshed value under
  // the same operation id makes a different request.
  std::uint64_t expected_inode_revision = 0;
  InodeId parent_inode_id;
  // Raw bytes, written to JSON as an array of numbers: "a" becomes [97]. A name that is not valid
  // UTF-8, such as ff fe, can therefore be encoded and hashed without loss.
  Bytes name;
  CallerContext caller;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("caller_id", s.caller_id);
    v("operation_id", s.operation_id);
    v("namespace_id", s.namespace_id);
    v("existing_inode_id", s.existing_inode_id);
    v("expected_inode_revision", s.expected_inode_revision);
    v("parent_inode_id", s.parent_inode_id);
    v("name", s.name);
    v("caller", s.caller);
  }
  friend bool operator==(const LinkRequest&, const LinkRequest&) = default;
};

struct MkdirRequest {
  std::string caller_id;
  OperationId operation_id;
  NamespaceId namespace_id;
  InodeId parent_inode_id;
  Bytes name;
  // Nested in the hashed text, so two mkdir requests for one name with different modes have
  // different digests.
  InodeAttributes attributes;
  CallerContext caller;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("caller_id", s.caller_id);
    v("operation_id", s.operation_id);
    v("namespace_id", s.namespace_id);
    v("parent_inode_id", s.parent_inode_id);
    v("name", s.name);
    v("attributes", s.attributes);
    v("caller", s.caller);
  }
  friend bool operator==(const MkdirRequest&, const MkdirRequest&) = default;
};

struct MknodRequest {
  std::string caller_id;
  OperationId operation_id;
  NamespaceId namespace_id;
  InodeId parent_inode_id;
  Bytes name;
  // Written as an object keyed by the node type: a block device with rdev 2049 becomes
  // {"BlockDevice":{"rdev":2049}}.
  SpecialNode kind;
  InodeAttributes attributes;
  CallerContext caller;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("caller_id", s.caller_id);
    v("operation_id", s.operation_id);
    v("namespace_id", s.namespace_id);
    v("parent_inode_id", s.parent_inode_id);
    v("name", s.name);
    v("kind", s.kind);
    v("attributes", s.attributes);
    v("caller", s.caller);
  }
  friend bool operator==(const MknodRequest&, const MknodRequest&) = default;
};

struct SymlinkRequest {
  std::string caller_id;
  OperationId operation_id;
  NamespaceId namespace_id;
  InodeId parent_inode_id;
  Bytes name;
  // Hashed as raw bytes like the name. Nothing is normalised, so "../t" and "./../t" are different
  // targets.
  Bytes target;
  InodeAttributes attributes;
  CallerContext caller;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("caller_id", s.caller_id);
    v("operation_id", s.operation_id);
    v("namespace_id", s.namespace_id);
    v("parent_inode_id", s.parent_inode_id);
    v("name", s.name);
    v("target", s.target);
    v("attributes", s.attributes);
    v("caller", s.caller);
  }
  friend bool operator==(const SymlinkRequest&, const SymlinkRequest&) = default;
};

// Unlink and Rmdir: the record does not say which of the two it was.
struct UnlinkRequest {
  std::string caller_id;
  OperationId operation_id;
  NamespaceId namespace_id;
  InodeId parent_inode_id;
  Bytes name;
  CallerContext caller;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("caller_id", s.caller_id);
    v("operation_id", s.operation_id);
    v("namespace_id", s.namespace_id);
    v("parent_inode_id", s.parent_inode_id);
    v("name", s.name);
    v("caller", s.caller);
  }
  friend bool operator==(const UnlinkRequest&, const UnlinkRequest&) = default;
};

// Each end has its own parent and name, so a move between directories and a rename inside one
// directory use the same record.
struct RenameRequest {
  std::string caller_id;
  OperationId operation_id;
  NamespaceId namespace_id;
  InodeId old_parent_inode_id;
  Bytes old_name;
  InodeId new_parent_inode_id;
  Bytes new_name;
  // Replacing has to be asked for, since the default is NoReplace. Two renames that differ only in
  // this field have different digests.
  RenameMode mode = RenameMode::NoReplace;
  CallerContext caller;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("caller_id", s.caller_id);
    v("operation_id", s.operation_id);
    v("namespace_id", s.namespace_id);
    v("old_parent_inode_id", s.old_parent_inode_id);
    v("old_name", s.old_name);
    v("new_parent_inode_id", s.new_parent_inode_id);
    v("new_name", s.new_name);
    v("mode", s.mode);
    v("caller", s.caller);
  }
  friend bool operator==(const RenameRequest&, const RenameRequest&) = default;
};

// Unlike the namespace requests above, this record also holds the caller's session and node epoch.
// Both are hashed, so the same operation id sent from a new session or epoch gives a different
// digest.
struct PublishReadCache {
  std::string caller_id;
  std::string caller_session_id;
  std::uint64_t caller_node_epoch = 0;
  OperationId operation_id;
  NamespaceId namespace_id;
  FileVersionId file_version_id;
  LayoutRootId layout_root_id;
  // A single ReplicaAck, although RestoreFileChunk uses the same key for a ChunkReceipt.
  ReplicaAck receipt;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("caller_id", s.caller_id);
    v("caller_session_id", s.caller_session_id);
    v("caller_node_epoch", s.caller_node_epoch);
    v("operation_id", s.operation_id);
    v("namespace_id", s.namespace_id);
    v("file_version_id", s.file_version_id);
    v("layout_root_id", s.layout_root_id);
    v("receipt", s.receipt);
  }
  friend bool operator==(const PublishReadCache&, const PublishReadCache&) = default;
};

struct RetireReadCache {
  std::string caller_id;
  std::string caller_session_id;
  std::uint64_t caller_node_epoch = 0;
  OperationId operation_id;
  // The copy is given as a record and not just by id, so a change in its written fields changes
  // the digest even if the id stays the same.
  CopyRecord copy;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("caller_id", s.caller_id);
    v("caller_session_id", s.caller_session_id);
    v("caller_node_epoch", s.caller_node_epoch);
    v("operation_id", s.operation_id);
    v("copy", s.copy);
  }
  friend bool operator==(const RetireReadCache&, const RetireReadCache&) = default;
};

struct RestoreFileChunk {
  std::string caller_id;
  OperationId operation_id;
  FileVersionId file_version_id;
  LayoutRootId layout_root_id;
  // The lease is hashed too: a retry that presents a changed lease no longer matches the first
  // request.
  WriteLease write_lease;
  ChunkReceipt receipt;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("caller_id", s.caller_id);
    v("operation_id", s.operation_id);
    v("file_version_id", s.file_version_id);
    v("layout_root_id", s.layout_root_id);
    v("write_lease", s.write_lease);
    v("receipt", s.receipt);
  }
  friend bool operator==(const RestoreFileChunk&, const RestoreFileChunk&) = default;
};

// Carries no caller id: the caller is part of the request key the outcome is
// saved under, not of the hashed record.
struct CommitFileVersion {
  std::optional<gc::GcFence> gc_fence;  // left out of JSON when absent
  OperationId operation_id;
  InodeId inode_id;
  WriteLease write_lease;
  std::uint64_t expected_inode_revision = 0;
  // Absent is written as null, unlike gc_fence, whose key disappears.
  std::optional<FileVersionId> expected_head_version;
  FileVersion file_version;
  LayoutRoot layout_root;
  // Written in list order, so the same receipts in another order give another digest.
  std::vector<ChunkReceipt> chunk_receipts;
  std::optional<CloneSource> clone_source;
  CommitMetadataDelta metadata_delta;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    // Without the omit_if_absent tag an absent fence would be written as null, which would change
    // the digest of each unfenced commit. A present fence is the first member of the JSON object.
    v("gc_fence", s.gc_fence, omit_if_absent);
    v("operation_id", s.operation_id);
    v("inode_id", s.inode_id);
    v("write_lease", s.write_lease);
    v("expected_inode_revision", s.expected_inode_revision);
    v("expected_head_version", s.expected_head_version);
    v("file_version", s.file_version);
    v("layout_root", s.layout_root);
    v("chunk_receipts", s.chunk_receipts);
    v("clone_source", s.clone_source);
    v("metadata_delta", s.metadata_delta);
  }
  friend bool operator==(const CommitFileVersion&, const CommitFileVersion&) = default;
};

struct ClaimReplicationTask {
  std::string caller_id;
  std::string caller_session_id;
  std::uint64_t caller_node_epoch = 0;
  OperationId operation_id;
  // Hashed like the rest, so asking for another lease time under the same operation id counts as a
  // different request.
  std::uint64_t lease_seconds = 0;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("caller_id", s.caller_id);
    v("caller_session_id", s.caller_session_id);
    v("caller_node_epoch", s.caller_node_epoch);
    v("operation_id", s.operation_id);
    v("lease_seconds", s.lease_seconds);
  }
  friend bool operator==(const ClaimReplicationTask&, const ClaimReplicationTask&) = default;
};

struct ReportChunkCorruption {
  std::string caller_id;
  std::string caller_session_id;
  std::uint64_t caller_node_epoch = 0;
  OperationId operation_id;
  ChunkId chunk_id;
  std::string device_id;
  std::uint64_t device_epoch = 0;
  std::uint64_t catalog_revision = 0;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("caller_id", s.caller_id);
    v("caller_session_id", s.caller_session_id);
    v("caller_node_epoch", s.caller_node_epoch);
    v("operation_id", s.operation_id);
    v("chunk_id", s.chunk_id);
    v("device_id", s.device_id);
    v("device_epoch", s.device_epoch);
    v("catalog_revision", s.catalog_revision);
  }
  friend bool operator==(const ReportChunkCorruption&, const ReportChunkCorruption&) = default;
};

struct ReportReplicationTask {
  std::string caller_id;
  std::string caller_session_id;
  std::uint64_t caller_node_epoch = 0;
  OperationId operation_id;
  ReplicationClaim claim;
  std::vector<ReplicaAck> durable_acks;
  // Absent is written as null and a present string as a JSON string, so no error and an empty
  // error text hash differently.
  std::optional<std::string> error;
  bool source_invalid = false;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("caller_id", s.caller_id);
    v("caller_session_id", s.caller_session_id);
    v("caller_node_epoch", s.caller_node_epoch);
    v("operation_id", s.operation_id);
    v("claim", s.claim);
    v("durable_acks", s.durable_acks);
    v("error", s.error);
    v("source_invalid", s.source_invalid);
  }
  friend bool operator==(const ReportReplicationTask&, const ReportReplicationTask&) = default;
};

// These lines follow the record definitions, which they name, and precede request_digest, which
// calls json_append on a record.
QEL_DFS_JSON_FORM(CallerContext)
QEL_DFS_JSON_FORM(CommitMetadataDelta)
QEL_DFS_JSON_FORM(CloneSource)
QEL_DFS_JSON_FORM(LinkRequest)
QEL_DFS_JSON_FORM(MkdirRequest)
QEL_DFS_JSON_FORM(MknodRequest)
QEL_DFS_JSON_FORM(SymlinkRequest)
QEL_DFS_JSON_FORM(UnlinkRequest)
QEL_DFS_JSON_FORM(RenameRequest)
QEL_DFS_JSON_FORM(PublishReadCache)
QEL_DFS_JSON_FORM(RetireReadCache)
QEL_DFS_JSON_FORM(RestoreFileChunk)
QEL_DFS_JSON_FORM(CommitFileVersion)
QEL_DFS_JSON_FORM(ClaimReplicationTask)
QEL_DFS_JSON_FORM(ReportChunkCorruption)
QEL_DFS_JSON_FORM(ReportReplicationTask)

// Plain BLAKE3 of the complete JSON text of a request record; fails with
// "DFS namespace request cannot be encoded" (META_CATALOG_INVALID_REQUEST).
template <class R>
qel_error::Result<qel::blake3::Digest> request_digest(const R& request) {
  // The text is built in full before hashing, so the digest can be recomputed outside the program
  // from the JSON alone.
  std::string text;
  // Only a first guess that saves early regrowth; the string grows past 128 bytes when a record
  // needs it.
  text.reserve(128);
  // Returning here keeps any text left by a failed append from being hashed as if it were a whole
  // record.
  if (!json_append(request, text)) {
    return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                           "DFS namespace request cannot be encoded");
  }
  return qel::blake3::hash(text);
}

}  // namespace qel::dfs
