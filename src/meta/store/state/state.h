#pragma once
// The metadata server's whole metadata in memory, as one immutable value:
// every stored entity under its key, the saved outcomes of recent requests,
// the retained change events, the retained-history index and the derived
// indexes the services query. All collections are persistent, structurally
// shared containers: a clone costs one reference-count increment per
// collection, and a change to a clone copies only the path it touches.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "lib/error/error.h"
#include "lib/pmap/map.h"
#include "lib/pmap/set.h"
#include "src/dfs/namespace.h"
#include "src/dfs/types.h"
#include "src/meta/store/history/delta.h"
#include "src/meta/store/history/index.h"
#include "src/meta/store/history/request_completion.h"
#include "src/meta/store/model/meta_entity.h"
#include "src/meta/store/model/meta_key.h"
#include "src/meta/store/model/request_key.h"
#include "src/meta/store/model/watch.h"
#include "src/meta/store/policy/history_limits.h"
#include "src/meta/store/state/request_table.h"
#include "src/meta/store/state/shared_events.h"
#include "src/meta/store/state/shared_map.h"
#include "src/meta/store/txn/txn.h"

namespace qel::meta::store::state {

using history::RequestCompletion;
using model::MetaEntity;
using model::MetaKey;
using model::RequestKey;
using model::StoreRevision;
using model::WatchEvent;

struct VersionedEntity {
  MetaEntity entity;
  StoreRevision revision = 0;  // of the transaction that last put it
  friend bool operator==(const VersionedEntity&, const VersionedEntity&) = default;
};

using SharedEvents = BasicSharedEvents<WatchEvent>;

// (namespace, child inode, parent inode, name): all entries naming one
// inode are adjacent.
using DentryChild =
    std::tuple<qel::dfs::NamespaceId, qel::dfs::InodeId, qel::dfs::InodeId, qel::dfs::Bytes>;

// Position in the metadata log of the last record applied.
struct Tip {
  std::array<std::uint8_t, 32> chain_hash{};
  std::uint64_t sequence = 0;
  std::uint64_t extra = 0;
  friend bool operator==(const Tip&, const Tip&) = default;
};

using ProtectedKeys = std::set<RequestKey>;

// Fixed charges of the state's bookkeeping.
inline constexpr std::uint64_t kAuthorityEntryCharge = 1336;
inline constexpr std::uint64_t kNodeEpochEntryCharge = 1056;
inline constexpr std::uint64_t kIndexReserve = 65536;
inline constexpr std::uint64_t kStateCharge = 408;
inline constexpr std::uint64_t kCommandIndexRootCharge = 4096;
inline constexpr std::uint64_t kCommandIdCharge = 256;

class State {
 public:
  SharedMap<MetaKey, VersionedEntity> authority;
  // Saved outcomes with their completions.
  RequestTable requests;
  pmap::Map<StoreRevision, std::uint64_t> revision_times;
  history::Index history;
  pmap::Map<std::string, std::uint64_t> command_outcomes;
  pmap::Set<DentryChild> dentries_by_child;
  pmap::Map<std::uint64_t, std::uint64_t> root_epochs;
  pmap::Set<qel::dfs::ReplicationTaskId> open_replication_tasks;
  pmap::Set<qel::dfs::ChunkId> unhealthy_placements;
  SharedEvents events;
  pmap::Map<std::string, std::uint64_t> node_epochs;
  Tip tip;
  StoreRevision revision = 0;
  StoreRevision watch_floor = 0;
  std::uint64_t event_base = 0;
  std::uint64_t command_outcome_charge = 0;
  std::uint64_t authority_charge = 0;
  bool history_ready = false;
  bool authority_charge_known = false;

  // Shares every collection; changes to either side stay on that side.
  State clone() const { return *this; }

  // ---- entity application and derived indexes ----
  qel_error::Status put_authority(MetaKey key, VersionedEntity versioned);
  qel_error::Status delete_authority(const MetaKey& key);
  void unindex_entity(const MetaEntity& entity);
  void count_root_epoch(std::uint64_t epoch, bool add);
  void record_request_outcome(txn::RequestOutcome outcome, RequestCompletion completion);
  qel_error::Status set_epoch(std::string node_id, std::uint64_t epoch);
  // The entry that names `child` (the smallest parent and name when several
  // do), or nullptr.
  const VersionedEntity* dentry_of_child(const qel::dfs::NamespaceId& ns,
                                         const qel::dfs::InodeId& child) const;
  void rebuild_derived_indexes();
  qel_error::Result<std::uint64_t> pin_charge() const;
  qel_error::Result<std::uint64_t> command_index_charge() const;

  // ---- retained history ----
  bool history_fits(const history::Limits& limits) const;
  qel_error::Status ensure_history_index();
  qel_error::Status rebuild_history_index();
  // None when nothing can or need be removed.
  qel_error::Result<std::optional<std::pair<State, history::Delta>>> prepare_history(
      std::uint64_t now_unix_ms, const history::Limits& limits,
      const ProtectedKeys& protected_keys) const;
  qel_error::Result<State> apply_history(const history::Delta& delta) const;

  // The stored watermark, else the largest counted root epoch, else 0.
  std::uint64_t root_epoch_watermark() const;

  // Field-by-field equality of everything the state holds.
  friend bool operator==(const State&, const State&);
};

qel_error::Status account_command_result(pmap::Map<std::string, std::uint64_t>& index,
                                         std::uint64_t& charge, const txn::OperationResult& result,
                                         bool add);

DentryChild dentry_parent_entry(const qel::dfs::Dentry& dentry);

// The layout root, file version and inode of a record that appends one file
// version; none unless the events form exactly one consistent append.
struct AppendEntities {
  const qel::dfs::LayoutRoot* layout = nullptr;
  const qel::dfs::FileVersion* version = nullptr;
  const qel::dfs::InodeRecord* inode = nullptr;
};
std::optional<AppendEntities> append_entities(std::span<const WatchEvent> events);

}  // namespace qel::meta::store::state
