/*
 * Sums the bytes that DFS records own outside their fixed bodies. The record overloads reduce to a
 * few primitives: heap_add for one length, heap_slots for list slots and heap_map_entries for map
 * entries, with nested records charged through their own overload. The caller owns the total and
 * must set its starting value, because nothing here resets it. Terms are added in a fixed order,
 * which decides how much has been counted when one of them overflows.
 */
#include "src/dfs/heap.h"

namespace qel::dfs {

namespace {

qel_error::Status text(std::uint64_t& total, std::string_view t) {
  return heap_add(total, t.size());
}

template <class Tag>
qel_error::Status text(std::uint64_t& total, const StringId<Tag>& id) {
  return heap_add(total, id.str().size());
}

// Charges the slots before the texts: ids "abcd" and "efgh" give 2 * 24 + 4 + 4 = 56. An empty
// list adds 0.
qel_error::Status copy_ids(std::uint64_t& total, const std::vector<CopyId>& ids) {
  QEL_CHECK(heap_slots(total, ids.size(), kCopyIdSlotWeight));
  for (const auto& id : ids) QEL_CHECK(text(total, id));
  return {};
}

}  // namespace

qel_error::Status heap_add(std::uint64_t& total, std::uint64_t term) {
  std::uint64_t sum = 0;
  // The builtin stores a wrapped sum even when it reports overflow, so the result goes to a local
  // and reaches total only after the check.
  if (__builtin_add_overflow(total, term, &sum)) {
    return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                           "history owned byte overflow");
  }
  total = sum;
  return {};
}

qel_error::Status heap_slots(std::uint64_t& total, std::uint64_t slots, std::uint64_t weight) {
  std::uint64_t product = 0;
  // The product is checked on its own before the addition, so a huge slot count gets the capacity
  // message rather than the byte one. For example, 2^62 slots of 24 do not fit, while 8 slots of
  // 120 add 960.
  if (__builtin_mul_overflow(slots, weight, &product)) {
    return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                           "history vector capacity overflow");
  }
  return heap_add(total, product);
}

qel_error::Status heap_map_entries(std::uint64_t& total, std::uint64_t entries) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(entries, kMapEntryWeight, &product)) {
    return qel_error::fail(qel_error::code::META_CATALOG_INVALID_REQUEST,
                           "history map capacity overflow");
  }
  return heap_add(total, product);
}

qel_error::Status heap(const LayoutRootId& value, std::uint64_t& total) {
  return text(total, value);
}

qel_error::Status heap(const DentryKey& value, std::uint64_t& total) {
  QEL_CHECK(text(total, value.namespace_id));
  QEL_CHECK(text(total, value.parent_inode_id));
  return heap_add(total, value.name.size());
}

qel_error::Status heap(const Dentry& value, std::uint64_t& total) {
  QEL_CHECK(heap(value.key, total));
  return text(total, value.inode_id);
}

qel_error::Status heap(const InodeRecord& value, std::uint64_t& total) {
  QEL_CHECK(text(total, value.namespace_id));
  QEL_CHECK(text(total, value.inode_id));
  if (value.head_version_id) QEL_CHECK(text(total, *value.head_version_id));
  if (value.symlink_target) QEL_CHECK(heap_add(total, value.symlink_target->size()));
  // The entry weight is charged per attribute however small it is. Two attributes with names of 1
  // and 2 bytes and values of 2 and 0 bytes add 2 * 1152 + 5 = 2309.
  QEL_CHECK(heap_map_entries(total, value.xattrs.size()));
  for (const auto& [name, data] : value.xattrs) {
    QEL_CHECK(heap_add(total, name.size()));
    QEL_CHECK(heap_add(total, data.size()));
  }
  return {};
}

qel_error::Status heap(const FileVersion& value, std::uint64_t& total) {
  QEL_CHECK(text(total, value.id));
  QEL_CHECK(text(total, value.inode_id));
  if (value.parent_version) QEL_CHECK(text(total, *value.parent_version));
  return text(total, value.layout_root);
}

