#pragma once
// The value of a stored entity: one of 21 kinds, in this order. The layout
// root is held in a shared, immutable cell, so cloning an entity (or a state
// holding it) never copies an extent list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "lib/error/error.h"
#include "src/dfs/chunk.h"
#include "src/dfs/codec.h"
#include "src/dfs/copy.h"
#include "src/dfs/gc_records.h"
#include "src/dfs/namespace.h"
#include "src/dfs/placement.h"
#include "src/dfs/policy.h"
#include "src/meta/store/model/meta_key.h"
#include "src/meta/store/model/records.h"

namespace qel::meta::store::model {

// The shared layout cell of a layout-root entity. Equal when it is the same
// cell, or failing that when the layouts are equal.
struct LayoutRootCell {
  std::shared_ptr<const qel::dfs::LayoutRoot> layout;

  LayoutRootCell() : layout(std::make_shared<const qel::dfs::LayoutRoot>()) {}
  explicit LayoutRootCell(std::shared_ptr<const qel::dfs::LayoutRoot> l) : layout(std::move(l)) {}
  explicit LayoutRootCell(qel::dfs::LayoutRoot l)
      : layout(std::make_shared<const qel::dfs::LayoutRoot>(std::move(l))) {}
  const qel::dfs::LayoutRoot& operator*() const { return *layout; }
  const qel::dfs::LayoutRoot* operator->() const { return layout.get(); }
  friend bool operator==(const LayoutRootCell& a, const LayoutRootCell& b) {
    return a.layout == b.layout || *a.layout == *b.layout;
  }
};

// The root epoch watermark entity: one 64-bit root epoch.
struct RootEpochWatermark {
  std::uint64_t epoch = 0;
  friend bool operator==(const RootEpochWatermark&, const RootEpochWatermark&) = default;
};

enum class EntityKind : std::uint8_t {
  NodeSession = 0,
  RootReservation = 1,
  Root = 2,
  RootGrant = 3,
  RootCommand = 4,
  RootCommandAck = 5,
  DfsDentry = 6,
  DfsInode = 7,
  DfsFileVersion = 8,
  DfsLayoutRoot = 9,
  DfsChunk = 10,
  DfsReplicationConfig = 11,
  DfsDurabilityPolicy = 12,
  DfsPlacement = 13,
  DfsCopy = 14,
  DfsReplicationTask = 15,
  DfsWriteLease = 16,
  RootEpochWatermark = 17,
  DfsReference = 18,
  DfsGc = 19,
  DfsReplicaFailureConfig = 20,
};

inline constexpr std::array<std::string_view, 21> kEntityLabels = {
    "node_session",
    "root_reservation",
    "root",
    "root_grant",
    "root_command",
    "root_command_ack",
    "dfs_dentry",
    "dfs_inode",
    "dfs_file_version",
    "dfs_layout_root",
    "dfs_chunk",
    "dfs_replication_config",
    "dfs_durability_policy",
    "dfs_placement",
    "dfs_copy",
    "dfs_replication_task",
    "dfs_write_lease",
    "root_epoch_watermark",
    "dfs_reference",
    "dfs_gc",
    "dfs_replica_failure_config",
};

struct MetaEntity {
  using Variant =
      std::variant<NodeSession, RootReservationRecord, RootRecord, RootAccessGrant,
                   RootCommandRecord, RootCommandAck, qel::dfs::Dentry, qel::dfs::InodeRecord,
                   qel::dfs::FileVersion, LayoutRootCell, qel::dfs::ChunkObject,
                   qel::dfs::ReplicationConfig, qel::dfs::DfsDurabilityPolicy,
                   qel::dfs::PlacementRecord, qel::dfs::CopyRecord, qel::dfs::ReplicationTask,
                   qel::dfs::WriteLease, RootEpochWatermark, qel::dfs::gc::GcReference,
                   qel::dfs::gc::GcState, qel::dfs::ReplicaFailureConfig>;
  static constexpr std::size_t kVariants = 21;
  Variant value;

  MetaEntity() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, MetaEntity>)MetaEntity(T&& payload)
      : value(std::forward<T>(payload)) {}  // NOLINT: implicit by design
  static MetaEntity layout_root(qel::dfs::LayoutRoot l) {
    return MetaEntity(LayoutRootCell(std::move(l)));
  }

  EntityKind kind() const { return static_cast<EntityKind>(value.index()); }
  std::string_view label() const { return kEntityLabels[value.index()]; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  // The root epoch the entity carries (the five root kinds), else 0.
  std::uint64_t root_epoch() const;

  // Defined once in meta_entity.cpp (a 21-way variant comparison).
  friend bool operator==(const MetaEntity&, const MetaEntity&);
};

// The one key an entity is stored under.
MetaKey entity_key(const MetaEntity& entity);

// Owned bytes of the entity's payload.
qel_error::Status heap(const MetaEntity& entity, std::uint64_t& total);

// Store encoding: the variant index, then the payload.
QEL_DFS_STORE_FORMS(MetaEntity)
void encode_to(qel::dfs::codec::Sizer& s, const MetaEntity& entity);
void encode_to(qel::dfs::codec::Writer& s, const MetaEntity& entity);
void encode_to(qel::dfs::codec::Hashing& s, const MetaEntity& entity);

}  // namespace qel::meta::store::model
