// Where a chunk's replicas go and how missing replicas are restored: replica
// chains of node storage devices, placement records, repair tasks and the
// claims that workers hold on them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/dfs/chunk.h"
#include "src/dfs/codec.h"
#include "src/dfs/policy.h"
#include "src/dfs/types.h"

namespace qel::dfs {

// Stored as the four values in a row without names: {"d", 7, 9, "f"} becomes 01 64 07 09 01 66,
// each text led by its length.
struct StorageDeviceDescriptor {
  std::string device_id;
  std::uint64_t device_epoch = 0;
  std::uint64_t catalog_revision = 0;
  std::string failure_domain;

  // The order of the v calls is the order of the stored bytes, which carry no field names, so
  // reordering or inserting a call changes how existing bytes are read. Self is deduced, so one
  // list takes a const record as well as one being filled.
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("device_id", s.device_id);
    v("device_epoch", s.device_epoch);
    v("catalog_revision", s.catalog_revision);
    v("failure_domain", s.failure_domain);
  }
  friend bool operator==(const StorageDeviceDescriptor&, const StorageDeviceDescriptor&) = default;
};

// The device is nested without any framing of its own: its bytes follow data_endpoint directly,
// while in JSON it is an object under "device".
struct ReplicaTarget {
  std::string node_id;
  std::uint64_t node_epoch = 0;
  std::string data_endpoint;
  StorageDeviceDescriptor device;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("node_id", s.node_id);
    v("node_epoch", s.node_epoch);
    v("data_endpoint", s.data_endpoint);
    v("device", s.device);
  }
  friend bool operator==(const ReplicaTarget&, const ReplicaTarget&) = default;
};

// Equality compares targets in sequence, so two groups with the same targets in another order are
// not equal. An empty target list is a valid value to store and read back.
struct ReplicaGroup {
  std::string id;  // "group:" and 16 hex digits
  std::uint64_t placement_epoch = 0;
  std::vector<ReplicaTarget> targets;  // in forwarding order

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("id", s.id);
    v("placement_epoch", s.placement_epoch);
    v("targets", s.targets);
  }
  friend bool operator==(const ReplicaGroup&, const ReplicaGroup&) = default;
};

// The number is the stored byte, so existing values must keep their meaning; a byte of 3 or more
// is refused as an invalid value.
enum class PlacementHealth : std::uint8_t {
  Satisfied = 0,
  UnderReplicated = 1,
  BlockedNoSource = 2
};
// The argument serves just to select the overload by type. A name's position must equal its
// enumerator's value: index 1 is "UnderReplicated", the text JSON shows for value 1.
constexpr std::array<std::string_view, 3> variant_names(PlacementHealth) {
  return {"Satisfied", "UnderReplicated", "BlockedNoSource"};
}

// Copies are held by id alone, in order, and the order counts for equality. Nothing in the type
// ties the length of copies to desired_copies or health; whoever changes one has to keep the
// others in step.
struct PlacementRecord {
  ChunkId chunk_id;
  std::string replica_group_id;  // "external" for an externally committed chunk
  std::uint64_t placement_epoch = 0;
  std::uint16_t desired_copies = 0;
  std::vector<CopyId> copies;
  PlacementHealth health = PlacementHealth::Satisfied;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("chunk_id", s.chunk_id);
    v("replica_group_id", s.replica_group_id);
    v("placement_epoch", s.placement_epoch);
    v("desired_copies", s.desired_copies);
    v("copies", s.copies);
    v("health", s.health);
  }
  friend bool operator==(const PlacementRecord&, const PlacementRecord&) = default;
};

// Stored as its number, like PlacementHealth, with 4 as the highest byte accepted. BlockedNoSource
// is 4 here but 2 there, so the two enums cannot be converted by number.
enum class ReplicationTaskState : std::uint8_t {
  Pending = 0,
  Running = 1,
  RetryWaiting = 2,
  Completed = 3,
  BlockedNoSource = 4,
};
constexpr std::array<std::string_view, 5> variant_names(ReplicationTaskState) {
  return {"Pending", "Running", "RetryWaiting", "Completed", "BlockedNoSource"};
}

// Carries the chunk, the source copy's id, the target group and the replication settings by value,
// so a later change to those records does not reach a claim already made. Declared before
// ReplicationTask, whose optional member needs the complete type.
struct ReplicationClaim {
  ReplicationTaskId task_id;
  OperationId operation_id;
  std::string worker_node_id;
  std::uint64_t worker_node_epoch = 0;
  std::string worker_session_id;
  std::uint64_t expires_at_unix_ms = 0;
  std::uint64_t fence = 0;
  ChunkObject chunk;
  CopyId source_copy_id;
  std::uint64_t placement_revision = 0;
  ReplicaGroup replica_group;
  ReplicationConfig replication;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("task_id", s.task_id);
    v("operation_id", s.operation_id);
    v("worker_node_id", s.worker_node_id);
    v("worker_node_epoch", s.worker_node_epoch);
    v("worker_session_id", s.worker_session_id);
    v("expires_at_unix_ms", s.expires_at_unix_ms);
    v("fence", s.fence);
    v("chunk", s.chunk);
    v("source_copy_id", s.source_copy_id);
    v("placement_revision", s.placement_revision);
    v("replica_group", s.replica_group);
    v("replication", s.replication);
  }
  friend bool operator==(const ReplicationClaim&, const ReplicationClaim&) = default;
};

// Equality covers the claim in full, down to the failure domain of a target's device, so a task
// with a claim differs from the same task without one.
struct ReplicationTask {
  ReplicationTaskId id;  // "repair:" and the chunk id
  ChunkId chunk_id;
  std::uint64_t placement_epoch = 0;
  std::uint16_t desired_copies = 0;
  std::vector<CopyId> existing_copies;
  ReplicationTaskState state = ReplicationTaskState::Pending;
  std::uint32_t attempt = 0;
  std::uint64_t next_retry_unix_ms = 0;
  // An absent value is stored as the single byte 00, a present one as 01 and then the value; JSON
  // writes null for absent.
  std::optional<std::string> last_error;
  // Being the last field, a claim that is set changes the task's closing 00 to 01 and appends its
  // own bytes, leaving those before it as they were.
  std::optional<ReplicationClaim> claim;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("id", s.id);
    v("chunk_id", s.chunk_id);
    v("placement_epoch", s.placement_epoch);
    v("desired_copies", s.desired_copies);
    v("existing_copies", s.existing_copies);
    v("state", s.state);
    v("attempt", s.attempt);
    v("next_retry_unix_ms", s.next_retry_unix_ms);
    v("last_error", s.last_error);
    v("claim", s.claim);
  }
  friend bool operator==(const ReplicationTask&, const ReplicationTask&) = default;
};

QEL_DFS_STORE_FORMS(StorageDeviceDescriptor)
QEL_DFS_STORE_FORMS(PlacementRecord)
QEL_DFS_STORE_FORMS(ReplicationTask)
QEL_DFS_STORE_FORMS(ReplicationClaim)

// JSON forms in declared order. The REST endpoint renders placements and tasks
// through a generic JSON value with members in ascending name order.
QEL_DFS_JSON_FORM(ReplicaGroup)
QEL_DFS_JSON_FORM(ReplicationClaim)
QEL_DFS_JSON_FORM(PlacementRecord)
QEL_DFS_JSON_FORM(ReplicationTask)

}  // namespace qel::dfs
