#pragma once
// Records of the DFS write and read authority that the metadata service
// computes and answers but never stores: placement snapshots, chunk sources
// with their read grants, authorised reads and the metadata-sync request.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/dfs/chunk.h"
#include "src/dfs/copy.h"
#include "src/dfs/grant_records.h"
#include "src/dfs/placement.h"
#include "src/dfs/policy.h"
#include "src/dfs/request.h"
#include "src/meta/store/engine/meta_store.h"

namespace qel::meta::dfs {

// The groups a writer may replicate a new chunk along, with the
// configuration they were built for and the store revision they reflect.
struct PlacementSnapshot {
  std::uint64_t revision = 0;
  qel::dfs::ReplicationConfig replication;
  qel::dfs::ReplicaFailureConfig failure;
  std::vector<qel::dfs::ReplicaGroup> replica_groups;
  friend bool operator==(const PlacementSnapshot&, const PlacementSnapshot&) = default;
};

// Chunk bytes [offset, offset + length).
struct ReadInterval {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ReadInterval&, const ReadInterval&) = default;
};

struct ChunkSourcesRequest {
  std::string caller_id;
  std::string namespace_id;
  std::string file_version_id;
  std::string layout_root_id;
  std::vector<qel::dfs::ChunkId> chunk_ids;
};

struct SourceCandidate {
  qel::dfs::CopyId copy_id;
  qel::dfs::ChunkId chunk_id;
  qel::dfs::CopyRole role = qel::dfs::CopyRole::DurableReplica;
  qel::dfs::CopyState state = qel::dfs::CopyState::Ready;
  qel::dfs::CopyLocation location;
  qel::dfs::DfsReadGrant read_grant;
  std::optional<std::string> data_endpoint;
  std::uint32_t load_hint = 0;
};

struct ChunkSources {
  qel::dfs::ChunkId chunk_id;
  std::vector<SourceCandidate> sources;
  std::vector<ReadInterval> allowed_ranges;
  qel::dfs::ChunkObject chunk;
};

struct ChunkSourcesAnswer {
  std::vector<ChunkSources> chunks;
  std::uint64_t revision = 0;
};

struct AuthorizedRead {
  qel::dfs::DfsReadValidation validation;
  std::vector<ReadInterval> allowed_ranges;
  std::uint64_t expires_at_unix_ms = 0;
};

// The metadata-only change of a leased file.
struct SyncInodeMetadata {
  std::string caller_id;
  std::string operation_id;
  std::string inode_id;
  std::uint64_t expected_inode_revision = 0;
  std::optional<std::string> expected_head_version_id;
  qel::dfs::WriteLease write_lease;
  qel::dfs::CommitMetadataDelta metadata_delta;
};

// A chunk range of a version for which a reader holds no source.
struct MissingReadSource {
  qel::dfs::ChunkId chunk_id;
  std::uint64_t chunk_offset = 0;
  std::uint64_t length = 0;
};

// An authorised read of a chunk's committed copy in the external store.
struct ExternalAuthorizedRead {
  qel::dfs::CopyLocation location;
  AuthorizedRead authorized;
  qel::dfs::ChunkObject chunk;
};

struct AuthorizeCurrentExternalRead {
  std::string caller_id;
  std::string inode_id;
  std::string namespace_id;
  std::string expected_head_version_id;
  std::string layout_root_id;
  std::vector<qel::dfs::DfsReadValidation> validations;
  std::vector<MissingReadSource> missing_sources;
};

struct CurrentExternalRead {
  qel::dfs::InodeRecord inode;
  bool head_changed = false;
  std::vector<ExternalAuthorizedRead> authorizations;
};

struct AuthorizeExternalVersionRead {
  std::string caller_id;
  std::string inode_id;
  std::string namespace_id;
  std::string file_version_id;
  std::string layout_root_id;
  std::vector<MissingReadSource> requests;
};

struct ExternalVersionRead {
  std::vector<ExternalAuthorizedRead> authorizations;
  std::uint64_t remaining_validity_ms = 0;
};

// The holder an authority resolution answers.
struct InodeAndLease {
  qel::dfs::InodeRecord inode;
  qel::dfs::WriteLease lease;
};

}  // namespace qel::meta::dfs
