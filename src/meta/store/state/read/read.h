/*
 * Declares the request types, answer types and functions through which callers query a `State`
 * held by const reference. A caller fills one struct from `kind`, which converts to the `MetaRead`
 * variant, and `read` answers every kind in the one `MetaSnapshot` shape. The two recovery scans
 * and `watch` have answer types of their own, and of these functions `watch` alone returns a
 * `Result`, so it alone reports an error to its caller.
 */
#pragma once
// Reads of one immutable state: single entities, ranges and pages, the root
// epoch watermark, the recovery scans of a Home node and watches over the
// retained change events. None changes the state; two calls on the same
// state give the same answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/namespace.h"
#include "src/meta/store/model/watch.h"
#include "src/meta/store/state/state.h"

namespace qel::meta::store::state::read {

namespace kind {
struct RootEpochWatermark {};
struct NodeSession {
  std::string node_id;
  std::string session_id;
};
// A registration stores the same session record under this node-only key and under the key that
// includes the session id.
struct CurrentNodeSession {
  std::string node_id;
};
struct NodeSessions {};
struct Roots {};
struct Root {
  std::string root_id;
};
struct RootReservation {
  std::string root_id;
};
struct RootState {
  std::string root_id;
};
struct RootGrant {
  std::string root_id;
  std::string holder_node_id;
  std::string session_id;
};
struct RootGrants {
  std::string root_id;
};
// Answered with an entity only while the access holds. A different fencing token, a session whose
// expiry is not later than `now_unix_ms`, or a pending command for the grant's epoch and
// generation leaves `entity` empty. The five strings stand side by side, so positional
// initialisation with two of them swapped still compiles.
struct ValidRootAccess {
  std::string root_id;
  std::string home_session_id;
  std::string holder_node_id;
  std::string session_id;
  std::string fencing_token;
  std::uint64_t root_epoch = 0;
  std::uint64_t access_generation = 0;
};
struct RequestOutcome {
  RequestKey key;
};
struct DfsDentry {
  qel::dfs::DentryKey key;
};
struct DfsDirectory {
  std::string namespace_id;
  std::string parent_inode_id;
};
// `after` is exclusive and need not name an existing entry: after "aa" the page starts at "b". A
// `limit` of 0 gives an empty page, unlike `watch`, where 0 means no limit.
struct DfsDirectoryPage {
  std::string namespace_id;
  std::string parent_inode_id;
  qel::dfs::Bytes after;
  std::uint64_t limit = 0;
};
struct DfsDentryOfChild {
  std::string namespace_id;
  std::string child_inode_id;
};
struct DfsInode {
  std::string id;
};
struct DfsFileVersion {
  std::string id;
};
struct DfsLayoutRoot {
  std::string id;
};
struct DfsChunk {
  std::string id;
};
struct DfsPlacement {
  std::string chunk_id;
};
struct DfsPlacements {};
struct DfsPlacementPage {
  std::optional<std::string> after;
  std::uint64_t limit = 0;
};
struct DfsUnhealthyPlacements {};
struct DfsOpenReplicationTasks {};
struct DfsCopy {
  std::string id;
};
struct DfsReplicationConfig {};
struct DfsDurabilityPolicy {};
struct DfsReplicationTask {
  std::string id;
};
struct DfsReplicationTasks {};
struct DfsWriteLease {
  std::string inode_id;
};
struct DfsGc {};
struct DfsReplicaFailureConfig {};
}  // namespace kind

using MetaRead =
    std::variant<kind::RootEpochWatermark, kind::NodeSession, kind::CurrentNodeSession,
                 kind::NodeSessions, kind::Roots, kind::Root, kind::RootReservation,
                 kind::RootState, kind::RootGrant, kind::RootGrants, kind::ValidRootAccess,
                 kind::RequestOutcome, kind::DfsDentry, kind::DfsDirectory, kind::DfsDirectoryPage,
                 kind::DfsDentryOfChild, kind::DfsInode, kind::DfsFileVersion, kind::DfsLayoutRoot,
                 kind::DfsChunk, kind::DfsPlacement, kind::DfsPlacements, kind::DfsPlacementPage,
                 kind::DfsUnhealthyPlacements, kind::DfsOpenReplicationTasks, kind::DfsCopy,
                 kind::DfsReplicationConfig, kind::DfsDurabilityPolicy, kind::DfsReplicationTask,
                 kind::DfsReplicationTasks, kind::DfsWriteLease, kind::DfsGc,
                 kind::DfsReplicaFailureConfig>;

// Single-entity reads fill `entity`, while ranges and pages fill `entities`. `revision` is the one
// that wrote the entity found, or the state's own when there is none: a root written at 3 in a
// state at 6 answers 3, a missing root answers 6.
struct MetaSnapshot {
  std::optional<txn::RequestOutcome> outcome;
  std::optional<MetaEntity> entity;
  std::vector<MetaEntity> entities;
  StoreRevision revision = 0;
};

// `now_unix_ms` decides session liveness (ValidRootAccess).
MetaSnapshot read(const State& state, const MetaRead& request, std::uint64_t now_unix_ms);

struct RootRecoveryScan {
  std::string home_node_id;
  std::vector<model::RootRecord> roots;
  StoreRevision revision = 0;
};
struct OwnerRootRecoveryScan {
  std::string home_node_id;
  std::vector<model::RootRecord> roots;
  std::vector<model::RootReservationRecord> reservations;
  StoreRevision revision = 0;
};

// Both scans match on the record's home node. A node without roots gets empty vectors, not an
// error.
RootRecoveryScan scan_roots_for_recovery(const State& state, std::string_view home_node_id);
OwnerRootRecoveryScan scan_owner_roots_for_recovery(const State& state,
                                                    std::string_view home_node_id);

// Response bounds of one watch answer.
inline constexpr std::uint64_t kWatchResponseBytes = 16 * 1024 * 1024;
// Counted before the first event, which leaves 16777216 - 65536 = 16711680 bytes for the charges
// of the events.
inline constexpr std::uint64_t kWatchResponseBase = 65536;
// Holds even when the caller's limit is 0.
inline constexpr std::uint64_t kWatchMaxEvents = 16384;

// The retained events after `after`, in whole revisions, at most `limit`
// events unless one revision holds more (0: no limit).
qel_error::Result<model::WatchBatch> watch(const State& state, StoreRevision after,
                                           std::uint64_t limit);

}  // namespace qel::meta::store::state::read