qel_error::Status heap(const LayoutRoot& value, std::uint64_t& total) {
  QEL_CHECK(text(total, value.id));
  // One extent whose chunk id has 2 bytes adds 48 + 2. Offsets and lengths lie in the slot and add
  // nothing more.
  QEL_CHECK(heap_slots(total, value.inline_extents.size(), kExtentSlotWeight));
  for (const auto& e : value.inline_extents) QEL_CHECK(text(total, e.chunk_id));
  return {};
}

qel_error::Status heap(const ChunkObject& value, std::uint64_t& total) {
  return text(total, value.id);
}

qel_error::Status heap(const CopyLocation& value, std::uint64_t& total) {
  if (const auto* node = value.node()) {
    QEL_CHECK(text(total, node->node_id));
    return text(total, node->device_id);
  }
  // Reached when the location holds no node, and relies on it then holding an external store,
  // since the pointer is dereferenced directly.
  const auto& ext = *value.external();
  QEL_CHECK(text(total, ext.store_id));
  QEL_CHECK(text(total, ext.object_key));
  return text(total, ext.object_revision);
}

qel_error::Status heap(const CopyRecord& value, std::uint64_t& total) {
  QEL_CHECK(text(total, value.id));
  QEL_CHECK(text(total, value.chunk_id));
  return heap(value.location, total);
}

qel_error::Status heap(const WriteLease& value, std::uint64_t& total) {
  QEL_CHECK(text(total, value.inode_id));
  QEL_CHECK(text(total, value.owner_node_id));
  return text(total, value.owner_session_id);
}

qel_error::Status heap(const DfsDurabilityPolicy& value, std::uint64_t& total) {
  if (const auto* ext = value.external()) {
    QEL_CHECK(text(total, ext->store_id));
    return text(total, ext->generation);
  }
  // A policy without an external store owns no text, so the total stays unchanged.
  return {};
}

qel_error::Status heap(const StorageDeviceDescriptor& value, std::uint64_t& total) {
  QEL_CHECK(text(total, value.device_id));
  return text(total, value.failure_domain);
}

// Charges the texts alone. Whoever holds targets in a list must add the slot weight itself, as the
// claim overload does.
qel_error::Status heap(const ReplicaTarget& value, std::uint64_t& total) {
  QEL_CHECK(text(total, value.node_id));
  QEL_CHECK(text(total, value.data_endpoint));
  QEL_CHECK(text(total, value.device.device_id));
  return text(total, value.device.failure_domain);
}

qel_error::Status heap(const PlacementRecord& value, std::uint64_t& total) {
  QEL_CHECK(text(total, value.chunk_id));
  QEL_CHECK(text(total, value.replica_group_id));
  return copy_ids(total, value.copies);
}

qel_error::Status heap(const ReplicationClaim& value, std::uint64_t& total) {
  QEL_CHECK(text(total, value.task_id));
  QEL_CHECK(text(total, value.operation_id));
  QEL_CHECK(text(total, value.worker_node_id));
  QEL_CHECK(text(total, value.worker_session_id));
  // The chunk and the replica group are embedded in the claim, so their ids are charged here
  // without a slot or box weight.
  QEL_CHECK(text(total, value.chunk.id));
  QEL_CHECK(text(total, value.source_copy_id));
  QEL_CHECK(text(total, value.replica_group.id));
  // A single target with texts "n", "ep", "dev" and "fd" adds 120 + 8 = 128.
  QEL_CHECK(heap_slots(total, value.replica_group.targets.size(), kReplicaTargetSlotWeight));
  for (const auto& t : value.replica_group.targets) QEL_CHECK(heap(t, total));
  return {};
}

qel_error::Status heap(const ReplicationTask& value, std::uint64_t& total) {
  QEL_CHECK(text(total, value.id));
  QEL_CHECK(text(total, value.chunk_id));
  QEL_CHECK(copy_ids(total, value.existing_copies));
  if (value.last_error) QEL_CHECK(text(total, *value.last_error));
  if (value.claim) {
    // The claim overload leaves out the claim's own fixed body, so a task that carries a claim
    // adds this weight for it first. A task without one pays neither part.
    QEL_CHECK(heap_add(total, kBoxedClaimWeight));
    QEL_CHECK(heap(*value.claim, total));
  }
  return {};
}

}  // namespace qel::dfs
